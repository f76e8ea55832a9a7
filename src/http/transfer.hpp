#pragma once
// Internal to the HTTP client: one request in flight. Its setup turns a Request into curl
// options; curl's header and write callbacks fill what the consumer waits for (the head,
// then body chunks with back-pressure); cancel() and the core's finish/fail end it.
#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/client.hpp"

namespace reraduz::http {

class ClientCore;

// One request in flight. Once handed to the core (start()), its easy handle and curl's
// callbacks are touched only on the core's serial executor, until it is out of the multi
// handle again; what the consumer reads is guarded by `mu_`.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<ClientCore> core, Request req, std::size_t limit);
  ~Transfer();

  // Caller side (any thread, one consumer at a time). Each wait honours the awaiting
  // coroutine's cancellation: the transfer is then cancelled and the wait answers at once.
  boost::asio::awaitable<Result<ResponseHead, FetchError>> wait_head();
  boost::asio::awaitable<Result<std::optional<std::string>, FetchError>> next_chunk();
  boost::asio::awaitable<Result<std::string, FetchError>> read_all();
  // Stops the transfer: nothing more is delivered, every later wait gives the error, and a
  // transfer still in curl is taken out of the multi handle (at once on the core's executor).
  void cancel();
  std::size_t buffered() {
    std::lock_guard lk(mu_);
    return queued_;
  }
  bool complete() {
    std::lock_guard lk(mu_);
    return finished_ && !error_ && chunks_.empty();
  }

  // Caller side, before start(): nothing else knows the transfer yet.
  std::optional<FetchError> setup(const ClientOptions& options, const std::string& no_proxy);
  // Serial side (fail() also on the caller's side when a closed core never takes it in).
  void finish(CURLcode rc);
  void fail(std::string message);
  void resume();
  // Gives the easy handle up: back to the core for another transfer when `reusable` (a
  // transfer that ran to its end), otherwise cleaned up. Serial side, or whichever thread
  // destroys the transfer (out of the multi handle by then).
  void release_easy(bool reusable = false);

  CURL* easy() const { return easy_; }

 private:
  class Options;
  void set_callbacks(Options& set);
  void set_connection(Options& set, const ClientOptions& o, const std::string& no_proxy);
  void set_method_and_body(Options& set);
  bool build_header_list();
  static size_t on_header(char* buf, size_t size, size_t n, void* ud);
  static size_t on_write(char* buf, size_t size, size_t n, void* ud);
  void publish_head(int status);
  void notify() { wake_.try_send(boost::system::error_code{}); }
  // What next_chunk() answers without waiting, if anything.
  std::optional<Result<std::optional<std::string>, FetchError>> try_next();
  // Cancels and gives the error every later wait answers with.
  FetchError stop();

  std::shared_ptr<ClientCore> core_;
  Request req_;
  std::size_t limit_;
  CURL* easy_ = nullptr;
  curl_slist* slist_ = nullptr;     // the request's own headers, then a constant list
  curl_slist* own_tail_ = nullptr;  // the last of the request's own, if any
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool follow_ = true;

  // Serial side only: the header block being read.
  Headers pending_;
  bool pending_location_ = false;
  bool head_published_ = false;

  // Shared with the consumer.
  std::mutex mu_;
  std::optional<ResponseHead> head_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
  bool finished_ = false;
  std::optional<FetchError> error_;
  bool paused_ = false;
  bool resume_posted_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace reraduz::http
