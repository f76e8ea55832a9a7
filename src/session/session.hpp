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
#include <cassert>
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
};

// Why a session start failed; each kind is one sentence.
class SessionError {
 public:
  enum class Kind { FolderMissing, NoKey, Gateway, Keychain, Proxy, Sidecar };
  using Cause =
      std::variant<std::monostate, WhoamiError, CredentialError, ProxyError, SidecarError>;

  static SessionError folder_missing() { return {Kind::FolderMissing, {}}; }
  static SessionError no_key() { return {Kind::NoKey, {}}; }
  static SessionError gateway(WhoamiError e) { return {Kind::Gateway, std::move(e)}; }
  static SessionError keychain(CredentialError e) { return {Kind::Keychain, std::move(e)}; }
  static SessionError proxy(ProxyError e) { return {Kind::Proxy, std::move(e)}; }
  static SessionError sidecar(SidecarError e) { return {Kind::Sidecar, std::move(e)}; }

  Kind kind() const { return kind_; }
  std::string sentence() const;

 private:
  SessionError(Kind kind, Cause cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  Cause cause_;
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
      return std::exchange(slot_->session_, std::nullopt);
    }
    // Puts a started session in; the slot must be empty (take the old one out first).
    void put(Session session) {
      assert(slot_ && !slot_->session_);
      slot_->session_.emplace(std::move(session));
    }

   private:
    friend class SessionSlot;
    Held(SessionSlot* slot, AsyncMutex::Guard guard) : slot_(slot), guard_(std::move(guard)) {}
    SessionSlot* slot_;
    AsyncMutex::Guard guard_;
  };

  explicit SessionSlot(boost::asio::any_io_executor executor) : mutex_(std::move(executor)) {}

  // Suspends until no one else holds the slot.
  boost::asio::awaitable<Held> lock() { co_return Held(this, co_await mutex_.lock()); }

 private:
  AsyncMutex mutex_;
  std::optional<Session> session_;
};

// An empty slot (for start-up's StartupEnv::make_session_slot).
std::shared_ptr<SessionSlot> make_session_slot(boost::asio::any_io_executor executor);

// Checks the folder, loads its key, asks the gateway what the key may use, starts the
// proxy and then the harness, and returns the running session with the refreshed
// record. On a failure after the proxy started, the proxy has been told to stop; a
// harness that was spawned has been killed and collected. Logs nothing itself.
boost::asio::awaitable<Result<Session, SessionError>> start_session(ProjectRecord record,
                                                                    const AppState& state,
                                                                    SidecarTimings timings = {});

// Stops the harness (SIGTERM, grace, SIGKILL), then fires the proxy's stop signal.
boost::asio::awaitable<void> stop_session(Session session, SidecarTimings timings = {});

// For the exit and window hooks: under the slot's lock, takes the open session out,
// logs "closing the open project" under "app" and waits until it has stopped. Does
// nothing when no project is open (or the state has no slot). The state must outlive
// the call; the shared_ptr form keeps it alive itself.
boost::asio::awaitable<void> close_open_project(AppState& state);
boost::asio::awaitable<void> close_open_project(std::shared_ptr<AppState> state);

}  // namespace reraduz
