// A writer process killed while it saves projects.json: the file is always one whole
// document, the one before the save or the one saved, never a mix of both or nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crash_documents.hpp"
#include "support/files.hpp"

namespace reraduz {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;

class RegistryCrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // A case that failed half-way leaves its writer running.
    if (writer > 0) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // Starts the writer on `file`, saving forever or `saves` times; returns its pid, and in
  // `ready` the pipe on which it says it has finished its first save.
  // `file_size_limit` caps the size of any file the writer writes (RLIMIT_FSIZE).
  pid_t start_writer(const char* saves, int& ready, std::size_t file_size_limit = 0) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (file_size_limit > 0) {
        const rlimit limit{file_size_limit, file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(RERADUZ_CRASH_WRITER, RERADUZ_CRASH_WRITER, file.c_str(), saves, nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    ready = fds[0];
    writer = pid;
    return pid;
  }

  static void wait_ready(int ready) {
    char buf[8];
    ASSERT_GT(::read(ready, buf, sizeof buf), 0) << "the writer did not start";
    ::close(ready);
  }

  void kill_writer(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    writer = -1;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
  }

  // The temporary files of saves in the folder.
  std::vector<fs::path> temporaries() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("projects.json.tmp"))
        found.push_back(entry.path());
    }
    return found;
  }

  pid_t writer = -1;  // the writer not yet killed and collected
  const fs::path dir = fs::temp_directory_path() / ("reraduz-crash-" + std::to_string(::getpid()));
  const fs::path file = dir / "projects.json";
  const std::string docs[2] = {*render_registry(testing::crash_document(0)),
                               *render_registry(testing::crash_document(1))};
};

// Kills the writer at random points of its saves, again and again; after each kill
// projects.json must be exactly one of the two documents.
TEST_F(RegistryCrashSafety, KilledWriterLeavesOldOrNewDocument) {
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
    int ready = -1;
    const pid_t pid = start_writer(nullptr, ready);
    ASSERT_GE(pid, 0);
    // Wait for the first complete save, then let it run into the middle of later ones.
    ASSERT_NO_FATAL_FAILURE(wait_ready(ready));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_NO_FATAL_FAILURE(kill_writer(pid));

    const std::string now = read_file(file);
    const bool is_a = now == docs[0], is_b = now == docs[1];
    ASSERT_TRUE(is_a || is_b) << "round " << round << ": " << now.size() << " bytes";
    ++seen[is_a ? 0 : 1];
    EXPECT_EQ(load_registry(file), testing::crash_document(is_a ? 0 : 1));
  }
  // Where the kills landed is up to the machine's timing; the two tests below force each
  // outcome.
  std::printf("one save: %ld us; old/new document after the kills: %d/%d\n", save_us, seen[0],
              seen[1]);
}

// The writer dies in the middle of writing the new document: the kernel ends it
// (SIGXFSZ) when its write goes past a file size limit set below the document's size.
TEST_F(RegistryCrashSafety, KilledWhileWritingLeavesTheOldDocument) {
  ASSERT_TRUE(save_registry(testing::crash_document(1), file).ok());
  const std::size_t limit = docs[0].size() / 2;

  int ready = -1;
  const pid_t pid = start_writer("1", ready, limit);
  ASSERT_GE(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  writer = -1;
  ::close(ready);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
      << "the writer was not stopped by its write: " << status;

  // What it had written is in a temporary file of its own, the start of the new document.
  const std::vector<fs::path> left = temporaries();
  ASSERT_EQ(left.size(), 1u);
  const std::string partial = read_file(left[0]);
  EXPECT_EQ(partial.size(), limit);
  EXPECT_EQ(partial, docs[0].substr(0, partial.size())) << "not the new document being written";

  EXPECT_EQ(read_file(file), docs[1]);
  EXPECT_EQ(load_registry(file), testing::crash_document(1));
}

TEST_F(RegistryCrashSafety, KilledAfterASaveLeavesTheNewDocument) {
  ASSERT_TRUE(save_registry(testing::crash_document(1), file).ok());
  int ready = -1;
  const pid_t pid = start_writer("1", ready);
  ASSERT_GE(pid, 0);
  ASSERT_NO_FATAL_FAILURE(wait_ready(ready));
  ASSERT_NO_FATAL_FAILURE(kill_writer(pid));

  EXPECT_EQ(read_file(file), docs[0]);
  EXPECT_EQ(load_registry(file), testing::crash_document(0));
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
}  // namespace reraduz
