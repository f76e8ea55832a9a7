#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"
#include "sidecar/bp2.hpp"
#include "sidecar/group.hpp"
#include "sidecar/profile.hpp"
#include "sidecar/sidecar.hpp"
#include "util/fd.hpp"
#include "util/oserror.hpp"
#include "util/utf8.hpp"

namespace reraduz {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Errors

std::string SidecarError::sentence() const {
  switch (kind_) {
    case Kind::Prepare:
      return "could not prepare the project workspace: " + detail_;
    case Kind::Spawn:
      return "could not start Ingrove Reraduz: " + detail_;
    case Kind::NotReady:
      return "Ingrove Reraduz did not finish starting up in time";
    case Kind::Exited:
      return "Ingrove Reraduz stopped while starting up";
  }
  return {};
}

// ---------------------------------------------------------------------------
// The process handle

struct ReraduzProcess::Impl {
  HarnessGroup group;
  std::uint16_t port = 0;
};

ReraduzProcess::ReraduzProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReraduzProcess::ReraduzProcess(ReraduzProcess&&) noexcept = default;
ReraduzProcess& ReraduzProcess::operator=(ReraduzProcess&&) noexcept = default;
// The group's destructor kills (SIGKILL) what is left of it and collects the harness.
ReraduzProcess::~ReraduzProcess() = default;
pid_t ReraduzProcess::pid() const {
  return impl_ ? impl_->group.leader() : -1;
}
std::uint16_t ReraduzProcess::port() const {
  return impl_ ? impl_->port : 0;
}

// ---------------------------------------------------------------------------
// Ports, models and the environment

Result<std::uint16_t, std::string> pick_free_port() {
  const UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock)
    return Err(os_error_text(errno));
  const int fd = sock.get();
  // The text is taken before the socket is closed on the way out.
  auto fail = [] { return os_error_text(errno); };
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return Err(fail());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Err(fail());
  if (::listen(fd, 128) != 0)
    return Err(fail());
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Err(fail());
  return ntohs(addr.sin_port);
}

std::string models_json(const std::vector<Model>& models) {
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& m : models) {
      nlohmann::ordered_json entry;
      entry["id"] = m.id;
      entry["displayName"] = m.display_name ? nlohmann::ordered_json(*m.display_name) : nullptr;
      entry["supportsThinking"] = m.supports_thinking;
      list.push_back(std::move(entry));
    }
    return list.dump();
  } catch (const std::exception&) {
    return "[]";
  }
}

std::optional<std::string> process_env(const char* name) {
  if (const char* v = std::getenv(name))
    return std::string(v);
  return std::nullopt;
}

std::vector<std::string> harness_environment(const ReraduzLaunch& launch, const EnvLookup& lookup) {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "USERPROFILE", "TEMP", "TMP", "LANG", "TZ"}) {
    if (auto value = lookup(name); value && is_valid_utf8(*value))
      env.push_back(std::string(name) + "=" + *value);
  }
  env.push_back("VUV_HOME=" + path_to_text(launch.profile_dir));
  env.push_back("VUV_TELEMETRY_DISABLED=1");
  env.push_back("VUV_PERMISSION_MODE=workspace-write");
  env.push_back("INGROVE_PROXY_URL=" + launch.proxy_url);
  env.push_back("INGROVE_MODEL=" + launch.model);
  env.push_back("INGROVE_MODELS=" + models_json(launch.models));
  return env;
}

namespace {

int64_t millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A program name without a slash is looked up in the PATH the child receives, the way
// execvp does; the first executable regular file wins. Unfound, the name stays bare and
// the exec reports ENOENT.
fs::path resolve_program(const fs::path& program, const std::vector<std::string>& env) {
  const std::string name = program.string();
  if (name.empty() || name.find('/') != std::string::npos)
    return program;
  std::string_view path;
  for (const auto& e : env) {
    if (std::string_view(e).starts_with("PATH=")) {
      path = std::string_view(e).substr(5);
      break;
    }
  }
  while (!path.empty()) {
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty())
      dir = ".";
    const fs::path candidate = fs::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return program;
}

// The harness leads a process group of its own: what it starts is signalled with it
// (see group.hpp), and a Ctrl-C to the launcher's terminal job does not reach it.
struct OwnProcessGroup {
  bp::error_code on_exec_setup(bp::posix::default_launcher&, const fs::path&, const char* const*) {
    if (::setpgid(0, 0) != 0)
      return bp::error_code(errno, bp::system_category());
    return {};
  }
};

// On Linux the harness dies with the thread that spawned it, so a launcher that crashes
// leaves no harness behind (the group's guard takes the harness's own children).
struct ParentDeathSignal {
  pid_t parent;
  bp::error_code on_exec_setup(bp::posix::default_launcher&, const fs::path&, const char* const*) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
      return bp::error_code(errno, bp::system_category());
    // The parent may have gone before the mark was set.
    if (::getppid() != parent)
      return bp::error_code(ESRCH, bp::system_category());
    return {};
  }
};

