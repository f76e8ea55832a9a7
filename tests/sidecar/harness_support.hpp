#pragma once
// Helpers for tests that start harness processes: the log's lines, the children of
// this process (none may be left when a test ends) and the fake harness scripts.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace reraduz::testing_support {

using test_files::read_file;
using test_files::write_file;

// The log's entries as (target, message), the time stamps left out.
inline std::vector<std::pair<std::string, std::string>> log_entries(
    const std::filesystem::path& log) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream in(read_file(log));
  std::string line;
  while (std::getline(in, line)) {
    const auto open = line.find(" [");
    const auto close = line.find("] ", open);
    if (open == std::string::npos || close == std::string::npos)
      continue;
    entries.emplace_back(line.substr(open + 2, close - open - 2), line.substr(close + 2));
  }
  return entries;
}

// The messages logged under `target`, in order.
inline std::vector<std::string> log_messages(const std::filesystem::path& log,
                                             const std::string& target) {
  std::vector<std::string> out;
  for (auto& [t, m] : log_entries(log))
    if (t == target)
      out.push_back(m);
  return out;
}

// Processes whose parent is `parent` (zombies included: an uncollected child is a leak).
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc)
    return children;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string stat = read_file("/proc/" + name + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent)
      children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return children;
}

// This process's children.
inline std::vector<pid_t> child_pids() {
  return children_of(::getpid());
}

// True while `pid` names a process that has not died (a zombie counts as dead).
inline bool process_alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size())
    return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// Polls `done` for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline std::filesystem::path fakes_dir() {
  return RERADUZ_FAKES_DIR;
}
inline std::filesystem::path fake_harness() {
  return fakes_dir() / "fake_harness.js";
}
inline std::filesystem::path node_runtime() {
  return "/usr/bin/node";
}

}  // namespace reraduz::testing_support
