/*
 * Runs the commands the page calls from a fixed table keyed by exact name. dispatch_text parses
 * the argument text strictly and hands off to dispatch. dispatch looks up the Entry and calls its
 * prepare function, which decodes every argument into a closure. It then either calls that closure
 * and `done` at once, or spawns answer on the runtime to call `done` later. Adding or removing a
 * project holds the folder's lock while the key and the registry record change, and takes the
 * registry's own lock inside. That work runs on the blocking executor because the credential store
 * may wait for the user.
 */
#include "commands/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <system_error>

#include "commands/folder_lock.hpp"
#include "commands/session_commands.hpp"
#include "config/key.hpp"
#include "credentials/credentials.hpp"
#include "lib/blocking.hpp"
#include "registry/registry.hpp"
#include "reraduz_build.hpp"
#include "updates/updates.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"
#include "whoami/whoami.hpp"

namespace reraduz::commands {
namespace {

using nlohmann::json;

// A decoding failure: the layer's own message.
struct DecodeError {
  // Handed to the caller unchanged: dispatch moves it into the Err it passes to `done`.
  std::string message;
};

// Wraps a name in double quotes for messages, with no escaping: q of id gives "id" in quotes.
std::string q(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// Every prepare runs this first, add_project through decode_add, so an array, string or number
// given as arguments fails before any member is looked up. dispatch has already turned null into
// an empty object.
Status<DecodeError> require_object(std::string_view command, const json& args) {
  if (!args.is_object()) {
    return Err(DecodeError{"The arguments of the command " + std::string(command) +
                           " must be a JSON object."});
  }
  return Ok();
}

// A missing key and a key of another type give different sentences. A null value counts as
// mistyped, not missing. Members the command does not name are ignored.
Result<std::string, DecodeError> string_argument(std::string_view command, const json& args,
                                                 std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) {
    return Err(
        DecodeError{"The command " + std::string(command) + " needs the argument " + q(key) + "."});
  }
  if (!it->is_string()) {
    return Err(DecodeError{"The argument " + q(key) + " of the command " + std::string(command) +
                           " must be a string."});
  }
  return it->get<std::string>();
}

// Decodes {"request": {...}} in two passes. path and api_key must both be strings and are checked
// in that order, so a request lacking both reports path. project_identifier and display_name may
// be absent or null. Nothing is trimmed or checked for emptiness here.
Result<AddProject, DecodeError> decode_add(const json& args) {
  constexpr std::string_view command = "add_project";
  if (auto ok = require_object(command, args); !ok)
    return Err(ok.error());
  auto it = args.find("request");
  if (it == args.end())
    return Err(DecodeError{"The command add_project needs the argument \"request\"."});
  const json& request = *it;
  if (!request.is_object()) {
    return Err(
        DecodeError{"The argument \"request\" of the command add_project must be an object."});
  }
  auto member_error = [](std::string_view member, std::string_view what) {
    return DecodeError{"The member " + q(member) +
                       " of the argument \"request\" of the command add_project must be " +
                       std::string(what) + "."};
  };
  AddProject out;
  // Each pair binds a member name to the AddProject field it fills, so one loop body serves both
  // required members.
  for (auto [member, target] : {std::pair{"path", &out.path}, std::pair{"api_key", &out.api_key}}) {
    auto m = request.find(member);
    if (m == request.end()) {
      return Err(
          DecodeError{"The argument \"request\" of the command add_project needs the member " +
                      q(member) + "."});
    }
    if (!m->is_string())
      return Err(member_error(member, "a string"));
    *target = m->get<std::string>();
  }
  for (auto [member, target] : {std::pair{"project_identifier", &out.project_identifier},
                                std::pair{"display_name", &out.display_name}}) {
    auto m = request.find(member);
    // Absent and null are treated alike and leave the field nullopt; an empty string is kept as a
    // real value.
    if (m == request.end() || m->is_null())
      continue;
    if (!m->is_string())
      return Err(member_error(member, "a string or null"));
    *target = m->get<std::string>();
  }
  return out;
}

// One prepared call: the decoded arguments bound into the body that will run.
struct Prepared {
  // sync and async each set only one of the two; dispatch tests run_here first and otherwise
  // spawns run_later.
  std::function<CommandResult()> run_here;                           // synchronous commands
  std::function<boost::asio::awaitable<CommandResult>()> run_later;  // asynchronous ones
};

using Prepare = Result<Prepared, DecodeError> (*)(const std::shared_ptr<AppState>&, const json&);

// name is matched exactly by find_entry. on_calling_thread is what runs_on_calling_thread reports.
// prepare decodes the arguments into a Prepared or a DecodeError.
struct Entry {
  std::string_view name;
  bool on_calling_thread;
  Prepare prepare;
};

// The emptiness of the closure that is not filled is what tells dispatch which path to take.
Prepared sync(std::function<CommandResult()> f) {
  return Prepared{std::move(f), {}};
}
Prepared async(std::function<boost::asio::awaitable<CommandResult>()> f) {
  return Prepared{{}, std::move(f)};
}

// Session commands answer plain JSON; the table's answers keep member order.
boost::asio::awaitable<CommandResult> ordered(
    boost::asio::awaitable<Result<json, std::string>> op) {
  // A failure string passes through as it is; a successful json value is converted into
  // CommandValue so it has the table's result type.
  auto r = co_await std::move(op);
  if (!r)
    co_return Err(std::move(r).error());
  co_return CommandValue(std::move(r).value());
}

// Takes its own shared_ptr so AppState, and with it the http client, outlives the suspended check.
boost::asio::awaitable<CommandResult> update_check(std::shared_ptr<AppState> state) {
  co_return co_await reraduz::check_for_update(state->http);
}

// The table of all nine commands. Each prepare decodes the arguments completely
// before anything of the command runs.
const Entry kTable[] = {
    {"list_projects", true,
     [](const std::shared_ptr<AppState>& state, const json& args) -> Result<Prepared, DecodeError> {
       if (auto ok = require_object("list_projects", args); !ok)
         return Err(ok.error());
       // The registry is read on the calling thread; the closure holds a shared_ptr copy of state.
       return sync([state] { return CommandResult(list_projects(*state)); });
     }},
    {"add_project", false,
     [](const std::shared_ptr<AppState>& state, const json& args) -> Result<Prepared, DecodeError> {
       auto request = decode_add(args);
       if (!request)
         return Err(request.error());
       // The decoded request is moved into the closure, so the coroutine works on its own copy
       // after dispatch has returned.
       return async([state, r = std::move(request).value()] { return add_project(state, r); });
     }},
    {"remove_project", false,
     [](const std::shared_ptr<AppState>& state, const json& args) -> Result<Prepared, DecodeError> {
       if (auto ok = require_object("remove_project", args); !ok)
         return Err(ok.error());
       auto id = string_argument("remove_project", args, "id");
       if (!id)
         return Err(id.error());
       return async([state, id = std::move(id).value()] { return remove_project(state, id); });
     }},
    {"validate_key", false,
     [](const std::shared_ptr<AppState>& state, const json& args) -> Result<Prepared, DecodeError> {
       if (auto ok = require_object("validate_key", args); !ok)
         return Err(ok.error());
       auto key = string_argument("validate_key", args, "apiKey");
       if (!key)
         return Err(key.error());
       return async([state, key = std::move(key).value()] { return validate_key(state, key); });
     }},
    {"key_looks_valid", true,
     [](const std::shared_ptr<AppState>&, const json& args) -> Result<Prepared, DecodeError> {
       if (auto ok = require_object("key_looks_valid", args); !ok)
         return Err(ok.error());
       auto candidate = string_argument("key_looks_valid", args, "candidate");
       if (!candidate)
         return Err(candidate.error());
       // This command needs no AppState, so its prepare ignores state and captures only the
       // candidate string.
       return sync([c = std::move(candidate).value()] {
         return CommandResult(CommandValue(key_looks_valid(c)));
       });
     }},
    {"app_version", true,
     [](const std::shared_ptr<AppState>&, const json& args) -> Result<Prepared, DecodeError> {
       if (auto ok = require_object("app_version", args); !ok)
         return Err(ok.error());
       return sync([] { return CommandResult(CommandValue(app_version())); });
     }},
    {"check_for_update", false,
     [](const std::shared_ptr<AppState>& state, const json& args) -> Result<Prepared, DecodeError> {
       if (auto ok = require_object("check_for_update", args); !ok)
         return Err(ok.error());
       return async([state] { return update_check(state); });
     }},
    {"open_project", false,
     [](const std::shared_ptr<AppState>& state, const json& args) -> Result<Prepared, DecodeError> {
       if (auto ok = require_object("open_project", args); !ok)
         return Err(ok.error());
       auto id = string_argument("open_project", args, "id");
       if (!id)
         return Err(id.error());
       // Decoding checks only that id is a string; whether a project with that id exists is left
       // to open_project.
       return async(
           [state, id = std::move(id).value()] { return ordered(open_project(state, id)); });
     }},
    {"close_project", false,
     [](const std::shared_ptr<AppState>& state, const json& args) -> Result<Prepared, DecodeError> {
       if (auto ok = require_object("close_project", args); !ok)
         return Err(ok.error());
       return async([state] { return ordered(close_project(state)); });
     }},
    {"cancel_open", false,
     [](const std::shared_ptr<AppState>& state, const json& args) -> Result<Prepared, DecodeError> {
       if (auto ok = require_object("cancel_open", args); !ok)
         return Err(ok.error());
       return async([state] { return ordered(cancel_open(state)); });
     }},
};

// Linear search over the table. Letter case or surrounding spaces make a name unknown. The pointer
// refers to the static table and stays valid for the whole program.
const Entry* find_entry(std::string_view name) {
  for (const auto& e : kTable) {
    if (e.name == name)
      return &e;
  }
  return nullptr;
}

std::string unknown_command(std::string_view name) {
  return "There is no command named " + q(name) + ".";
}

// Runs an asynchronous body and hands its answer (or the failure of a bug) to `done`.
boost::asio::awaitable<void> answer(std::function<boost::asio::awaitable<CommandResult>()> body,
                                    CommandDone done) {
  // Exactly one of the three branches fills result, so *result below always holds a value. `done`
  // is called once, outside the try.
  std::optional<CommandResult> result;
  try {
    result.emplace(co_await body());
  } catch (const std::exception& e) {
    // An exception escaping the body becomes a failure sentence, so the page still gets an answer
    // when a body throws.
    result.emplace(Err(std::string("The command failed unexpectedly: ") + e.what()));
  } catch (...) {
    result.emplace(Err(std::string("The command failed unexpectedly.")));
  }
  done(std::move(*result));
}

std::string credential_sentence(const CredentialError& e) {
  return e.sentence();
}

// Puts `record` into the registry, replacing a record of the same folder in place.
Status<std::string> save_record(const std::filesystem::path& projects_file,
                                const ProjectRecord& record) {
  // The registry is loaded only after its lock is held, so changes other writers saved before then
  // are kept and only this folder's record is replaced.
  auto lock = lock_registry(projects_file);
  if (!lock)
    return Err(lock.error());
  Registry registry = load_registry(projects_file);
  upsert(registry, record);
  return save_registry(registry, projects_file);
}

// Takes the record of `id` out of the registry: the removed record, nothing when it was
// not there, or the save's failure.
Result<std::optional<ProjectRecord>, std::string> remove_record(
    const std::filesystem::path& projects_file, const std::string& id) {
  // When the id is not present, the result is an empty optional rather than an error, and nothing
  // is written.
  auto lock = lock_registry(projects_file);
  if (!lock)
    return Err(lock.error());
  Registry registry = load_registry(projects_file);
  const auto index = find_by_id(registry, id);
  if (!index)
    return std::optional<ProjectRecord>();
  ProjectRecord removed = remove_at(registry, *index);
  // The removed record is returned only after the shortened registry is saved. If the save fails,
  // the caller gets the save's sentence instead.
  auto written = save_registry(registry, projects_file);
  if (!written)
    return Err(std::move(written).error());
  return std::optional<ProjectRecord>(std::move(removed));
}

// The folder of the record of `id`, as the registry holds it now.
std::optional<std::filesystem::path> folder_of(const std::filesystem::path& projects_file,
                                               const std::string& id) {
  // The folder is read without the folder's lock; remove_record_and_key removes by id again once
  // it holds that lock.
  auto lock = lock_registry();
  Registry registry = load_registry(projects_file);
  if (auto index = find_by_id(registry, id))
    return registry.projects[*index].path;
  return std::nullopt;
}

// Writes the folder's key, then its record, holding the folder's lock across both so
// that a removal or another add of the same folder happens wholly before or after.
Status<std::string> write_key_and_record(AppState& state, const ProjectRecord& record,
                                         const ProjectCredential& credential) {
  // The key is written before the record, so a failed record save leaves a key without a record,
  // never a record without a key. state.credentials is dereferenced unchecked, so callers check it
  // first, as add_project does. The folder lock is released on return.
  auto folder = lock_folder(record.path);
  auto saved = save_credential(*state.credentials, record.path, credential);
  if (!saved)
    return Err(credential_sentence(saved.error()));
  return save_record(state.projects_file, record);
}

// Takes the record of `id` out, then deletes its folder's key, holding the folder's lock
// across both. True when there was a record.
Result<bool, std::string> remove_record_and_key(AppState& state, const std::string& id) {
  // The folder is looked up first because the lock is per folder, not per id. An id that is
  // already gone answers false without locking anything.
  const auto folder = folder_of(state.projects_file, id);
  if (!folder)
    return false;
  // Under the folder's lock the record is removed by id again. Of two racing removals, only the
  // one that actually took the record out goes on to delete the key.
  auto lock = lock_folder(*folder);
  auto removed = remove_record(state.projects_file, id);
  if (!removed)
    return Err(std::move(removed).error());
  // Gone meanwhile: whoever took it out dealt with the key.
  if (!removed.value())
    return false;
  // By this point the record is already removed and saved, so this failure leaves the key in the
  // store with no record.
  if (!state.credentials)
    return Err(CredentialError::unavailable("no credential store was set up").sentence());
  auto deleted = remove_credential(*state.credentials, *folder);
  if (!deleted)
    return Err(credential_sentence(deleted.error()));
  return true;
}

}  // namespace

// `done` is called exactly once on every path: directly for unknown names, decoding failures and
// synchronous commands, and from answer for the others. Example: list_projects with null args
// decodes {} and calls done before returning; remove_project with {"id": 5} fails in
// string_argument and runs nothing.
void dispatch(std::shared_ptr<AppState> state, Runtime& runtime, std::string_view name,
              const nlohmann::json& args, CommandDone done) {
  const Entry* entry = find_entry(name);
  if (!entry) {
    done(Err(unknown_command(name)));
    return;
  }
  // A call without arguments (null) is a call with none.
  auto prepared = entry->prepare(state, args.is_null() ? nlohmann::json::object() : args);
  if (!prepared) {
    done(Err(std::move(prepared.error().message)));
    return;
  }
  // Which path is taken depends on run_here being set, not on the entry's on_calling_thread flag.
  if (prepared->run_here) {
    done(prepared->run_here());
    return;
  }
  // Detached: nothing waits for the task. Its result reaches the caller only through `done`, on
  // one of the runtime's threads.
  boost::asio::co_spawn(runtime.executor(), answer(std::move(prepared->run_later), std::move(done)),
                        boost::asio::detached);
}

void dispatch_text(std::shared_ptr<AppState> state, Runtime& runtime, std::string_view name,
                   std::string_view args_json, CommandDone done) {
  // The name is checked before the text is parsed, so an unknown command with malformed arguments
  // reports the unknown name.
  if (!find_entry(name)) {
    done(Err(unknown_command(name)));
    return;
  }
  auto args = parse_json_strict(args_json);
  if (!args) {
    done(Err("The arguments of the command " + std::string(name) +
             " could not be read: " + args.error() + "."));
    return;
  }
  dispatch(std::move(state), runtime, name, args.value(), std::move(done));
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& e : kTable)
    names.push_back(e.name);
  return names;
}