// Boost.Process's launcher with a fork child that does only async-signal-safe work: the
// runtime's io_context is not told about the fork (the child never touches it), every
// descriptor but the three standard ones and the error pipe is closed, a failed exec
// leaves with _exit, and a child that failed to exec is collected here. Gives the pid,
// or -1 with `ec` set.
struct HarnessLauncher : bp::posix::default_launcher {
  template <class Args, class... Inits>
  pid_t launch(bp::error_code& ec, const fs::path& executable, Args&& args, Inits&&... inits) {
    auto argv = this->build_argv_(executable, std::forward<Args>(args));
    auto report = cloexec_pipe();
    if (!report) {
      ec.assign(report.error(), bp::system_category());
      return -1;
    }
    ec = bp::posix::detail::on_setup(*this, executable, argv, inits...);
    if (ec) {
      bp::posix::detail::on_error(*this, executable, argv, ec, inits...);
      return -1;
    }
    pid = ::fork();
    if (pid == -1) {
      ec.assign(errno, bp::system_category());
      bp::posix::detail::on_error(*this, executable, argv, ec, inits...);
      return -1;
    }
    if (pid == 0) {
      const int w = report->write.get();
      bp::error_code child_ec = bp::posix::detail::on_exec_setup(*this, executable, argv, inits...);
      int err = child_ec ? child_ec.value() : 0;
      if (err == 0) {
        if (w > 3)
          ::close_range(3, static_cast<unsigned>(w) - 1, 0);
        ::close_range(static_cast<unsigned>(w) + 1, ~0U, 0);
        ::execve(executable.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(env));
        err = errno;
      }
      write_all(w, std::string_view(reinterpret_cast<const char*>(&err), sizeof err));
      ::_exit(127);
    }
    report->write.close();
    int child_error = 0;
    ssize_t count;
    while ((count = ::read(report->read.get(), &child_error, sizeof child_error)) < 0 &&
           errno == EINTR) {
    }
    if (count != 0) {
      ec.assign(count > 0 ? child_error : errno, bp::system_category());
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      bp::posix::detail::on_error(*this, executable, argv, ec, inits...);
      return -1;
    }
    bp::posix::detail::on_success(*this, executable, argv, ec, inits...);
    return pid;
  }
};

// The harness just spawned: its group under guard and our ends of its output pipes.
struct Spawned {
  HarnessGroup group;
  UniqueFd out_read;
  UniqueFd err_read;
};

// Opens the pipes, forks and execs the harness and starts its group's guard: two forks
// and a wait for each exec, which is why the start runs this on the blocking pool (whose
// threads live as long as the runtime, so the parent-death signal still means the
// launcher's end). The errno on failure.
Result<Spawned, int> spawn_harness(const fs::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env,
                                   const fs::path& working_dir) {
  // Our ends of the pipes are opened close-on-exec, so no other child inherits them.
  auto out = cloexec_pipe();
  if (!out)
    return Err(out.error());
  auto err = cloexec_pipe();
  if (!err)
    return Err(err.error());
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in)
    return Err(errno);

  bp::error_code ec;
  HarnessLauncher launcher;
  const pid_t pid = launcher.launch(
      ec, program, args, bp::process_stdio{null_in.get(), out->write.get(), err->write.get()},
      bp::process_start_dir{working_dir.string()}, bp::process_environment{env}, OwnProcessGroup{},
      ParentDeathSignal{::getpid()});
  out->write.close();
  err->write.close();
  null_in.close();
  if (ec)
    return Err(ec.value());
  auto group = HarnessGroup::guard(pid);
  if (!group)
    return Err(group.error());
  return Spawned{std::move(group).value(), std::move(out->read), std::move(err->read)};
}

// Splits what arrives into lines and logs them; false once a line was not UTF-8.
class LineSplitter {
 public:
  explicit LineSplitter(std::string target) : target_(std::move(target)) {}

  bool feed(std::string_view data) {
    while (!data.empty()) {
      const size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        pending_.append(data);
        return true;
      }
      pending_.append(data.substr(0, lf));
      data.remove_prefix(lf + 1);
      if (!pending_.empty() && pending_.back() == '\r')
        pending_.pop_back();
      if (!emit())
        return false;
    }
    return true;
  }

  // End of file: a last line without a line feed is taken whole.
  void finish() {
    if (!pending_.empty())
      emit();
  }

 private:
  bool emit() {
    const bool ok = is_valid_utf8(pending_);
    if (ok)
      append_log(target_, pending_);
    pending_.clear();
    return ok;
  }

  std::string target_;
  std::string pending_;
};

