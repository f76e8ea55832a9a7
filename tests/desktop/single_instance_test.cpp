// The single-instance guard in one process: its files and where they go, a second copy
// reaching the first, what a crash leaves, and every way it refuses to be fooled (a
// folder that is not private, a peer that never answers, a peer of another user).
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace reraduz::desktop {
namespace {

namespace fs = std::filesystem;
using Kind = GuardError::Kind;
using Outcome = SingleInstanceGuard::Outcome;
constexpr uid_t kNobody = 65534;

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  return addr;
}

// A socket bound at `path`; listening when asked.
int bound_socket(const fs::path& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return -1;
  if (listening && ::listen(fd, 8) != 0)
    return -1;
  return fd;
}

// The lock as a running copy holds it (a lock of its own open file).
int hold_lock(const fs::path& socket) {
  int fd = ::open(single_instance_lock_path(socket).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return -1;
  return fd;
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rrz-si-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "io_ingrove_reraduz_si.sock";
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  fs::path path_;
};

TEST(SocketName, FromTheApplicationIdentifier) {
  EXPECT_EQ(single_instance_socket_name("io.ingrove.reraduz"), "io_ingrove_reraduz_si.sock");
  EXPECT_EQ(single_instance_socket_name("io.in-grove.dev-x.reraduz"),
            "io_in_grove_dev_x_reraduz_si.sock");
  EXPECT_EQ(single_instance_socket_path("io.ingrove.reraduz", std::string("/run/user/1000"), 1000),
            fs::path("/run/user/1000/io_ingrove_reraduz_si.sock"));
  // Without a runtime folder: a folder of the user's own under /tmp, never /tmp itself.
  EXPECT_EQ(single_instance_socket_path("io.ingrove.reraduz", std::nullopt, 1000),
            fs::path("/tmp/io_ingrove_reraduz-1000/io_ingrove_reraduz_si.sock"));
  EXPECT_EQ(single_instance_socket_path("io.ingrove.reraduz", std::string(), 1001),
            fs::path("/tmp/io_ingrove_reraduz-1001/io_ingrove_reraduz_si.sock"));
  EXPECT_EQ(single_instance_lock_path("/run/user/1000/io_ingrove_reraduz_si.sock"),
            fs::path("/run/user/1000/io_ingrove_reraduz_si.lock"));
}

TEST(TmpFolder, IsMadePrivateToTheUser) {
  const std::string app = "io.rrz-test-" + std::to_string(::getpid()) + ".reraduz";
  const fs::path socket = single_instance_socket_path(app, std::nullopt, ::geteuid());
  {
    SingleInstanceGuard guard;
    ASSERT_EQ(guard.acquire(socket).value(), Outcome::First);
    struct stat st {};
    ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  fs::remove_all(socket.parent_path());
}

TEST_F(GuardTest, SecondCopyAsksTheFirstAndTheFirstCleansUp) {
  SingleInstanceGuard first;
  ASSERT_EQ(first.acquire(path_).value(), Outcome::First);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the user may connect";

  // The second copy waits for the first to answer; serve it from here.
  auto second = std::async(std::launch::async, [&] {
    SingleInstanceGuard g;
    auto r = g.acquire(path_);
    return r ? static_cast<int>(*r) : -1;
  });
  std::atomic<int> shown = 0;
  pollfd p{first.listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(first.accept_pending([&] { ++shown; }), 1);
  EXPECT_EQ(second.get(), static_cast<int>(Outcome::OtherNotified));
  EXPECT_EQ(shown, 1);

  first.release();
  EXPECT_FALSE(fs::exists(path_));
  // The lock is free again: the next launch is the running copy.
  SingleInstanceGuard next;
  EXPECT_EQ(next.acquire(path_).value(), Outcome::First);
}

TEST_F(GuardTest, WhatACrashLeavesDoesNotStopTheNextLaunch) {
  // A stale socket file alone, and a copy killed while running (its socket file stays,
  // the kernel drops its lock).
  const int stale = bound_socket(path_, false);
  ASSERT_GE(stale, 0);
  ::close(stale);
  {
    SingleInstanceGuard guard;
    ASSERT_EQ(guard.acquire(path_).value(), Outcome::First);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    SingleInstanceGuard guard;
    if (guard.acquire(path_))
      ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not become the running copy";
  ASSERT_TRUE(fs::exists(path_));
  SingleInstanceGuard guard;
  ASSERT_EQ(guard.acquire(path_).value(), Outcome::First);
  EXPECT_GE(guard.listen_fd(), 0);
}

TEST_F(GuardTest, ReleaseLeavesASocketItDidNotMake) {
  SingleInstanceGuard guard;
  ASSERT_EQ(guard.acquire(path_).value(), Outcome::First);
  // Someone removed ours and put another file under the same name.
  fs::remove(path_);
  { std::ofstream(path_) << "later"; }
  guard.release();
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(GuardTest, RefusesFilesItCannotTrust) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& dir)> arrange;  // the socket path to use
    const char* says;
  };
  const Case cases[] = {
      {"folder open to others",
       [](const fs::path& d) {
         fs::create_directory(d / "open");
         ::chmod((d / "open").c_str(), 0755);
         return d / "open" / "x_si.sock";
       },
       "is open to other users (mode 0755)"},
      {"folder of another user",
       [](const fs::path& d) {
         fs::create_directory(d / "theirs");
         ::chmod((d / "theirs").c_str(), 0700);
         if (::chown((d / "theirs").c_str(), kNobody, kNobody) != 0)
           return fs::path();
         return d / "theirs" / "x_si.sock";
       },
       "belongs to another user (uid 65534)"},
      {"folder is a link to a private folder",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         ::chmod((d / "real").c_str(), 0700);
         fs::create_directory_symlink(d / "real", d / "link");
         return d / "link" / "x_si.sock";
       },
       "cannot be used"},
      {"parent folder missing",
       [](const fs::path& d) { return d / "missing" / "deeper" / "x_si.sock"; }, "cannot be made"},
      {"lock file is a folder",
       [](const fs::path& d) {
         fs::create_directory(d / "x_si.lock");
         return d / "x_si.sock";
       },
       "The lock file"},
      {"lock file is a link",
       [](const fs::path& d) {
         fs::create_symlink(d / "elsewhere", d / "y_si.lock");
         return d / "y_si.sock";
       },
       "The lock file"},
      {"path too long for a socket", [](const fs::path& d) { return d / std::string(200, 'x'); },
       "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path socket = c.arrange(dir_);
    if (socket.empty()) {
      std::printf("not checked without root: %s\n", c.what);
      continue;
    }
    SingleInstanceGuard guard;
    auto r = guard.acquire(socket);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Unusable);
    EXPECT_NE(r.error().detail.find(c.says), std::string::npos) << r.error().detail;
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_EQ(guard.listen_fd(), -1);
  }
}

TEST_F(GuardTest, ACopyThatDoesNotAnswerIsReportedNotTakenForAnAnswer) {
  // It holds the lock and either accepts connections but never answers, or never listens.
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listens, never answers" : "never listens");
    fs::remove(path_);
    const int lock = hold_lock(path_);
    ASSERT_GE(lock, 0);
    const int silent = listening ? bound_socket(path_, true) : -1;
    const auto start = std::chrono::steady_clock::now();
    SingleInstanceGuard guard;
    auto r = guard.acquire(path_);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::NoAnswer);
    EXPECT_NE(r.error().detail.find(listening ? "did not answer" : "is not listening"),
              std::string::npos)
        << r.error().detail;
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(fs::exists(path_) == listening) << "the holder's socket is not for us to remove";
    if (silent >= 0)
      ::close(silent);
    ::close(lock);
  }
}