// Unknown names answer false.
bool runs_on_calling_thread(std::string_view name) {
  const Entry* entry = find_entry(name);
  return entry && entry->on_calling_thread;
}

// Reduces DecodeError to its message so callers outside this file see only a string.
Result<AddProject, std::string> decode_add_project(const nlohmann::json& args) {
  auto r = decode_add(args);
  if (!r)
    return Err(std::move(r.error().message));
  return std::move(r).value();
}

// bound records only that the key is tied to a project, not which one. model_count is the size of
// usable_models(who), not of the full model list.
KeyCheck key_check_from(const WhoAmI& who) {
  KeyCheck check;
  check.organization = who.organization.name;
  check.user = who.user.name;
  check.environment = who.gateway.environment;
  check.bound = who.bound_project_id.has_value();
  check.project_required = who.project_required;
  for (const auto& p : who.projects)
    check.projects.push_back({p.identifier, p.name});
  check.model_count = usable_models(who).size();
  return check;
}

// Absent optional strings are written as JSON null rather than left out, so every member is
// present in each answer.
CommandValue to_json(const KeyCheck& check) {
  auto optional = [](const std::optional<std::string>& s) {
    return s ? CommandValue(*s) : CommandValue(nullptr);
  };
  CommandValue out = CommandValue::object();
  out["organization"] = optional(check.organization);
  out["user"] = optional(check.user);
  out["environment"] = optional(check.environment);
  out["bound"] = check.bound;
  out["project_required"] = check.project_required;
  CommandValue projects = CommandValue::array();
  for (const auto& p : check.projects) {
    CommandValue item = CommandValue::object();
    item["identifier"] = p.identifier;
    item["name"] = p.name;
    projects.push_back(std::move(item));
  }
  out["projects"] = std::move(projects);
  out["model_count"] = check.model_count;
  return out;
}

