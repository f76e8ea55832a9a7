#pragma once
// The harness's process group and how it ends. The harness leads a group of its own, so
// the tools, dev servers and test runs it starts are signalled with it and never keep
// working in a project the user closed; a guard process per harness ends that group when
// the launcher dies, however it dies.
//
// Why a guard. The parent-death signal covers the harness only (and exists on Linux
// only); its children would live on. The guard is a second child of the launcher, forked
// right after the harness, that blocks in read() on a pipe whose write end only the
// launcher holds (close-on-exec, and closed in every child we fork). When the launcher
// dies the kernel closes that end, read() returns end of file, and the guard sends
// SIGKILL to the group and leaves. It needs nothing from the launcher at that moment, so
// it works for a SIGKILL, a crash or an exit that skipped the stop, on macOS as well.
// It does only async-signal-safe work (it is forked from a multi-threaded process),
// closes every descriptor but its end of the pipe (no harness pipes, no listening
// sockets kept open), sits in a process group of its own and ignores the terminal's
// signals, so a Ctrl-C that kills the launcher's job does not take the guard with it.
// Only a deliberate SIGKILL of the guard followed by the launcher's death leaves the
// group running; a record of the group for the next start to clean up was left out
// because it cannot tell our group from a later one with the same id once the harness,
// the group's leader, is gone, which it always is by then (parent-death signal).
//
// Why the leader is collected last. While the harness has not been collected its
// process id stays taken, and with it the group's id: a signal to the group can only
// reach our processes. Every exit check here leaves the harness uncollected; it is
// collected after the group has been killed for the last time.
#include <sys/types.h>

#include "util/result.hpp"

namespace reraduz {

class HarnessGroup {
 public:
  // Takes charge of a harness just started as the leader of its own group: forks the
  // guard. On failure (the errno) the group has been killed and the harness collected.
  static Result<HarnessGroup, int> guard(pid_t leader);

  HarnessGroup(HarnessGroup&& other) noexcept;
  HarnessGroup& operator=(HarnessGroup&&) = delete;
  // Kills what is left of the group and collects the harness and the guard.
  ~HarnessGroup();

  pid_t leader() const { return leader_; }
  bool collected() const { return collected_; }

  // True once the harness has exited, leaving it uncollected. A failing check counts as
  // still running, except when there is no such child left to wait for.
  bool leader_exited() const;
  // True once the harness has exited and no other process of its group is alive.
  bool gone() const;
  // Sends `sig` to every process of the group; nothing once collected.
  void signal(int sig) const;
  // Kills what is left of the group, ends the guard and collects both processes. Blocks
  // only as long as killed processes take to die.
  void collect();

 private:
  HarnessGroup(pid_t leader, pid_t guard, int lifeline)
      : leader_(leader), guard_(guard), lifeline_(lifeline) {}

  pid_t leader_ = -1;
  pid_t guard_ = -1;
  int lifeline_ = -1;  // our end of the guard's pipe
  bool collected_ = false;
};

}  // namespace reraduz
