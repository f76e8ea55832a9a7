#pragma once
// The one owner of a POSIX file descriptor, the pipe made of two of them, and the one loop
// that writes a whole buffer to one. Failures are errno values (0 = none), so callers
// choose their own text for them.
#include <string_view>

#include "util/result.hpp"

namespace reraduz {

// Owns a descriptor (or none, -1) and closes it on every path out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; the errno of a failed close (a delayed write error), or 0.
  int close();

 private:
  int fd_ = -1;
};

// The two ends of a pipe, both closed on exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe, or the errno of the failure.
Result<Pipe, int> cloexec_pipe();

// Writes all of `data`, retrying after signals and short writes; 0, or the errno of the
// write that failed. Async-signal-safe, so a forked child may report through it.
int write_all(int fd, std::string_view data);

}  // namespace reraduz
