#pragma once
// The single-instance guard: the first copy of the application listens on a
// Unix-domain socket; a second launch connects to it, which asks the first copy to
// show its launcher, and then ends without a window. The socket is named after the
// application identifier with every '.' and '-' replaced by '_', followed by
// "_si.sock", inside $XDG_RUNTIME_DIR when that is set (private to the user), else
// /tmp. A socket file left by a copy that crashed is recognised (nobody accepts on
// it), removed and replaced.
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
// `runtime_dir` is $XDG_RUNTIME_DIR (nothing or empty when unset).
std::filesystem::path single_instance_socket_path(std::string_view app_id,
                                                  const std::optional<std::string>& runtime_dir);

class SingleInstanceGuard {
 public:
  enum class Outcome {
    First,          // this process listens; it is the one running copy
    OtherNotified,  // another copy is running and was asked to show its launcher
  };

  SingleInstanceGuard() = default;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  // Closes the socket and removes its file when it is still the one this guard made.
  ~SingleInstanceGuard();

  // Contacts a running copy, or becomes the running copy. The error is an
  // operating-system text when neither is possible (the caller may run unguarded).
  Result<Outcome, std::string> acquire(const std::filesystem::path& socket_path);

  // The listening socket (non-blocking), or -1.
  int listen_fd() const { return listen_fd_.get(); }

  // Accepts every waiting connection; for each calls `on_request` (which shows the
  // launcher) and then answers, so the second copy ends after the launcher is shown.
  // Returns how many there were.
  int accept_pending(const std::function<void()>& on_request);

  void release();

 private:
  UniqueFd listen_fd_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace reraduz::desktop
