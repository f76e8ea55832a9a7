#pragma once
// The harness's process group and how it ends. The harness leads a group of its own, so
// the tools, dev servers and test runs it starts are signalled with it and never keep
// working in a project the user closed; a guard process per harness ends that group when
// the launcher dies, however it dies.
//
// Why a guard. The parent-death signal covers the harness only (and exists on Linux
// only); its children would live on. The guard is a second child of the launcher,
// started right after the harness, that waits for end of file on a pipe whose write end
// only the launcher holds (close-on-exec: no program we start inherits it). When the
// launcher dies the kernel closes that end and the guard sends SIGKILL to the group and
// leaves. It needs nothing from the launcher at that moment, so it works for a SIGKILL,
// a crash or an exit that skipped the stop, and needs no parent-death signal, which
// macOS lacks.
//
// The guard is the system shell running a script of builtins, not a bare fork of the
// launcher: a forked copy would keep the launcher's memory as it was at the start (the
// API key among it) and, page by page as the launcher rewrites its own, come to own as
// much memory again for the whole session. Between fork and exec it does only
// async-signal-safe work (the launcher is multi-threaded); it keeps no descriptor but
// its end of the pipe (no harness pipes, no listening sockets), sits in a process group
// of its own and ignores the terminal's signals, so a Ctrl-C that kills the launcher's
// job does not take the guard with it. The launcher kills and collects it at every
// stop, so it never lingers as a zombie.
//
// A tool that leaves the group (a session or group of its own, as a detached child or a
// terminal makes) is still the harness's descendant: a stop reads those descendants from
// /proc before the first signal, while the chain of parents holds, and signals each with
// the group, checking its start time so that a reused pid is never hit. When the launcher
// dies such a process is out of reach: only a container of the whole tree (a cgroup) could
// end it then.
//
// Only a deliberate SIGKILL of the guard followed by the launcher's death leaves the
// group running. A record of the group for the next start to clean up was left out: by
// then the harness, the group's leader, is always gone (parent-death signal or the
// guard), and nothing then tells our group's survivors from a later group that reuses
// the id.
//
// Why the leader is collected last. While the harness has not been collected its
// process id stays taken, and with it the group's id: a signal to the group can only
// reach our processes. Every exit check here leaves the harness uncollected; it is
// collected after the group has been killed for the last time. When the launcher dies,
// whoever adopts the harness collects it; the guard's kill follows within milliseconds,
// long before process ids could come round again.
#include <sys/types.h>

#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace reraduz {

// A process the harness started that left its group, and when it started.
struct Stray {
  pid_t pid = -1;
  unsigned long long start = 0;
};

class HarnessGroup {
 public:
  // Takes charge of a harness just started as the leader of its own group: starts the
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
  // Sends `sig` to every process of the group and to the harness's descendants that left
  // it; nothing once collected.
  void signal(int sig);
  // Kills what is left of the group, ends the guard and collects both processes. Blocks
  // only as long as killed processes take to die.
  void collect();

 private:
  HarnessGroup(pid_t leader, pid_t guard, UniqueFd lifeline)
      : leader_(leader), guard_(guard), lifeline_(std::move(lifeline)) {}

  // Notes the harness's descendants outside its group while they are still its own.
  void note_strays();

  pid_t leader_ = -1;
  pid_t guard_ = -1;
  std::vector<Stray> strays_;  // descendants seen outside the group
  UniqueFd lifeline_;          // our end of the guard's pipe
  bool collected_ = false;
};

}  // namespace reraduz
