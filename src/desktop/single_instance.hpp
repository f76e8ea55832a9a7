#pragma once
// The single-instance guard: one running copy per user. The first copy holds an advisory
// lock (flock) on a file beside its Unix-domain socket for as long as it lives, and only
// the lock's holder may remove a socket file and listen; the kernel drops the lock when
// the process ends, however it ends, so a crash leaves nothing that blocks the next
// launch. A launch that cannot take the lock connects to the holder (waiting a few
// seconds while the holder is still starting up), checks that the peer is this user,
// asks it to show its launcher and waits for its answer.
//
// The files live in $XDG_RUNTIME_DIR when that is set, else in a directory of the
// user's own under /tmp; either way the directory must be owned by this user and closed
// to everyone else, or the guard refuses to use it. The socket is named after the
// application identifier with every '.' and '-' replaced by '_', followed by
// "_si.sock"; the lock file has the same name ending in "_si.lock".
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace reraduz::desktop {

std::string single_instance_socket_name(std::string_view app_id);
// `runtime_dir` is $XDG_RUNTIME_DIR (nothing or empty when unset); without it the
// directory is /tmp/<app id as in the socket name>-<uid>.
std::filesystem::path single_instance_socket_path(std::string_view app_id,
                                                  const std::optional<std::string>& runtime_dir,
                                                  uid_t uid);
// The lock file that goes with a socket path.
std::filesystem::path single_instance_lock_path(const std::filesystem::path& socket_path);

// Why the guard could not make sure this is the only copy. The caller must not run
// without that certainty (two copies would write the same project list).
struct GuardError {
  enum class Kind {
    Unusable,  // the directory, the lock file or the socket cannot be used safely
    NoAnswer,  // a copy holds the lock but does not answer
    Stranger,  // the peer on the socket runs as another user
  };
  Kind kind;
  std::string detail;  // a sentence saying what is wrong, for the user and the log
};

class SingleInstanceGuard {
 public:
  enum class Outcome {
    First,          // this process holds the lock and listens: it is the one running copy
    OtherNotified,  // another copy is running, was asked to show its launcher and answered
  };

  SingleInstanceGuard() = default;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  ~SingleInstanceGuard();

  // Becomes the running copy, or reaches the one that is. Call it while the process has
  // one thread (it changes the umask for a moment).
  Result<Outcome, GuardError> acquire(const std::filesystem::path& socket_path);

  // The listening socket (non-blocking), or -1.
  int listen_fd() const { return listen_fd_.get(); }

  // Accepts every waiting connection; for each one from this user calls `on_request`
  // (which shows the launcher) and then answers, so the second copy ends after the
  // launcher is shown. Connections from other users are closed unanswered. Returns how
  // many requests were served.
  int accept_pending(const std::function<void()>& on_request);

  // Stops listening, removes the socket file when it is still the one this guard made,
  // and only then gives up the lock.
  void release();

 private:
  Result<Outcome, GuardError> become_first(const std::filesystem::path& socket_path);

  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace reraduz::desktop
