#pragma once
// The nine commands the launcher page calls, in one table by name. A call is a name
// and one JSON object of named arguments; it answers with one JSON value or one
// sentence for the user. Arguments are decoded before a command's body runs: a
// missing or mistyped argument, an add request without "path" or "api_key", or a key
// given twice fails the call with a message of this layer and runs nothing.
//
// list_projects, key_looks_valid and app_version run on the calling thread and call
// `done` before dispatch returns; the other six run as tasks on the runtime and call
// `done` from one of its threads. Nothing here needs a window: the shell only
// carries calls from the page to dispatch and the answers back.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime.hpp"
#include "lib/state.hpp"
#include "util/result.hpp"

namespace reraduz {

struct WhoAmI;

namespace commands {

// A command's answer. Objects keep their members in the order they are sent.
using CommandValue = nlohmann::ordered_json;
using CommandResult = Result<CommandValue, std::string>;
using CommandDone = std::function<void(CommandResult)>;

// Runs the named command with its arguments object (already parsed; a key given
// twice can no longer be seen here, see dispatch_text). Null counts as no arguments.
void dispatch(std::shared_ptr<AppState> state, Runtime& runtime, std::string_view name,
              const nlohmann::json& args, CommandDone done);

// As dispatch, from the arguments object's JSON text as the bridge delivers it; read
// strictly, so a key given twice (at any level) fails the call.
void dispatch_text(std::shared_ptr<AppState> state, Runtime& runtime, std::string_view name,
                   std::string_view args_json, CommandDone done);

// The nine names, in table order.
std::vector<std::string_view> command_names();
// True for the commands that run on the calling thread.
bool runs_on_calling_thread(std::string_view name);

// The `request` argument of add_project.
struct AddProject {
  std::string path;
  std::string api_key;
  std::optional<std::string> project_identifier;
  std::optional<std::string> display_name;
};

// Decoders of the arguments (exposed for tests): the layer's own message on failure.
Result<AddProject, std::string> decode_add_project(const nlohmann::json& args);

// What validate_key reports about a key.
struct KeyCheck {
  std::optional<std::string> organization;
  std::optional<std::string> user;
  std::optional<std::string> environment;
  bool bound = false;
  bool project_required = false;
  struct Project {
    std::string identifier;
    std::string name;
  };
  std::vector<Project> projects;
  size_t model_count = 0;
};
KeyCheck key_check_from(const WhoAmI& who);
// Members in the order organization, user, environment, bound, project_required,
// projects (each identifier then name), model_count.
CommandValue to_json(const KeyCheck& check);

// The command bodies.
CommandValue list_projects(const AppState& state);
boost::asio::awaitable<CommandResult> add_project(std::shared_ptr<AppState> state,
                                                  AddProject request);
boost::asio::awaitable<CommandResult> remove_project(std::shared_ptr<AppState> state,
                                                     std::string id);
boost::asio::awaitable<CommandResult> validate_key(std::shared_ptr<AppState> state,
                                                   std::string api_key);
bool key_looks_valid(std::string_view candidate);
std::string app_version();

// The sentences of add_project's own failures.
inline constexpr std::string_view kFolderNotOpened =
    "That folder could not be opened. It may have been moved or deleted.";
inline constexpr std::string_view kNotAFolder = "That path is not a folder.";
inline constexpr std::string_view kChooseProject = "Choose which project this folder belongs to.";

}  // namespace commands
}  // namespace reraduz
