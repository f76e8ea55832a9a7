#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fd.hpp"
#include "util/oserror.hpp"

namespace reraduz::desktop {
namespace {

namespace fs = std::filesystem;

constexpr char kRequest[] = "show\n";
constexpr char kAnswer[] = "ok\n";
constexpr int kAnswerWaitMs = 5000;

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() + 1 > sizeof addr.sun_path)
    return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Connects to a running copy and asks it to show its launcher. True when a copy
// accepted the connection; errno tells why not otherwise.
bool notify_running(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    fd.close();
    errno = saved;
    return false;
  }
  (void)::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
  // Wait (bounded) for the answer, so that the launcher is shown before this copy
  // ends; a copy that is busy still counts as running.
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, kAnswerWaitMs) > 0) {
    char buf[16];
    (void)::recv(fd.get(), buf, sizeof buf, 0);
  }
  return true;
}

}  // namespace

std::string single_instance_socket_name(std::string_view app_id) {
  std::string name(app_id);
  for (char& c : name) {
    if (c == '.' || c == '-')
      c = '_';
  }
  return name + "_si.sock";
}

fs::path single_instance_socket_path(std::string_view app_id,
                                     const std::optional<std::string>& runtime_dir) {
  fs::path dir = (runtime_dir && !runtime_dir->empty()) ? fs::path(*runtime_dir) : fs::path("/tmp");
  return dir / single_instance_socket_name(app_id);
}

SingleInstanceGuard::~SingleInstanceGuard() {
  release();
}

Result<SingleInstanceGuard::Outcome, std::string> SingleInstanceGuard::acquire(
    const fs::path& socket_path) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr))
    return Err(os_error_text(ENAMETOOLONG));

  for (int attempt = 0; attempt < 3; ++attempt) {
    if (notify_running(addr))
      return Outcome::OtherNotified;
    // Nobody listens: no file, or one left by a copy that ended without removing it.
    if (errno == ECONNREFUSED) {
      if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return Err(os_error_text(errno));
    } else if (errno != ENOENT) {
      return Err(os_error_text(errno));
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
      return Err(os_error_text(errno));
    // Only this user may connect. (Start-up runs this before any other thread exists,
    // so changing the process's umask for a moment is safe.)
    mode_t old_mask = ::umask(0077);
    int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int bind_errno = errno;
    ::umask(old_mask);
    if (rc != 0) {
      if (bind_errno == EADDRINUSE)
        continue;  // another copy starting at the same moment won; ask it instead
      return Err(os_error_text(bind_errno));
    }
    if (::listen(fd.get(), 8) != 0) {
      const int saved = errno;
      fd.close();
      ::unlink(socket_path.c_str());
      return Err(os_error_text(saved));
    }
    struct stat st;
    if (::stat(socket_path.c_str(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    listen_fd_ = std::move(fd);
    path_ = socket_path;
    return Outcome::First;
  }
  return Err(os_error_text(EADDRINUSE));
}

int SingleInstanceGuard::accept_pending(const std::function<void()>& on_request) {
  if (!listen_fd_)
    return 0;
  int count = 0;
  for (;;) {
    UniqueFd c(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c) {
      if (errno == EINTR)
        continue;
      break;
    }
    ++count;
    if (on_request)
      on_request();
    (void)::send(c.get(), kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
  }
  return count;
}

void SingleInstanceGuard::release() {
  if (!listen_fd_)
    return;
  listen_fd_.close();
  // Remove the file only when it is still ours (not one a later copy made).
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
}

}  // namespace reraduz::desktop
