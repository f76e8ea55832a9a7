#pragma once
// The shell's own operations that the launcher page may call through the bridge
// (windows, the folder picker, the default browser).
#include <memory>

#include "desktop/app_shell.hpp"

namespace reraduz::desktop {

// Runs a granted operation and answers `reply`; refuses any other.
void run_shell_operation(Shell& shell, const ShellCall& call, std::shared_ptr<PendingReply> reply);

}  // namespace reraduz::desktop
