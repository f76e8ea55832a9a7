// The harness's process group: the guard that ends it when the launcher dies, the
// signals to the whole group, and the collection of the harness and the guard.
#include "sidecar/group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace reraduz {

namespace {

// The guard's program: the system shell with a script of builtins only, so the guard is
// not a copy of the launcher (no API key in its memory, no pages kept alive as ours
// change). It waits for end of file on its standard input, the lifeline, and then
// kills the group given as $1.
constexpr const char* kGuardShell = "/bin/sh";
constexpr const char* kGuardScript = "while read -r _; do :; done; kill -s KILL -- \"-$1\"";

// The guard's child side, in the child of a fork from a multi-threaded process: only
// async-signal-safe calls. Signals it ignores stay ignored in the shell. On a failed
// exec the errno goes back through `report` (close-on-exec, so nothing arrives when
// the exec works).
[[noreturn]] void exec_guard(int lifeline, int report, char* const* argv) {
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
    ::sigaction(sig, &ignore, nullptr);
  int err = 0;
  if (::dup2(lifeline, STDIN_FILENO) < 0) {
    err = errno;
  } else {
    ::close_range(1, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    char* const no_env[] = {nullptr};
    ::execve(kGuardShell, argv, no_env);
    err = errno;
  }
  write_all(report, std::string_view(reinterpret_cast<const char*>(&err), sizeof err));
  ::_exit(127);
}

// Moves a descriptor above the standard three (a launcher started with one of them
// closed gets it from pipe()), so the child's dup2 onto 0 cannot overwrite it.
UniqueFd above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO)
    return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

void collect_child(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reads "/proc/<pid>/stat" into `buf`; the length, or 0.
size_t read_stat(const char* pid, char* buf, size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd)
    return 0;
  const ssize_t n = ::read(fd.get(), buf, size - 1);
  if (n <= 0)
    return 0;
  buf[n] = '\0';
  return static_cast<size_t>(n);
}

// The fields of "/proc/<pid>/stat" we use. The name may hold anything, so the fields are
// read from its last ')'.
struct ProcStat {
  char state = 0;
  long ppid = 0;
  long pgrp = 0;
  unsigned long long start = 0;  // clock ticks after boot: tells a reused pid apart
};

bool parse_stat(const char* stat, ProcStat& out) {
  const char* rest = std::strrchr(stat, ')');
  return rest && std::sscanf(rest + 1,
                             " %c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d "
                             "%*d %*d %*d %llu",
                             &out.state, &out.ppid, &out.pgrp, &out.start) == 4;
}

// The live descendants of `leader` that have left its group (a tool that made a session or
// group of its own), with their start times. Read while the chain of parents still holds:
// once the harness is gone they belong to whoever adopts them.
std::vector<Stray> strays_of(pid_t leader) {
  std::vector<std::pair<pid_t, ProcStat>> all;
  if (DIR* proc = ::opendir("/proc")) {
    char stat[1024];
    ProcStat ps;
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9' &&
          read_stat(e->d_name, stat, sizeof stat) != 0 && parse_stat(stat, ps) && ps.state != 'Z' &&
          ps.state != 'X') {
        all.emplace_back(static_cast<pid_t>(std::atol(e->d_name)), ps);
      }
    }
    ::closedir(proc);
  }
  std::vector<pid_t> family{leader};
  std::vector<Stray> strays;
  for (std::size_t i = 0; i < family.size(); ++i) {
    for (const auto& [pid, ps] : all) {
      if (ps.ppid == family[i]) {
        family.push_back(pid);
        if (ps.pgrp != leader)
          strays.push_back(Stray{pid, ps.start});
      }
    }
  }
  return strays;
}

// Signals a stray if the pid still names the process we saw.
void signal_stray(const Stray& stray, int sig) {
  char pid[24], stat[1024];
  std::snprintf(pid, sizeof pid, "%d", static_cast<int>(stray.pid));
  ProcStat ps;
  if (read_stat(pid, stat, sizeof stat) != 0 && parse_stat(stat, ps) && ps.start == stray.start)
    ::kill(stray.pid, sig);
}

// True while a live process other than the leader belongs to the group. Linux reads
// /proc; where it cannot be read the group counts as gone, and the kill that always
// ends a stop takes what is left.
bool others_alive(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (!proc)
    return false;
  bool found = false;
  char stat[1024];
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9')
      continue;
    if (std::atol(e->d_name) == group || read_stat(e->d_name, stat, sizeof stat) == 0)
      continue;
    // "pid (comm) state ppid pgrp ...": the name may hold anything, so from its last ')'.
    const char* rest = std::strrchr(stat, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!rest || std::sscanf(rest + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
      continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

Result<HarnessGroup, int> HarnessGroup::guard(pid_t leader) {
  auto fail = [leader](int err) {
    ::kill(-leader, SIGKILL);
    collect_child(leader);
    return err;
  };
  // Everything the child needs is made before the fork.
  const std::string group = std::to_string(leader);
  const char* argv[] = {"reraduz-guard", "-c",          kGuardScript,
                        "reraduz-guard", group.c_str(), nullptr};
  auto lifeline = cloexec_pipe();
  if (!lifeline)
    return Err(fail(lifeline.error()));
  auto report = cloexec_pipe();
  if (!report)
    return Err(fail(report.error()));
  UniqueFd lifeline_read = above_stdio(std::move(lifeline->read));
  UniqueFd report_write = above_stdio(std::move(report->write));
  const pid_t guard = !lifeline_read || !report_write ? -1 : ::fork();
  if (guard == 0)
    exec_guard(lifeline_read.get(), report_write.get(), const_cast<char* const*>(argv));
  int err = errno;
  lifeline_read.close();
  report_write.close();
  if (guard > 0) {
    int child_error = 0;
    ssize_t count;
    while ((count = ::read(report->read.get(), &child_error, sizeof child_error)) < 0 &&
           errno == EINTR) {
    }
    if (count == 0)
      return HarnessGroup(leader, guard, std::move(lifeline->write));
    err = count > 0 ? child_error : errno;
    collect_child(guard);
  }
  report->read.close();
  lifeline->write.close();
  return Err(fail(err));
}

HarnessGroup::HarnessGroup(HarnessGroup&& other) noexcept
    : leader_(other.leader_),
      guard_(other.guard_),
      strays_(std::move(other.strays_)),
      lifeline_(std::move(other.lifeline_)),
      collected_(other.collected_) {
  other.collected_ = true;
}

HarnessGroup::~HarnessGroup() {
  collect();
}

bool HarnessGroup::leader_exited() const {
  if (collected_)
    return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == leader_;
}

bool HarnessGroup::gone() const {
  return leader_exited() && (collected_ || !others_alive(leader_));
}

void HarnessGroup::signal(int sig) {
  if (collected_)
    return;
  note_strays();
  ::kill(-leader_, sig);
  for (const Stray& stray : strays_)
    signal_stray(stray, sig);
}

void HarnessGroup::note_strays() {
  if (leader_exited())
    return;  // its children have been handed on; the ones seen before are kept
  for (const Stray& stray : strays_of(leader_)) {
    if (std::find_if(strays_.begin(), strays_.end(),
                     [&](const Stray& s) { return s.pid == stray.pid; }) == strays_.end())
      strays_.push_back(stray);
  }
}

void HarnessGroup::collect() {
  if (collected_)
    return;
  signal(SIGKILL);
  // The guard's watch is over; killed rather than told, it cannot linger stopped.
  ::kill(guard_, SIGKILL);
  collect_child(guard_);
  lifeline_.close();
  collect_child(leader_);
  collected_ = true;
}

}  // namespace reraduz
