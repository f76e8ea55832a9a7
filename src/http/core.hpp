#pragma once
// Internal to the HTTP client: the curl multi handle of one client, driven on one serial
// executor. curl says which sockets to watch (on_socket) and when to call it back
// (on_timer); the core waits on them with Asio, hands the readiness back to curl, and then
// collects the transfers curl has finished (check_done). Also the per-context registry
// that ends every client's transfers before the context's I/O objects go away.
#include <curl/curl.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace reraduz::http {

// Runs one handler at a time: a strand of the client's own, or a serial executor as given.
using Serial = boost::asio::any_io_executor;

inline constexpr char kShutDown[] = "the HTTP client was shut down";
inline constexpr char kCancelled[] = "cancelled";

// True once the awaiting coroutine has been asked to stop. Its next co_await would throw
// (Asio's default), so a cancelled caller is answered without awaiting anything more.
inline bool stopped(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

class Transfer;
class ClientCore;

// ---------------------------------------------------------------------------
// The clients of one execution context. When the context is destroyed with transfers still
// in flight (a runtime shut down mid-call), its services are shut down newest first and
// then the handlers and coroutines still queued are destroyed. This service is registered
// after every service a client uses (channels, descriptors, timers, strands), so it runs
// first: each client ends its transfers and closes its pool while all of that still works,
// and what is destroyed afterwards finds nothing left to stop.
class ClientRegistry : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit ClientRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  // Registers the core of a new client on `ctx`, first making sure that the services its
  // transfers use are older than this one.
  static void enter(boost::asio::execution_context& ctx, const std::shared_ptr<ClientCore>& core);
  void leave(ClientCore* core) {
    std::lock_guard lk(mu_);
    cores_.erase(core);
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::map<ClientCore*, std::weak_ptr<ClientCore>> cores_;
};

// ---------------------------------------------------------------------------
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(boost::asio::any_io_executor ex, ClientOptions options);
  ~ClientCore();

  // An easy handle for a new transfer: one a finished transfer gave back (curl keeps its
  // buffers across a reset), or a new one. Any thread.
  CURL* take_easy();
  // Takes back the handle of a transfer that is not (or no longer) in the multi handle.
  void give_back(CURL* e);

  bool init(std::string& error);

  const ClientOptions& options() const { return options_; }
  const std::string& no_proxy() const { return no_proxy_; }
  Serial& serial() { return serial_; }
  // True once the pool is closed: nothing is queued on the executor any more.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Runs at once when the caller is already on the core's (serial) executor: consumers are
  // always resumed through a posted completion, never from inside a call into curl.
  void start(std::shared_ptr<Transfer> t);
  // Takes the transfer out of the multi handle if it is still there: at once when called on
  // the core's executor (never from inside curl: consumers only run from posted completions).
  void detach(std::shared_ptr<Transfer> t);
  void resume(std::shared_ptr<Transfer> t);
  void shutdown();

 private:
  friend class ClientRegistry;

  struct Socket {
    Socket(Serial& s, curl_socket_t f) : sd(s), fd(f) {}
    ~Socket() {
      if (sd.is_open())
        sd.release();
    }
    boost::asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  void teardown();
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  void arm(const std::shared_ptr<Socket>& s);
  void act(const std::shared_ptr<Socket>& s, int flags);
#ifndef NDEBUG
  bool on_serial() const;
#endif
  template <class F>
  void drive(F&& f);
  void post_due();
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  void arm_timer(std::chrono::steady_clock::time_point at);
  void check_done();

  static constexpr int kInlineRounds = 8;
  static constexpr std::size_t kSpareHandles = 8;

  Serial serial_;
  std::optional<boost::asio::steady_timer> timer_;  // until the teardown
  ClientOptions options_;
  std::string no_proxy_;  // read from the environment when the client is built
  CURLM* multi_ = nullptr;
  std::atomic<bool> closed_{false};
  ClientRegistry* registry_ = nullptr;  // until the context's shutdown
  // Serial side only: curl's timer wishes.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timer_waiting_ = false;
  unsigned timer_gen_ = 0;
  bool due_now_ = false;     // curl asked for a call at once
  bool due_posted_ = false;  // a handler for it is queued
  bool in_curl_ = false;     // inside drive(): the due call follows there
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::mutex spare_mu_;
  std::vector<CURL*> spare_;
};

}  // namespace reraduz::http
