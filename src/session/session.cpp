/*
 * Opens and closes the one project session. start_session checks the folder, loads the key on the
 * blocking pool, calls whoami (cancellable through OpenCancel), then starts the proxy, picks a
 * port and spawns the harness. Each failure after the proxy has started stops what is already
 * running, in the same harness-then-proxy order that stop_session uses. The close helpers and
 * session_serving reach the session only through the SessionSlot lock and keep it held across the
 * whole stop. Generations let a caller act only on the session it belongs to.
 */
#include "session/session.hpp"

#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "config/key.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"
#include "session/proxy_settings.hpp"
#include "sidecar/profile.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"

namespace reraduz {

namespace asio = boost::asio;

// Kinds that carry a cause hand off to the cause's own sentence. std::get relies on each factory
// pairing a kind with its matching cause type.
std::string SessionError::sentence() const {
  switch (kind_) {
    case Kind::FolderMissing:
      return "This project folder no longer exists. It may have been moved or deleted.";
    case Kind::NoKey:
      return "No Ingrove key is saved for this project. Add it again to sign in.";
    case Kind::Gateway:
      return std::get<WhoamiError>(cause_).sentence();
    case Kind::Keychain:
      return std::get<CredentialError>(cause_).sentence();
    case Kind::Proxy:
      return std::get<ProxyError>(cause_).sentence();
    case Kind::Sidecar:
      return std::get<SidecarError>(cause_).sentence();
    case Kind::Cancelled:
      return "Opening the project was cancelled.";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

std::shared_ptr<SessionSlot> make_session_slot(asio::any_io_executor executor) {
  return std::make_shared<SessionSlot>(std::move(executor));
}

namespace {

// stat follows symbolic links, so a link to a directory passes. Any stat failure, such as a
// missing path or no permission, counts as not a directory.
bool folder_is_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The record as the start leaves it: opened now, environment and project name as the
// gateway tells them today.
ProjectRecord refreshed(ProjectRecord record, const WhoAmI& who,
                        const std::optional<std::string>& stored_project) {
  // The name is reset first, so a project the gateway no longer lists leaves no stale name. A
  // bound project takes precedence over the stored one: with bound "a" and stored "b", the name of
  // "a" is looked up.
  record.last_opened_at = unix_millis();
  record.environment = who.gateway.environment;
  const std::optional<std::string>& wanted =
      who.bound_project_id ? who.bound_project_id : stored_project;
  record.project_name.reset();
  if (wanted) {
    for (const auto& p : who.projects) {
      if (p.identifier == *wanted) {
        record.project_name = p.name;
        break;
      }
    }
  }
  return record;
}

// A null cancel means the open cannot be cancelled.
bool cancelled(const OpenCancel* cancel) {
  return cancel && cancel->cancelled;
}

// The whoami call, cancelled by `cancel` when given; nothing when it was cancelled.
asio::awaitable<std::optional<Result<WhoAmI, WhoamiError>>> whoami_unless_cancelled(
    const AppState& state, std::string_view base, std::string_view api_key, OpenCancel* cancel) {
  if (!cancel)
    co_return co_await fetch_whoami(state.http, base, api_key);
  // A void coroutine: co_spawn wants a default-constructible value, and Result has none.
  std::optional<Result<WhoAmI, WhoamiError>> who;
  // The lambda writes into `who` by reference. The co_spawn below is awaited to its end, so `who`
  // still exists when the lambda writes to it.
  auto call = [&]() -> asio::awaitable<void> {
    who.emplace(co_await fetch_whoami(state.http, base, api_key));
  };
  try {
    // The spawned call runs on cancel->strand, and its completion is bound to the whoami signal's
    // slot. Emitting that signal cancels the call while it is in flight.
    co_await asio::co_spawn(
        cancel->strand, call,
        asio::bind_cancellation_slot(cancel->whoami.slot(), asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    // A call cancelled between its awaits ends by throwing operation_aborted.
    if (!cancel->cancelled)
      throw;
  }
  // This check also covers an answer that arrived before a late cancel: once the flag is set, the
  // answer is dropped.
  if (cancel->cancelled)
    co_return std::nullopt;
  co_return who;
}

// The project's key from the credential store, which may ask the user to unlock it first
// (so the call runs on the pool for blocking work).
asio::awaitable<Result<ProjectCredential, SessionError>> project_key(const ProjectRecord& record,
                                                                     const AppState& state) {
  // A missing credential store is reported as a Keychain error, not as NoKey.
  if (!state.credentials)
    co_return Err(
        SessionError::keychain(CredentialError::unavailable("no credential store is available")));
  const auto load = [&] { return load_credential(*state.credentials, record.path); };
  auto loaded = co_await run_blocking(state.blocking_executor, load);
  // There are two layers. A load error becomes a Keychain error, while a successful load with no
  // stored credential becomes NoKey.
  if (!loaded)
    co_return Err(SessionError::keychain(std::move(loaded).error()));
  if (!loaded.value())
    co_return Err(SessionError::no_key());
  co_return std::move(*loaded.value());
}

}  // namespace

asio::awaitable<Result<Session, SessionError>> start_session(ProjectRecord record,
                                                             const AppState& state,
                                                             SidecarTimings timings,
                                                             OpenCancel* cancel) {
  // A cancel that arrives before the start begins costs nothing; nothing has been touched yet.
  if (cancelled(cancel))
    co_return Err(SessionError::cancelled());
  // The folder, before anything else is touched.
  if (!folder_is_directory(record.path))
    co_return Err(SessionError::folder_missing());

  auto key = co_await project_key(record, state);
  if (!key)
    co_return Err(std::move(key).error());
  const ProjectCredential credential = std::move(key).value();

  // The gateway and what the key may use.
  const auto base = gateway_base_url(credential.api_key);
  // The gateway address is derived from the key itself. A key it cannot read ends the start here,
  // before any network call.
  if (!base)
    co_return Err(SessionError::gateway(WhoamiError::not_a_key()));
  auto answered = co_await whoami_unless_cancelled(state, *base, credential.api_key, cancel);
  // A null `answered` means the call was cancelled. The flag is checked again because a cancel
  // could land after the answer.
  if (!answered || cancelled(cancel))
    co_return Err(SessionError::cancelled());
  auto who = std::move(*answered);
  if (!who)
    co_return Err(SessionError::gateway(std::move(who).error()));

  // A fresh local token, and the proxy that checks it.
  std::string token = new_local_token();
  // Without a configured proxy executor, the proxy gets a new strand on the executor this
  // coroutine runs on.
  asio::any_io_executor executor = state.proxy_executor;
  if (!executor)
    executor = asio::make_strand(co_await asio::this_coro::executor);
  auto proxy =
      co_await start_proxy(executor, proxy_settings_from(who.value(), credential.api_key, *base,
                                                         credential.project_identifier, token));
  if (!proxy)
    co_return Err(SessionError::proxy(std::move(proxy).error()));
  StartedProxy started = std::move(proxy).value();

  // Where the harness lives and listens.
  const auto profile_dir = profile_dir_path(state.data_dir, folder_key(record.path));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(started.handle.port());
  auto port = pick_free_port();
  // From this point on, every failure stops the proxy before returning.
  if (!port) {
    started.handle.stop();
    co_return Err(SessionError::sidecar(SidecarError::spawn(std::move(port).error())));
  }

  // The harness.
  ReraduzLaunch launch;
  launch.runtime_path = state.node_path;
  launch.entry_path = state.entry_path;
  launch.working_dir = record.path;
  launch.profile_dir = profile_dir;
  launch.proxy_url = proxy_url;
  // The token was already copied into the proxy's settings above, so it can be moved here.
  launch.local_token = std::move(token);
  launch.models = usable_models(who.value());
  // The model is the one the proxy chose at start, not one picked from whoami here.
  launch.model = started.model;
  launch.port = *port;
  launch.blocking_executor = state.blocking_executor;
  auto process = co_await start_reraduz(std::move(launch), timings);
  if (!process) {
    started.handle.stop();
    co_return Err(SessionError::sidecar(std::move(process).error()));
  }
  // A cancel during the harness start is honoured only now that the start has finished. The
  // harness is stopped before the proxy.
  if (cancelled(cancel)) {
    co_await stop_reraduz(std::move(process).value(), timings);
    started.handle.stop();
    co_return Err(SessionError::cancelled());
  }

  // The record as the gateway now describes it, and the harness page's address.
  ProjectRecord project = refreshed(std::move(record), who.value(), credential.project_identifier);
  const std::string page_url = "http://127.0.0.1:" + std::to_string(*port) + "/";
  // The generation stays 0 here. SessionSlot::Held::put assigns the real, non-zero value.
  co_return Session{std::move(process).value(), std::move(project), page_url,
                    std::move(started.handle)};
}

asio::awaitable<void> stop_session(Session session, SidecarTimings timings) {
  // The harness is stopped before the proxy, so it is never left running without its proxy.
  co_await stop_reraduz(std::move(session.process), timings);
  session.proxy.stop();
}

asio::awaitable<void> close_open_project(AppState& state) {
  if (!state.session)
    co_return;
  // `held` lives until the function returns, so the lock stays held across the whole stop. take
  // also runs the slot's on_leave callback.
  auto held = co_await state.session->lock();
  std::optional<Session> open = held.take();
  if (!open)
    co_return;
  append_log("app", "closing the open project");
  co_await stop_session(std::move(*open));
}

asio::awaitable<void> close_open_project(std::shared_ptr<AppState> state) {
  if (state)
    co_await close_open_project(*state);
}

asio::awaitable<bool> close_session_of(std::shared_ptr<AppState> state, std::uint64_t generation) {
  // Generation 0 cannot name an open session, because put never assigns 0.
  if (!state || !state->session || generation == 0)
    co_return false;
  auto held = co_await state->session->lock();
  const Session* open = held.peek();
  // A session of another generation belongs to a different window and is left running.
  if (!open || open->generation != generation)
    co_return false;
  std::optional<Session> taken = held.take();
  append_log("app", "closing the open project");
  co_await stop_session(std::move(*taken));
  co_return true;
}

asio::awaitable<std::uint64_t> session_serving(std::shared_ptr<AppState> state,
                                               std::string page_url) {
  if (!state || !state->session)
    co_return 0;
  auto held = co_await state->session->lock();
  const Session* open = held.peek();
  // Returns 0 when nothing is open or the URL differs, so 0 never names a live session.
  co_return open && open->page_url == page_url ? open->generation : 0;
}

}  // namespace reraduz
