// Two processes changing the same project list at once, each through the production
// load-change-save sequence: every save succeeds and nothing either of them added is lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "registry/registry.hpp"
#include "support/files.hpp"

namespace reraduz {
namespace {

namespace fs = std::filesystem;

pid_t start_loop(const fs::path& file, const char* tag, int cycles) {
  const std::string count = std::to_string(cycles);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(RERADUZ_SAVE_LOOP, RERADUZ_SAVE_LOOP, file.c_str(), tag, count.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

TEST(RegistryTwoProcesses, SimultaneousSaveLoopsLoseNothing) {
  const fs::path dir =
      fs::temp_directory_path() / ("reraduz-two-process-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "projects.json";
  constexpr int kCycles = 50;

  const pid_t a = start_loop(file, "a", kCycles);
  const pid_t b = start_loop(file, "b", kCycles);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a save failed or a record was lost (see the loop's line above), status " << status;
  }

  auto final_list = parse_registry(test_files::read_file(file));
  ASSERT_TRUE(final_list.ok()) << final_list.error();
  EXPECT_EQ(final_list->projects.size(), 2u * kCycles);
  for (const char* tag : {"a", "b"}) {
    for (int i = 0; i < kCycles; ++i) {
      const std::string id = std::string(tag) + "-kept-" + std::to_string(i);
      EXPECT_TRUE(find_by_id(*final_list, id)) << id;
    }
  }
  // No unreadable file was moved aside and no temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "projects.json" || name == "projects.json.lock") << name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace reraduz
