/*
 * Tests for the log module: the time stamp that format_log_line writes, that append_log keeps each
 * line whole when many threads write at once, and that it recreates a log file deleted under it.
 * set_log_file_path sets where every later append_log writes, so each file test first points it at
 * a directory of its own from fresh_dir.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "lib/log.hpp"
#include "support/files.hpp"

namespace reraduz {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

using test_files::read_file;

// The process id in the name keeps test runs from sharing a directory, and any leftovers from an
// earlier run are removed first; for pid 1234 and "threads" the directory is
// reraduz-log-1234threads.
fs::path fresh_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / ("reraduz-log-" + std::to_string(::getpid()) + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(LogLine, TimeStampFormat) {
  struct Case {
    int64_t ms_since_epoch;
    std::string line;
  };
  // Milliseconds go after the dot, padded to three digits (5 ms gives "0.005"), and any time
  // before the epoch is written as "0.000".
  const Case cases[] = {
      {1700000000042, "1700000000.042 [app] hello\n"},
      {1700000000000, "1700000000.000 [app] hello\n"},
      {1700000000999, "1700000000.999 [app] hello\n"},
      {5, "0.005 [app] hello\n"},
      {0, "0.000 [app] hello\n"},
      {-1, "0.000 [app] hello\n"},                          // before the epoch
      {-86400LL * 365 * 1000 - 42, "0.000 [app] hello\n"},  // a clock in 1969
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        format_log_line(system_clock::time_point(milliseconds(c.ms_since_epoch)), "app", "hello"),
        c.line);
  }
  // Target and message are written unchanged.
  EXPECT_EQ(format_log_line(system_clock::time_point(milliseconds(1042)), "reraduz/err",
                            "a [b] \xC3\xA9"),
            "1.042 [reraduz/err] a [b] \xC3\xA9\n");
}

TEST(LogFile, LinesFromManyThreadsNeverInterleave) {
  const fs::path dir = fresh_dir("threads");
  const fs::path file = dir / "reraduz.log";
  set_log_file_path(file);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long lines, so that a write split between threads would show.
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        append_log("t" + std::to_string(t), body);
    });
  }
  for (auto& th : threads)
    th.join();
  std::istringstream lines(read_file(file));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    auto open = line.find(" [t");
    ASSERT_NE(open, std::string::npos) << line.substr(0, 80);
    // The thread index is read as one digit, which holds only while kThreads stays at ten or
    // fewer.
    const int t = line[open + 3] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // The whole rest of the line must match, so bytes from another thread inside it would fail
    // here.
    EXPECT_EQ(line.substr(open),
              " [t" + std::to_string(t) + "] " + std::string(3000, static_cast<char>('a' + t)));
  }
  // A lost line, or one split in two by a newline, changes this count.
  EXPECT_EQ(count, kThreads * kLines);
  fs::remove_all(dir);
}

TEST(LogFile, ExternallyDeletedFileIsRecreated) {
  const fs::path dir = fresh_dir("deleted");
  const fs::path file = dir / "reraduz.log";
  set_log_file_path(file);
  EXPECT_EQ(log_file_path(), file);
  append_log("app", "first");
  ASSERT_TRUE(fs::exists(file));
  fs::remove(file);
  // This append must create the file anew, so it holds "second" but not "first".
  append_log("app", "second");
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find(" [app] second\n"), std::string::npos);
  // A log directory that went away loses lines quietly.
  fs::remove_all(dir);
  append_log("app", "lost");
  // append_log returns without throwing and does not recreate the removed directory.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace reraduz
