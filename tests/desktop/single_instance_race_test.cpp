// Launches at the same instant: several processes go through the guard together, with
// and without a socket file left by a copy that crashed, and exactly one of them must
// become the running copy while every other one reaches it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/single_instance.hpp"

namespace reraduz::desktop {
namespace {

namespace fs = std::filesystem;

constexpr int kCopies = 4;
constexpr int kTrials = 500;

// One launch in a child process, as the program does it right after starting (one
// thread): waits on `go` so that every copy starts at once, reports 'F' (first), 'N'
// (reached the running copy) or 'E', and the first one serves the others until `stop`
// is closed.
[[noreturn]] void launch(const fs::path& socket, int go, int report, int stop) {
  char c;
  (void)!::read(go, &c, 1);
  int status = 0;
  {
    SingleInstanceGuard guard;
    auto r = guard.acquire(socket);
    const char out = !r ? 'E' : *r == SingleInstanceGuard::Outcome::First ? 'F' : 'N';
    (void)!::write(report, &out, 1);
    if (out == 'F') {
      pollfd p[2] = {{guard.listen_fd(), POLLIN, 0}, {stop, POLLIN, 0}};
      while (::poll(p, 2, 30000) > 0 && p[1].revents == 0)
        guard.accept_pending(nullptr);
    }
    status = out == 'E' ? 1 : 0;
  }
  ::_exit(status);
}

// What a copy killed with SIGKILL leaves: a socket file nobody listens on.
void leave_stale_socket(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// The reports of one trial, e.g. "FNNN" in the order they came.
std::string race(const fs::path& socket) {
  int go[2], report[2], stop[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0 || ::pipe(stop) != 0)
    return "pipe failed";
  std::vector<pid_t> pids;
  for (int i = 0; i < kCopies; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(report[0]);
      ::close(stop[1]);
      launch(socket, go[0], report[1], stop[0]);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(report[1]);
  ::close(stop[0]);
  ::close(go[1]);  // every copy starts now
  std::string reports;
  char c;
  while (reports.size() < kCopies && ::read(report[0], &c, 1) == 1)
    reports += c;
  ::close(stop[1]);
  ::close(report[0]);
  for (pid_t pid : pids)
    ::waitpid(pid, nullptr, 0);
  return reports;
}

class SimultaneousLaunches : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rrz-race-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(SimultaneousLaunches, ExactlyOneCopyRuns) {
  const bool stale = GetParam();
  const fs::path socket = dir_ / "io_ingrove_reraduz_si.sock";
  int failed = 0;
  std::string first_failure;
  for (int trial = 0; trial < kTrials; ++trial) {
    if (stale)
      ASSERT_NO_FATAL_FAILURE(leave_stale_socket(socket));
    const std::string reports = race(socket);
    const bool one_first = std::count(reports.begin(), reports.end(), 'F') == 1 &&
                           std::count(reports.begin(), reports.end(), 'N') == kCopies - 1;
    if (!one_first && failed++ == 0)
      first_failure = "trial " + std::to_string(trial) + ": " + reports;
  }
  EXPECT_EQ(failed, 0) << "trials without exactly one running copy (F = became the running "
                          "copy, N = reached it, E = error); first: "
                       << first_failure;
}

INSTANTIATE_TEST_SUITE_P(Guard, SimultaneousLaunches, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StaleSocket" : "NoSocket"; });

}  // namespace
}  // namespace reraduz::desktop
