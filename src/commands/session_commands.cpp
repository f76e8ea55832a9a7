// open_project, close_project and cancel_open: the session slot's lock held across the
// whole stop and start, so opens and closes never overlap; a cancel gets through without
// it.
#include "commands/session_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "lib/blocking.hpp"
#include "lib/log.hpp"
#include "registry/registry.hpp"
#include "session/session.hpp"

namespace reraduz::commands {

namespace {

constexpr const char* kNotInList = "That project is no longer in your list.";

// The start's sentence; a harness failure points at the log when there is one.
std::string open_failure(const SessionError& error) {
  std::string sentence = error.sentence();
  if (error.kind() == SessionError::Kind::Sidecar) {
    if (auto log = log_file_path())
      sentence += ". The startup log may say more: " + log->string();
  }
  return sentence;
}

// The record of `id` as the registry holds it now.
std::optional<ProjectRecord> find_record(const std::filesystem::path& projects_file,
                                         const std::string& id) {
  auto lock = lock_registry();
  Registry registry = load_registry(projects_file);
  if (auto index = find_by_id(registry, id))
    return registry.projects[*index];
  return std::nullopt;
}

// Writes the refreshed record back, but only while the project is still in the list: a
// project removed during the open is not brought back. A failed save is dropped.
void write_back(const std::filesystem::path& projects_file, const ProjectRecord& record) {
  auto lock = lock_registry(projects_file);
  if (!lock)
    return;
  Registry registry = load_registry(projects_file);
  if (!find_by_id(registry, record.id))
    return;
  upsert(registry, record);
  (void)save_registry(registry, projects_file);
}

// Runs `step` on the cancel's strand, where its members may be touched.
template <typename Step>
boost::asio::awaitable<void> on_strand(OpenCancel& cancel, Step step) {
  co_await boost::asio::co_spawn(
      cancel.strand,
      [&cancel, step]() -> boost::asio::awaitable<void> {
        step(cancel);
        co_return;
      },
      boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json, std::string>> open_project(
    std::shared_ptr<AppState> state, std::string id) {
  if (state->session)
    co_await on_strand(state->session->open_cancel(), [](OpenCancel& c) { c.cancelled = false; });
  // The registry's lock may be held by a save that is syncing to disk.
  const auto find = [&] { return find_record(state->projects_file, id); };
  std::optional<ProjectRecord> record = co_await run_blocking(state->blocking_executor, find);
  if (!record)
    co_return Err(std::string(kNotInList));
  if (!state->session)
    co_return Err(std::string("Projects cannot be opened before the application has started."));

  auto held = co_await state->session->lock();
  // The project is already open: its window (if any) still serves it, so keep it running.
  if (const Session* open = held.peek(); open && open->project.id == id)
    co_return nlohmann::json(open->page_url);
  if (auto open = held.take())
    co_await stop_session(std::move(*open));

  // On the cancel's strand, so that a cancel reaches the start between any two steps.
  OpenCancel& cancel = state->session->open_cancel();
  std::optional<Result<Session, SessionError>> outcome;
  auto start = [&]() -> boost::asio::awaitable<void> {
    outcome.emplace(co_await start_session(std::move(*record), *state, {}, &cancel));
  };
  co_await boost::asio::co_spawn(cancel.strand, start, boost::asio::use_awaitable);
  auto started = std::move(*outcome);
  if (!started)
    co_return Err(open_failure(started.error()));

  Session session = std::move(started).value();
  std::string page_url = session.page_url;
  const auto store = [&] { write_back(state->projects_file, session.project); };
  co_await run_blocking(state->blocking_executor, store);
  held.put(std::move(session));
  co_return nlohmann::json(std::move(page_url));
}

boost::asio::awaitable<Result<nlohmann::json, std::string>> close_project(
    std::shared_ptr<AppState> state) {
  if (state->session) {
    auto held = co_await state->session->lock();
    if (auto open = held.take())
      co_await stop_session(std::move(*open));
  }
  co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::json, std::string>> cancel_open(
    std::shared_ptr<AppState> state) {
  if (state->session) {
    co_await on_strand(state->session->open_cancel(), [](OpenCancel& c) {
      c.cancelled = true;
      c.whoami.emit(boost::asio::cancellation_type::all);
    });
  }
  co_return nlohmann::json(nullptr);
}

}  // namespace reraduz::commands