// Loads the registry without taking its lock and returns one summary per record, in the order
// sorted_for_display gives.
CommandValue list_projects(const AppState& state) {
  Registry registry = load_registry(state.projects_file);
  CommandValue out = CommandValue::array();
  for (const auto& record : sorted_for_display(std::move(registry.projects))) {
    out.push_back(to_ordered_json(summarize(record)));
  }
  return out;
}

// Checks run in order: path, key format, the gateway lookup, the project choice, then the
// credential store. The first failure returns its sentence with nothing written. Only after all of
// them is the record built and written with the key on the blocking executor.
boost::asio::awaitable<CommandResult> add_project(std::shared_ptr<AppState> state,
                                                  AddProject request) {
  // The folder, resolved to its canonical path, must be a directory.
  // A NUL byte would cut the path short in every system call: it names no folder.
  if (request.path.find('\0') != std::string::npos)
    co_return Err(std::string(kFolderNotOpened));
  std::error_code ec;
  const std::filesystem::path resolved =
      std::filesystem::canonical(std::filesystem::path(request.path), ec);
  // canonical fails for a path that does not exist, which gives kFolderNotOpened. Links are
  // resolved, so two paths to one folder yield the same record path.
  if (ec || resolved.empty())
    co_return Err(std::string(kFolderNotOpened));
  if (!std::filesystem::is_directory(resolved, ec))
    co_return Err(std::string(kNotAFolder));

  // The key's gateway (from the trimmed key) and the key check (with the key as given).
  const auto base = gateway_base_url(request.api_key);
  if (!base)
    co_return Err(WhoamiError::not_a_key().sentence());
  auto who = co_await fetch_whoami(state->http, *base, request.api_key);
  if (!who)
    co_return Err(who.error().sentence());

  // The gateway project to record the folder's work against.
  std::optional<std::string> chosen;
  // With a bound key, any identifier in the request is ignored and none is recorded. With an
  // unbound key the request's choice is used; if there is none, the call fails only when the
  // gateway says a project is required.
  if (who->bound_project_id) {
    chosen = std::nullopt;
  } else if (!request.project_identifier) {
    if (who->project_required)
      co_return Err(std::string(kChooseProject));
  } else {
    chosen = request.project_identifier;
  }

  if (!state->credentials) {
    co_return Err(CredentialError::unavailable("no credential store was set up").sentence());
  }

  // The record.
  ProjectRecord record;
  record.id = new_uuid_v4();
  record.path = resolved;
  // Without a display name the folder's last component is used. A root folder has an empty
  // filename, so the whole resolved path is shown instead.
  if (request.display_name) {
    record.display_name = *request.display_name;
  } else {
    const auto last = resolved.filename();
    record.display_name = path_to_text(last.empty() ? resolved : last);
  }
  record.project_identifier = chosen;
  // project_name stays unset when the chosen identifier is not among the key's projects; the
  // identifier itself is still recorded.
  if (chosen) {
    for (const auto& p : who->projects) {
      if (p.identifier == *chosen) {
        record.project_name = p.name;
        break;
      }
    }
  }
  // Only a prefix of the key goes into the record; the full key goes to the store through the
  // credential.
  record.key_prefix = key_prefix(request.api_key);
  record.environment = who->gateway.environment;
  record.last_opened_at = unix_millis();

  // The credential, then the record (replacing a record of the same folder in place); the
  // credential stays written if the record's save fails. The store may ask the user to
  // unlock it first.
  const ProjectCredential credential{request.api_key, chosen};
  const auto write = [&] { return write_key_and_record(*state, record, credential); };
  auto written = co_await run_blocking(state->blocking_executor, write);
  if (!written)
    co_return Err(std::move(written).error());

  // The new project as the page lists it.
  co_return CommandValue(to_ordered_json(summarize(record)));
}

