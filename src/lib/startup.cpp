/*
 * Builds the application state from a StartupEnv. from_process fills that environment from
 * environment variables, the password database and /proc/self/exe. prepare_app_state then works
 * through the steps in a fixed order: it derives and creates the data directory, prepares the log,
 * resolves the runtime and entry paths, checks that both exist, builds the HTTP client and fills
 * AppState. Each failure returns an Err carrying a sentence. The log is set up before the resource
 * check, so the "starting" line is written even when that check fails.
 */
#include "lib/startup.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "lib/log.hpp"
#include "reraduz_build.hpp"
#include "util/oserror.hpp"

namespace reraduz {
namespace {

namespace fs = std::filesystem;

// Any file-system entry, symbolic links followed.
bool entry_exists(const fs::path& p) {
  // The error_code overload makes an unreadable or dangling path count as absent instead of
  // throwing.
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so HOME="" still falls back to the password database.
  if (v == nullptr || *v == '\0')
    return std::nullopt;
  return fs::path(v);
}

}  // namespace

std::optional<fs::path> find_resource_dir(const fs::path& executable) {
  std::error_code ec;
  if (!executable.empty()) {
    // For example, /usr/bin/app gives /usr/bin/../share/<package>, which is returned normalized as
    // /usr/share/<package>.
    fs::path installed = executable.parent_path() / ".." / "share" / build::kPackageName;
    if (fs::is_directory(installed, ec))
      return installed.lexically_normal();
  }
#ifdef RERADUZ_SOURCE_ROOT
  fs::path source(RERADUZ_SOURCE_ROOT);
  if (fs::is_directory(source, ec))
    return source;
#endif
  return std::nullopt;
}

StartupEnv StartupEnv::from_process() {
  StartupEnv env;
  env.home = env_path("HOME");
  if (!env.home) {
    // If the entry's strings do not fit in this buffer, getpwuid_r fails and home stays empty, so
    // data_dir_for may then find no directory.
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
      env.home = fs::path(found->pw_dir);
    }
  }
  env.xdg_data_home = env_path("XDG_DATA_HOME");
  std::error_code ec;
  // On failure read_symlink returns an empty path, and the executable-relative lookups are then
  // skipped.
  env.executable = fs::read_symlink("/proc/self/exe", ec);
  env.resource_dir = find_resource_dir(env.executable);
  return env;
}

std::optional<fs::path> data_dir_for(const StartupEnv& env) {
  fs::path user_data;
  // A relative XDG_DATA_HOME is ignored and falls through to the home directory.
  if (env.xdg_data_home && env.xdg_data_home->is_absolute()) {
    user_data = *env.xdg_data_home;
  } else if (env.home && !env.home->empty()) {
    user_data = *env.home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  // For example, with HOME=/home/u and no XDG_DATA_HOME, this gives /home/u/.local/share/<app id>.
  return user_data / build::kAppId;
}

fs::path resolve_node_path(const StartupEnv& env) {
  if (!env.executable.empty()) {
    // A runtime next to the executable takes priority over the one in the resource directory.
    fs::path beside = env.executable.parent_path() / kNodeFileName;
    if (entry_exists(beside))
      return beside;
  }
  if (env.resource_dir)
    return *env.resource_dir / kNodeResource;
  // The bare name is then checked by missing_resources_message relative to the working directory.
  return fs::path(kNodeFileName);
}

fs::path resolve_entry_path(const StartupEnv& env) {
  if (env.resource_dir)
    return *env.resource_dir / kEntryResource;
  return fs::path(kEntryResource);
}

std::optional<std::string> missing_resources_message(const fs::path& node_path,
                                                     const fs::path& entry_path) {
  std::vector<std::string> missing;
  if (!entry_exists(node_path)) {
    missing.push_back("the bundled Node runtime (" + node_path.string() + ")");
  }
  if (!entry_exists(entry_path)) {
    missing.push_back("the harness entry (" + entry_path.string() + ")");
  }
  if (missing.empty())
    return std::nullopt;
  // When both are missing, this gives "the bundled Node runtime (…) and the harness entry (…)".
  std::string joined = missing[0];
  for (size_t i = 1; i < missing.size(); ++i)
    joined += " and " + missing[i];
  return "This installation of " + std::string(build::kProductName) + " is incomplete \u2014 " +
         joined +
         " could not be found. Reinstall the app; if it keeps happening, the build is at "
         "fault, not your machine.";
}

void prepare_log(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path logs = data_dir / "logs";
  fs::create_directories(logs, ec);
  const fs::path file = logs / "reraduz.log";
  // For a missing file, ec is set, so nothing is removed.
  auto size = fs::file_size(file, ec);
  if (!ec && size > kMaxLogBytes)
    fs::remove(file, ec);
  set_log_file_path(file);
}

Result<std::shared_ptr<AppState>, std::string> prepare_app_state(const StartupEnv& env) {
  // The data directory.
  auto data_dir = data_dir_for(env);
  if (!data_dir)
    return Err(std::string("could not determine the user data directory"));

  // Create it (mode 0777 before the umask).
  std::error_code ec;
  // A directory that already exists is not an error.
  fs::create_directories(*data_dir, ec);
  if (ec)
    return Err(os_error_text(ec));

  // The log.
  prepare_log(*data_dir);
  append_log("app",
             std::string(build::kProductName) + " " + std::string(build::kVersion) + " starting");

  // The runtime and the harness entry.
  fs::path node_path = resolve_node_path(env);
  fs::path entry_path = resolve_entry_path(env);
  if (auto missing = missing_resources_message(node_path, entry_path))
    return Err(*missing);

  // The shared HTTP client.
  std::shared_ptr<http::Client> client;
  // Without a factory, http stays null.
  if (env.make_http_client) {
    auto made = env.make_http_client();
    if (!made)
      return Err(std::move(made).error());
    client = std::move(made).value();
  }

  // The state. The registry file is read on demand, not here.
  auto state = std::make_shared<AppState>();
  state->projects_file = *data_dir / "projects.json";
  state->data_dir = *data_dir;
  state->node_path = std::move(node_path);
  state->entry_path = std::move(entry_path);
  state->http = std::move(client);
  // A missing factory leaves the member null for the caller to fill in.
  if (env.make_session_slot)
    state->session = env.make_session_slot();
  if (env.make_credentials)
    state->credentials = env.make_credentials();
  return state;
}

}  // namespace reraduz
