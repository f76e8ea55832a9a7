#include "desktop/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

namespace reraduz::desktop {
namespace {

namespace fs = std::filesystem;

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rrz-si-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "io_ingrove_reraduz_si.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path path_;
};

TEST(SocketName, FromTheApplicationIdentifier) {
  EXPECT_EQ(single_instance_socket_name("io.ingrove.reraduz"), "io_ingrove_reraduz_si.sock");
  EXPECT_EQ(single_instance_socket_name("io.in-grove.dev-x.reraduz"),
            "io_in_grove_dev_x_reraduz_si.sock");
  EXPECT_EQ(single_instance_socket_path("io.ingrove.reraduz", std::string("/run/user/1000")),
            fs::path("/run/user/1000/io_ingrove_reraduz_si.sock"));
  EXPECT_EQ(single_instance_socket_path("io.ingrove.reraduz", std::nullopt),
            fs::path("/tmp/io_ingrove_reraduz_si.sock"));
  EXPECT_EQ(single_instance_socket_path("io.ingrove.reraduz", std::string()),
            fs::path("/tmp/io_ingrove_reraduz_si.sock"));
}

TEST_F(GuardTest, SecondCopyAsksTheFirstAndTheFirstCleansUp) {
  SingleInstanceGuard first;
  ASSERT_EQ(first.acquire(path_).value(), SingleInstanceGuard::Outcome::First);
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
  EXPECT_EQ(second.get(), static_cast<int>(SingleInstanceGuard::Outcome::OtherNotified));
  EXPECT_EQ(shown, 1);

  first.release();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(GuardTest, StaleSocketFromACrashIsReplaced) {
  // What a copy killed with SIGKILL leaves: a socket file nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path_));

  SingleInstanceGuard guard;
  ASSERT_EQ(guard.acquire(path_).value(), SingleInstanceGuard::Outcome::First);
  EXPECT_GE(guard.listen_fd(), 0);
}

TEST_F(GuardTest, ReleaseLeavesASocketItDidNotMake) {
  SingleInstanceGuard guard;
  ASSERT_EQ(guard.acquire(path_).value(), SingleInstanceGuard::Outcome::First);
  // Someone removed ours and a later copy made its own file under the same name.
  fs::remove(path_);
  { std::ofstream(path_) << "later"; }
  guard.release();
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(GuardTest, UnusableDirectoryIsAnError) {
  SingleInstanceGuard guard;
  auto r = guard.acquire(dir_ / "missing" / "x.sock");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
  auto long_path = guard.acquire(dir_ / std::string(200, 'x'));
  ASSERT_FALSE(long_path);
}

}  // namespace
}  // namespace reraduz::desktop