TEST_F(GuardTest, ACopyThatEndsWhileAskedLeavesTheNextLaunchRunning) {
  // The running copy is quitting: it takes the connection, closes it unanswered and gives
  // up the lock. The launch then takes over instead of reporting a copy that is gone.
  int lock = hold_lock(path_);
  int listening = bound_socket(path_, true);
  ASSERT_GE(lock, 0);
  ASSERT_GE(listening, 0);
  std::thread ending([&] {
    const int c = ::accept(listening, nullptr, nullptr);
    ::unlink(path_.c_str());
    ::close(listening);
    ::close(lock);
    ::close(c);
  });
  SingleInstanceGuard guard;
  auto r = guard.acquire(path_);
  ending.join();
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(*r, Outcome::First);
}

// A peer of another user, on either side. Needs root to run as someone else.
TEST_F(GuardTest, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a peer as another user";
  {
    // Their program holds the lock and answers on the socket (it listens as uid 65534,
    // which is what the kernel reports as its user).
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int lock = hold_lock(path_);
      const int fd = bound_socket(path_, false);
      if (lock < 0 || fd < 0 || ::setresuid(kNobody, kNobody, kNobody) != 0 || ::listen(fd, 8) != 0)
        ::_exit(1);
      (void)!::write(ready[1], "r", 1);
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        (void)!::write(c, "ok\n", 3);
        ::close(c);
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    SingleInstanceGuard guard;
    auto r = guard.acquire(path_);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Stranger);
    EXPECT_NE(r.error().detail.find("another user (uid 65534)"), std::string::npos);
  }
  fs::remove(path_);
  {
    // Their launch reaches our running copy (folder and socket opened up for the test):
    // it is neither served nor answered.
    SingleInstanceGuard first;
    ASSERT_EQ(first.acquire(path_).value(), Outcome::First);
    ::chmod(dir_.c_str(), 0711);
    ::chmod(path_.c_str(), 0777);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(2);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr = address_of(path_);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        ::_exit(3);
      (void)!::send(fd, "show\n", 5, MSG_NOSIGNAL);
      char buf[8];
      ::_exit(::read(fd, buf, sizeof buf) > 0 ? 4 : 0);
    }
    pollfd p{first.listen_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    int shown = 0;
    EXPECT_EQ(first.accept_pending([&] { ++shown; }), 0);
    EXPECT_EQ(shown, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setresuid, 3: connect, 4: it was answered";
  }
}

}  // namespace
}  // namespace reraduz::desktop