// Answers null both when a record was removed and when no record had that id; the bool from
// remove_record_and_key is not passed on.
boost::asio::awaitable<CommandResult> remove_project(std::shared_ptr<AppState> state,
                                                     std::string id) {
  // The store may ask the user to unlock it before it deletes the key.
  const auto take_out = [&] { return remove_record_and_key(*state, id); };
  auto removed = co_await run_blocking(state->blocking_executor, take_out);
  if (!removed)
    co_return Err(std::move(removed).error());
  co_return CommandValue(nullptr);
}

// Makes the same gateway lookup as add_project but stores nothing; the answer is the KeyCheck
// object from to_json.
boost::asio::awaitable<CommandResult> validate_key(std::shared_ptr<AppState> state,
                                                   std::string api_key) {
  const auto base = gateway_base_url(api_key);
  if (!base)
    co_return Err(WhoamiError::not_a_key().sentence());
  auto who = co_await fetch_whoami(state->http, *base, api_key);
  if (!who)
    co_return Err(who.error().sentence());
  co_return to_json(key_check_from(who.value()));
}

// The namespace qualifier is needed because this function has the same name as the library check
// it forwards to.
bool key_looks_valid(std::string_view candidate) {
  return reraduz::key_looks_valid(candidate);
}

std::string app_version() {
  return std::string(build::kVersion);
}

}  // namespace reraduz::commands
