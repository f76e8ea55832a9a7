#pragma once
// The start-up steps that need no window: the data directory, the log, the runtime
// and harness entry paths, the shared HTTP client and the application state.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/state.hpp"
#include "util/result.hpp"

namespace reraduz {

// Everything start-up takes from the process and the platform, so that tests can
// supply their own.
struct StartupEnv {
  // $HOME (or the password database's home directory); nothing when unknown.
  std::optional<std::filesystem::path> home;
  // $XDG_DATA_HOME; used only when it is an absolute path.
  std::optional<std::filesystem::path> xdg_data_home;
  // The running executable's path.
  std::filesystem::path executable;
  // The application's resource directory (holding binaries/ and resources/);
  // nothing when it cannot be found, in which case resolving against it fails.
  std::optional<std::filesystem::path> resource_dir;
  // Builds the shared HTTP client (connect timeout 10 s, total 30 s).
  std::function<Result<std::shared_ptr<http::Client>, std::string>()> make_http_client;
  // Optional: the empty session slot and the credential store. When not given the
  // caller fills these members in before handing the state out.
  std::function<std::shared_ptr<SessionSlot>()> make_session_slot;
  std::function<std::shared_ptr<CredentialStore>()> make_credentials;

  // The environment of this process: $HOME, $XDG_DATA_HOME, /proc/self/exe and the
  // resource directory found by find_resource_dir. make_* are left empty.
  static StartupEnv from_process();
};

// The log is deleted at start-up when it is larger than this (no rotation).
inline constexpr std::uintmax_t kMaxLogBytes = 4'194'304;

inline constexpr std::string_view kNodeFileName = "ingrove-node";
inline constexpr std::string_view kNodeResource = "binaries/ingrove-node";
inline constexpr std::string_view kEntryResource = "resources/reraduz/cli/lib/bin.js";

// The resource directory on Linux: "<executable directory>/../share/ingrove-reraduz"
// when that is a directory (an installed package: /usr/bin/ingrove-reraduz finds
// /usr/share/ingrove-reraduz/binaries and .../resources), otherwise the source tree
// this program was built from when it still exists (development builds run from the
// build tree, and binaries/ and resources/reraduz/ live in the checkout), otherwise
// nothing.
std::optional<std::filesystem::path> find_resource_dir(const std::filesystem::path& executable);

// "<user data directory>/<application identifier>", the user data directory being
// $XDG_DATA_HOME when absolute, else <home>/.local/share. Nothing when neither is known.
std::optional<std::filesystem::path> data_dir_for(const StartupEnv& env);

// node_path: "<executable directory>/ingrove-node" when it exists (links followed), else
// binaries/ingrove-node in the resource directory, else the bare name "ingrove-node".
std::filesystem::path resolve_node_path(const StartupEnv& env);

// entry_path: resources/reraduz/cli/lib/bin.js in the resource directory, else that
// relative path unchanged.
std::filesystem::path resolve_entry_path(const StartupEnv& env);

// The incomplete-installation sentence when the runtime or the entry does not exist.
std::optional<std::string> missing_resources_message(const std::filesystem::path& node_path,
                                                     const std::filesystem::path& entry_path);

// Creates <data_dir>/logs, deletes reraduz.log when larger than kMaxLogBytes and sets
// the log file path. Never fails: errors are ignored.
void prepare_log(const std::filesystem::path& data_dir);

// Runs the start-up steps in order: data directory, log, "<product> <version> starting",
// node_path, entry_path, the missing-resource check, the HTTP client, AppState.
// The error is the sentence start-up fails with.
Result<std::shared_ptr<AppState>, std::string> prepare_app_state(const StartupEnv& env);

}  // namespace reraduz
