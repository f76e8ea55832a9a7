/*
 * Appends timestamped lines to one application log file. Each line is formatted outside the lock;
 * then, under one process-wide mutex that also guards the path, the file is opened in append mode,
 * written and closed. Lines written before a path is set are dropped.
 */
#include "lib/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "util/fd.hpp"

namespace reraduz {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::filesystem::path>& path_slot() {
  static std::optional<std::filesystem::path> p;
  return p;
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            std::string_view message) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  if (ms < 0)
    ms = 0;
  // The milliseconds are zero-padded to three digits: 5007 ms gives "5" and "7", and "7" is padded
  // to "007", so "5.007".
  std::string frac = std::to_string(ms % 1000);
  std::string line = std::to_string(ms / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
  line.reserve(line.size() + target.size() + message.size() + 5);
  line += " [";
  line += target;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void append_log(std::string_view target, std::string_view message) {
  std::string line = format_log_line(std::chrono::system_clock::now(), target, message);
  std::lock_guard lock(log_mutex());
  const auto& p = path_slot();
  if (!p)
    return;
  // Opening the file per line means a log removed while the program runs is created again on the
  // next line; the mode is reduced by the umask.
  UniqueFd fd(::open(p->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd)
    (void)write_all(fd.get(), line);  // a line that cannot be written is lost, nothing more
}

std::optional<std::filesystem::path> log_file_path() {
  std::lock_guard lock(log_mutex());
  return path_slot();
}

void set_log_file_path(const std::filesystem::path& path) {
  std::lock_guard lock(log_mutex());
  path_slot() = path;
}

}  // namespace reraduz
