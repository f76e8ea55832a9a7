#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "crash_documents.hpp"
#include "support/files.hpp"

namespace reraduz {
namespace {

using test_files::read_file;

// Kills a writer process in the middle of saves, again and again; after each kill
// projects.json must be exactly one of the two documents.
TEST(RegistryCrashSafety, KilledWriterLeavesOldOrNewDocument) {
  auto dir =
      std::filesystem::temp_directory_path() / ("reraduz-crash-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "projects.json";
  const std::string docs[2] = {*render_registry(testing::crash_document(0)),
                               *render_registry(testing::crash_document(1))};

  // Delays up to a few saves' length, so kills land before, during and after the
  // second document's first save and in later ones.
  ASSERT_TRUE(save_registry(testing::crash_document(0), dir / "probe.json").ok());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(save_registry(testing::crash_document(1), dir / "probe.json").ok());
  const auto save_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<long> delay_us(0, 4 * save_us + 1000);
  int seen[2] = {0, 0};
  for (int round = 0; round < 50; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(ready[1], STDOUT_FILENO);
      ::close(ready[0]);
      ::close(ready[1]);
      ::execl(RERADUZ_CRASH_WRITER, RERADUZ_CRASH_WRITER, file.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    char buf[8];
    // Wait for the first complete save, then let it run into the middle of later ones.
    ASSERT_GT(::read(ready[0], buf, sizeof buf), 0) << "the writer did not start";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    const std::string now = read_file(file);
    const bool is_a = now == docs[0], is_b = now == docs[1];
    ASSERT_TRUE(is_a || is_b) << "round " << round << ": " << now.size() << " bytes";
    ++seen[is_a ? 0 : 1];
    EXPECT_EQ(load_registry(file), testing::crash_document(is_a ? 0 : 1));
  }
  // Both documents turned up, so the kills landed at different points of the loop.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  std::printf("one save: %ld us; old/new document after the kills: %d/%d\n", save_us, seen[0],
              seen[1]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace reraduz
