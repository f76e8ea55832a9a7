// The single-instance guard: the lock that makes one copy the running one, the socket it
// listens on, and the conversation of a second launch with it.
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "util/fd.hpp"
#include "util/oserror.hpp"

namespace reraduz::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kRequest[] = "show\n";
constexpr char kAnswer[] = "ok\n";
// How long a launch waits for the lock's holder to listen: it binds right after taking
// the lock, so only a machine under heavy load makes this wait at all.
constexpr auto kListenWait = std::chrono::seconds(5);
// How long a launch waits for the running copy to show its launcher. That copy answers
// from its main loop, which a slow start-up may reach late.
constexpr int kAnswerWaitSeconds = 10;
constexpr auto kRetryStep = std::chrono::milliseconds(10);

GuardError unusable(std::string detail) {
  return GuardError{GuardError::Kind::Unusable, std::move(detail)};
}

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() + 1 > sizeof addr.sun_path)
    return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// The folder of the socket and the lock must be this user's and closed to everyone
// else: in a folder another user can write to, they could put their own socket or lock
// file there first. A missing folder is made, private.
Result<Unit, GuardError> check_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err(unusable("The folder " + dir.string() + " cannot be made: " + os_error_text(errno)));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return Err(unusable("The folder " + dir.string() + " cannot be used: " + os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Err(unusable("The folder " + dir.string() + " cannot be used: " + os_error_text(errno)));
  if (st.st_uid != ::geteuid()) {
    return Err(unusable("The folder " + dir.string() + " belongs to another user (uid " +
                        std::to_string(st.st_uid) + "); it must be yours."));
  }
  if ((st.st_mode & 077) != 0) {
    return Err(unusable("The folder " + dir.string() + " is open to other users (mode " +
                        mode_text(st.st_mode) + "); it must be private to you (mode 0700)."));
  }
  return Ok();
}

Result<UniqueFd, GuardError> open_lock_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return Err(
        unusable("The lock file " + path.string() + " cannot be used: " + os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return Err(unusable("The lock file " + path.string() + " is not a file of yours."));
  return fd;
}

// The user a connected peer runs as, or -1 when the system does not say.
long peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return -1;
  return static_cast<long>(cred.uid);
}

// A non-blocking connection to the running copy; none (errno set) when nobody accepts
// yet, the file is missing, or the queue of the listener is full.
UniqueFd connect_to(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd)
    return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    fd.close();
    errno = saved;
  }
  return fd;
}

enum class Talk { Answered, Gone, Silent };

// Asks the running copy to show its launcher and waits (bounded) for its answer, so that
// the launcher is up before this copy ends. Gone: it closed the connection, as a copy
// that is ending does.
Talk ask_to_show(int fd) {
  // A failed send says nothing yet: the running copy may have answered and closed before
  // the request went out, and its answer is then waiting to be read.
  (void)::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(kAnswerWaitSeconds);
  while (got.size() < sizeof kAnswer - 1) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0)
      return Talk::Silent;
    char buf[16];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
      return Talk::Gone;
    if (n > 0)
      got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with(kAnswer) ? Talk::Answered : Talk::Silent;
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
                                     const std::optional<std::string>& runtime_dir, uid_t uid) {
  const std::string name = single_instance_socket_name(app_id);
  if (runtime_dir && !runtime_dir->empty())
    return fs::path(*runtime_dir) / name;
  const std::string stem = name.substr(0, name.size() - std::strlen("_si.sock"));
  return fs::path("/tmp") / (stem + "-" + std::to_string(uid)) / name;
}

fs::path single_instance_lock_path(const fs::path& socket_path) {
  fs::path lock = socket_path;
  lock.replace_extension(".lock");
  return lock;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  release();
}

Result<SingleInstanceGuard::Outcome, GuardError> SingleInstanceGuard::acquire(
    const fs::path& socket_path) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr))
    return Err(unusable("The path " + socket_path.string() + " is too long for a socket."));
  if (auto dir = check_private_dir(socket_path.parent_path()); !dir)
    return Err(std::move(dir).error());
  auto lock = open_lock_file(single_instance_lock_path(socket_path));
  if (!lock)
    return Err(std::move(lock).error());

  const auto deadline = Clock::now() + kListenWait;
  for (;;) {
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
      lock_fd_ = std::move(*lock);
      return become_first(socket_path);
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Err(unusable("The lock file " + single_instance_lock_path(socket_path).string() +
                          " cannot be locked: " + os_error_text(errno)));
    }
    // Another copy holds the lock: it is running, or starting and about to listen, or
    // ending (then the lock is free on a later round).
    if (UniqueFd conn = connect_to(addr)) {
      const long uid = peer_uid(conn.get());
      if (uid != static_cast<long>(::geteuid())) {
        return Err(GuardError{GuardError::Kind::Stranger,
                              "The socket " + socket_path.string() +
                                  " is served by a program of another user (uid " +
                                  std::to_string(uid) + ")."});
      }
      const Talk talk = ask_to_show(conn.get());
      if (talk == Talk::Answered)
        return Outcome::OtherNotified;
      if (talk == Talk::Silent) {
        return Err(GuardError{GuardError::Kind::NoAnswer,
                              "Another copy of Ingrove Reraduz is running but did not answer "
                              "within " +
                                  std::to_string(kAnswerWaitSeconds) + " seconds."});
      }
    } else if (errno != ECONNREFUSED && errno != ENOENT && errno != EAGAIN && errno != EINTR) {
      return Err(unusable("The socket " + socket_path.string() +
                          " cannot be reached: " + os_error_text(errno)));
    }
    if (Clock::now() >= deadline) {
      return Err(GuardError{GuardError::Kind::NoAnswer,
                            "Another copy of Ingrove Reraduz holds the lock but is not listening "
                            "at " +
                                socket_path.string() + "."});
    }
    std::this_thread::sleep_for(kRetryStep);
  }
}

// With the lock held this is the only process that may touch the socket file: one that
// is there was left by a copy that ended without removing it.
Result<SingleInstanceGuard::Outcome, GuardError> SingleInstanceGuard::become_first(
    const fs::path& socket_path) {
  auto fail = [&](const std::string& what, int err) {
    listen_fd_.close();
    lock_fd_.close();
    return Err(unusable("The socket " + socket_path.string() + " cannot be " + what + ": " +
                        os_error_text(err)));
  };
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
    return fail("replaced", errno);
  sockaddr_un addr;
  fill_address(socket_path, addr);
  listen_fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd_)
    return fail("made", errno);
  // Only this user may connect. (The caller has one thread, so changing the process's
  // umask for a moment is safe.)
  const mode_t old_mask = ::umask(0077);
  const int rc = ::bind(listen_fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0)
    return fail("made", bind_errno);
  if (::listen(listen_fd_.get(), 16) != 0) {
    const int saved = errno;
    ::unlink(socket_path.c_str());
    return fail("listened on", saved);
  }
  struct stat st {};
  if (::stat(socket_path.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  path_ = socket_path;
  return Outcome::First;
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
    if (peer_uid(c.get()) != static_cast<long>(::geteuid()))
      continue;  // not this user's launch: no launcher for it, no answer
    ++count;
    if (on_request)
      on_request();
    (void)::send(c.get(), kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
  }
  return count;
}

void SingleInstanceGuard::release() {
  if (listen_fd_) {
    listen_fd_.close();
    // Remove the file only when it is still ours (not one someone else put there).
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(path_.c_str());
  }
  // Last: the next copy may take over only once the socket file is gone.
  lock_fd_.close();
}

}  // namespace reraduz::desktop