// Checks `done` every few milliseconds until it holds (true) or `limit` has passed.
template <class F>
asio::awaitable<bool> poll_until(F done, std::optional<std::chrono::milliseconds> limit) {
  const auto end = std::chrono::steady_clock::now() + limit.value_or(0ms);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!done()) {
    if (limit && std::chrono::steady_clock::now() >= end)
      co_return false;
    pause.expires_after(20ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

// SIGKILL to the whole group, then the harness's exit, then the collection.
asio::awaitable<void> kill_group(HarnessGroup& group) {
  group.signal(SIGKILL);
  co_await poll_until([&] { return group.leader_exited(); }, std::nullopt);
  group.collect();
}

// Waits for the page: the exit check first, then one GET, then the pause.
asio::awaitable<Result<Unit, SidecarError>> wait_until_ready(const HarnessGroup& group,
                                                             std::uint16_t port,
                                                             const SidecarTimings& timings) {
  auto exec = co_await asio::this_coro::executor;
  http::ClientOptions options;
  options.total_timeout = timings.probe_timeout;
  auto client = http::Client::create(exec, options);
  if (!client)
    co_return Err(SidecarError::spawn(client.error()));
  http::Request probe;
  probe.method = "GET";
  probe.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const auto deadline = std::chrono::steady_clock::now() + timings.ready_deadline;
  asio::steady_timer pause(exec);
  for (;;) {
    if (group.leader_exited())
      co_return Err(SidecarError::exited());
    auto answer = co_await (*client)->fetch(probe);
    if (answer && answer->status >= 200 && answer->status <= 299)
      co_return Ok();
    if (std::chrono::steady_clock::now() >= deadline)
      co_return Err(SidecarError::not_ready());
    pause.expires_after(timings.probe_pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<void> copy_lines(asio::readable_pipe pipe, std::string target) {
  LineSplitter lines(std::move(target));
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0 && !lines.feed(std::string_view(buffer.data(), n)))
      co_return;
    if (ec) {
      if (ec == asio::error::eof)
        lines.finish();
      co_return;
    }
  }
}

asio::awaitable<Result<ReraduzProcess, SidecarError>> start_reraduz(ReraduzLaunch launch,
                                                                    SidecarTimings timings) {
  const auto started = std::chrono::steady_clock::now();
  auto exec = co_await asio::this_coro::executor;

  if (auto prepared = prepare_workspace(launch.profile_dir, launch.local_token); !prepared)
    co_return Err(SidecarError::prepare(std::move(prepared).error()));

  const std::vector<std::string> env = harness_environment(launch);
  const std::vector<std::string> args = {
      launch.entry_path.string(), "--profile", "ingrove", "--host", "127.0.0.1", "--port",
      std::to_string(launch.port)};
  const fs::path program = resolve_program(launch.runtime_path, env);

  auto spawn_failed = [&](int err) {
    std::string detail = os_error_text(err) + " (node: " + path_to_text(launch.runtime_path) +
                         ", entry: " + path_to_text(launch.entry_path) +
                         ", cwd: " + path_to_text(launch.working_dir) + ")";
    append_log("sidecar", "spawn failed: " + detail);
    return SidecarError::spawn(std::move(detail));
  };

  const auto spawn = [&] { return spawn_harness(program, args, env, launch.working_dir); };
  auto spawned = co_await run_blocking(launch.blocking_executor, spawn);
  if (!spawned)
    co_return Err(spawn_failed(spawned.error()));
  Spawned& s = spawned.value();
  const pid_t pid = s.group.leader();

  auto impl =
      std::make_unique<ReraduzProcess::Impl>(ReraduzProcess::Impl{std::move(s.group), launch.port});
  append_log("sidecar",
             "spawned pid " + std::to_string(pid) + " on port " + std::to_string(launch.port));

  asio::readable_pipe stdout_pipe(exec, s.out_read.release());
  asio::readable_pipe stderr_pipe(exec, s.err_read.release());
  asio::co_spawn(exec, copy_lines(std::move(stdout_pipe), "reraduz"), asio::detached);
  asio::co_spawn(exec, copy_lines(std::move(stderr_pipe), "reraduz/err"), asio::detached);

  auto ready = co_await wait_until_ready(impl->group, launch.port, timings);
  if (ready) {
    append_log("sidecar", "ready after " + std::to_string(millis_since(started)) + " ms");
    co_return ReraduzProcess(std::move(impl));
  }
  append_log("sidecar", "failed after " + std::to_string(millis_since(started)) +
                            " ms: " + ready.error().sentence());
  co_await kill_group(impl->group);
  co_return Err(std::move(ready).error());
}

asio::awaitable<void> stop_reraduz(ReraduzProcess process, SidecarTimings timings) {
  HarnessGroup& group = process.impl().group;
  if (!group.collected()) {
    // The whole group is asked to leave and given the grace to do so; whatever is still
    // there after it is killed.
    group.signal(SIGTERM);
    co_await poll_until([&] { return group.gone(); }, timings.stop_grace);
    co_await kill_group(group);
  }
  append_log("sidecar", "reraduz stopped");
}

}  // namespace reraduz
