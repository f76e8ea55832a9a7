#pragma once
// The harness process of an open project: started with a fixed command line and a
// cleaned environment as the leader of its own process group, its output copied into
// the log, its page probed until it answers, and stopped again with everything it
// started (SIGTERM to the group, then SIGKILL after the grace period).
//
// clang-format off
//   auto port = pick_free_port();                     // Result<uint16_t, string>
//   launch.port = *port;
//   auto proc = co_await start_reraduz(launch);       // Result<ReraduzProcess, SidecarError>
//   ... the page at "http://127.0.0.1:<port>/" answers ...
//   co_await stop_reraduz(std::move(proc).value());   // never fails
// clang-format on
//
// Log targets: "sidecar" (our own events), "reraduz" and "reraduz/err" (the
// harness's standard output and standard error, one line per log line).
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/model.hpp"
#include "util/result.hpp"

namespace reraduz {

// Everything one harness start needs; filled in by the session start.
struct ReraduzLaunch {
  std::filesystem::path runtime_path;  // the Node runtime; a bare name is looked up in PATH
  std::filesystem::path entry_path;    // the harness entry script
  std::filesystem::path working_dir;   // the project folder
  std::filesystem::path profile_dir;   // the harness's home (VUV_HOME)
  std::string proxy_url;               // "http://127.0.0.1:<proxy port>", no trailing slash
  std::string local_token;             // 64 lower-case hex digits
  std::vector<Model> models;           // the models the harness may offer, in the gateway's order
  std::string model;                   // the session's model id
  std::uint16_t port = 0;              // the harness port
  // Where the fork and exec run (AppState.blocking_executor); empty: where the start runs.
  boost::asio::any_io_executor blocking_executor;
};

// The waits of a start and a stop. The defaults are the product's; tests shorten them.
struct SidecarTimings {
  std::chrono::milliseconds ready_deadline{std::chrono::seconds(90)};
  std::chrono::milliseconds probe_pause{150};
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(2)};
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
};

// Why a harness start failed. Each kind is one sentence, with no final full stop.
class SidecarError {
 public:
  enum class Kind { Prepare, Spawn, NotReady, Exited };

  static SidecarError prepare(std::string os_text) { return {Kind::Prepare, std::move(os_text)}; }
  static SidecarError spawn(std::string detail) { return {Kind::Spawn, std::move(detail)}; }
  static SidecarError not_ready() { return {Kind::NotReady, {}}; }
  static SidecarError exited() { return {Kind::Exited, {}}; }

  Kind kind() const { return kind_; }
  // The system's error text (Prepare) or the spawn detail (Spawn); empty otherwise.
  const std::string& detail() const { return detail_; }
  std::string sentence() const;

  friend bool operator==(const SidecarError&, const SidecarError&) = default;

 private:
  SidecarError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// A running harness and its process group. Discarding it kills what is left of the
// group with SIGKILL and collects the harness; moving it hands that duty over. Should
// the launcher die, the group's guard kills the group (see group.hpp).
class ReraduzProcess {
 public:
  struct Impl;
  explicit ReraduzProcess(std::unique_ptr<Impl> impl);  // internal
  ReraduzProcess(ReraduzProcess&&) noexcept;
  ReraduzProcess& operator=(ReraduzProcess&&) noexcept;
  ~ReraduzProcess();

  pid_t pid() const;
  std::uint16_t port() const;

  Impl& impl() { return *impl_; }  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that was free a moment ago (bind to port 0, read back, close),
// or the system's error text.
Result<std::uint16_t, std::string> pick_free_port();

// INGROVE_MODELS: a compact JSON array of {"id","displayName","supportsThinking"};
// "[]" when the list is empty or cannot be written.
std::string models_json(const std::vector<Model>& models);

// Reads a variable of the launcher's own environment; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The launcher's process environment.
std::optional<std::string> process_env(const char* name);

// The harness's whole environment as "NAME=value" entries: PATH, HOME, USERPROFILE,
// TEMP, TMP, LANG, TZ (each only when set and valid UTF-8), then VUV_HOME,
// VUV_TELEMETRY_DISABLED, VUV_PERMISSION_MODE, INGROVE_PROXY_URL, INGROVE_MODEL and
// INGROVE_MODELS.
std::vector<std::string> harness_environment(const ReraduzLaunch& launch,
                                             const EnvLookup& lookup = process_env);

// Prepares the profile directory, spawns the runtime with the entry script, copies
// its output into the log and waits until its page answers with a 2xx status. On a
// failed wait the group has been killed and the harness collected before this returns.
boost::asio::awaitable<Result<ReraduzProcess, SidecarError>> start_reraduz(
    ReraduzLaunch launch, SidecarTimings timings = {});

// SIGTERM to the group (unless already collected), up to `stop_grace` for the harness
// and all it started to leave, then SIGKILL to the group and an unbounded wait for the
// harness; always ends by logging "reraduz stopped".
boost::asio::awaitable<void> stop_reraduz(ReraduzProcess process, SidecarTimings timings = {});

// Copies a pipe into the log under `target`, one line per entry: lines end at LF (a CR
// right before it is dropped too); a last line without LF is taken whole. Ends at end
// of file, at a read error, or at the first line that is not valid UTF-8.
boost::asio::awaitable<void> copy_lines(boost::asio::readable_pipe pipe, std::string target);

}  // namespace reraduz
