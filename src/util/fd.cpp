// The descriptor owner and the whole-buffer write (see fd.hpp).
#include "util/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace reraduz {

// Closes only a held descriptor. A moved-from or released object holds -1 and closes nothing.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0)
    ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Self-assignment is skipped: closing first would close the very descriptor it is about to take
  // back.
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::close() {
  if (fd_ < 0)
    return 0;
  // Releasing before the close leaves the object at -1 even when close fails, so the destructor
  // never closes that number a second time.
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

Result<Pipe, int> cloexec_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return Err(errno);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace reraduz
