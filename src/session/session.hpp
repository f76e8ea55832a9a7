#pragma once
// The one open project: its local proxy and its harness, started together in a fixed
// order and stopped together (the harness first). The session lives in the slot
// AppState.session; whoever takes it out or puts it in holds the slot's lock across
// the whole stop and start.
//
// clang-format off
//   auto held = co_await slot.lock();
//   if (auto old = held.take()) co_await stop_session(std::move(*old));
//   auto started = co_await start_session(record, state);  // Result<Session, SessionError>
//   if (started) held.put(std::move(started).value());
// clang-format on
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "credentials/credentials.hpp"
#include "lib/state.hpp"
#include "proxy/proxy.hpp"
#include "registry/registry.hpp"
#include "sidecar/sidecar.hpp"
#include "util/async_mutex.hpp"
#include "util/result.hpp"
#include "whoami/whoami.hpp"

namespace reraduz {

struct Session {
  ReraduzProcess process;  // the running harness and its port
  ProjectRecord project;   // as refreshed by the start; written back by the open command
  std::string page_url;    // "http://127.0.0.1:<harness port>/"
  ProxyHandle proxy;       // the proxy's port and its one-shot stop signal
  // Set by the slot when the session goes in, never 0: tells this session from an earlier
  // or later one of the same project (a window belongs to the one that opened it).
  std::uint64_t generation = 0;
};

// Why a session start failed; each kind is one sentence.
class SessionError {
 public:
  enum class Kind { FolderMissing, NoKey, Gateway, Keychain, Proxy, Sidecar, Cancelled };
  using Cause =
      std::variant<std::monostate, WhoamiError, CredentialError, ProxyError, SidecarError>;

  static SessionError folder_missing() { return {Kind::FolderMissing, {}}; }
  static SessionError no_key() { return {Kind::NoKey, {}}; }
  static SessionError gateway(WhoamiError e) { return {Kind::Gateway, std::move(e)}; }
  static SessionError keychain(CredentialError e) { return {Kind::Keychain, std::move(e)}; }
  static SessionError proxy(ProxyError e) { return {Kind::Proxy, std::move(e)}; }
  static SessionError sidecar(SidecarError e) { return {Kind::Sidecar, std::move(e)}; }
  static SessionError cancelled() { return {Kind::Cancelled, {}}; }

  Kind kind() const { return kind_; }
  std::string sentence() const;

 private:
  SessionError(Kind kind, Cause cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  Cause cause_;
};

// How another command cancels the open in progress: the gateway call is cancelled at
// once; a harness already starting is stopped as soon as its start ends. Every member is
// touched on `strand` only, and an open that passes this to start_session runs it there.
struct OpenCancel {
  explicit OpenCancel(boost::asio::any_io_executor executor)
      : strand(boost::asio::make_strand(std::move(executor))) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  bool cancelled = false;                   // set by a cancel, cleared as an open begins
  boost::asio::cancellation_signal whoami;  // reaches the gateway call in flight, if any
};

// AppState.session: the optional open session behind an asynchronous mutex. The session
// is reached only through a Held, which holds the mutex for as long as it lives.
class SessionSlot {
 public:
  class Held {
   public:
    // A moved-from Held reaches nothing.
    Held(Held&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), guard_(std::move(other.guard_)) {}
    Held& operator=(Held&&) = delete;

    // Takes the open session out, leaving the slot empty; nothing when none is open.
    std::optional<Session> take() {
      assert(slot_);
      std::optional<Session> out = std::exchange(slot_->session_, std::nullopt);
      if (out && slot_->on_leave_)
        slot_->on_leave_(out->generation);
      return out;
    }
    // Puts a started session in; the slot must be empty (take the old one out first).
    void put(Session session) {
      assert(slot_ && !slot_->session_);
      session.generation = ++slot_->generations_;
      slot_->session_.emplace(std::move(session));
    }
    // The open session, left in place; null when none is open.
    const Session* peek() const {
      assert(slot_);
      return slot_->session_ ? &*slot_->session_ : nullptr;
    }

   private:
    friend class SessionSlot;
    Held(SessionSlot* slot, AsyncMutex::Guard guard) : slot_(slot), guard_(std::move(guard)) {}
    SessionSlot* slot_;
    AsyncMutex::Guard guard_;
  };

  explicit SessionSlot(boost::asio::any_io_executor executor)
      : mutex_(executor), open_cancel_(executor) {}

  // Suspends until no one else holds the slot.
  boost::asio::awaitable<Held> lock() { co_return Held(this, co_await mutex_.lock()); }

  // Called with a session's generation whenever it is taken out (to be stopped), on the
  // taker's thread; set once, before the first open.
  void on_leave(std::function<void(std::uint64_t)> callback) { on_leave_ = std::move(callback); }

  // Reached without the lock: a cancel must get through while an open holds it.
  OpenCancel& open_cancel() { return open_cancel_; }

 private:
  AsyncMutex mutex_;
  std::optional<Session> session_;
  std::uint64_t generations_ = 0;
  std::function<void(std::uint64_t)> on_leave_;
  OpenCancel open_cancel_;
};

// An empty slot (for start-up's StartupEnv::make_session_slot).
std::shared_ptr<SessionSlot> make_session_slot(boost::asio::any_io_executor executor);

// Checks the folder, loads its key, asks the gateway what the key may use, starts the
// proxy and then the harness, and returns the running session with the refreshed
// record. On a failure after the proxy started, the proxy has been told to stop; a
// harness that was spawned has been killed and collected. Logs nothing itself. With
// `cancel`, it must run on cancel->strand and ends with Cancelled once that is set.
boost::asio::awaitable<Result<Session, SessionError>> start_session(ProjectRecord record,
                                                                    const AppState& state,
                                                                    SidecarTimings timings = {},
                                                                    OpenCancel* cancel = nullptr);

// Stops the harness (SIGTERM, grace, SIGKILL), then fires the proxy's stop signal.
boost::asio::awaitable<void> stop_session(Session session, SidecarTimings timings = {});

// For the exit and window hooks: under the slot's lock, takes the open session out,
// logs "closing the open project" under "app" and waits until it has stopped. Does
// nothing when no project is open (or the state has no slot). The state must outlive
// the call; the shared_ptr form keeps it alive itself.
boost::asio::awaitable<void> close_open_project(AppState& state);
boost::asio::awaitable<void> close_open_project(std::shared_ptr<AppState> state);

// The same, but only when the open session is the one of `generation`: a window left over
// from an earlier session must not stop a newer one. True when it closed something.
boost::asio::awaitable<bool> close_session_of(std::shared_ptr<AppState> state,
                                              std::uint64_t generation);

// The generation of the open session when it serves `page_url`, otherwise 0.
boost::asio::awaitable<std::uint64_t> session_serving(std::shared_ptr<AppState> state,
                                                      std::string page_url);

}  // namespace reraduz
