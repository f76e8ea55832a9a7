#pragma once
// The bridge between the launcher page and the program: the script-message handler that
// only the launcher window's content manager has, and the configuration the page reads.
#include "desktop/app_shell.hpp"

namespace reraduz::desktop {

// A content manager with the bridge (its messages go to `shell`) and the page's
// configuration; the caller owns the reference.
WebKitUserContentManager* launcher_content_manager(Shell* shell);

}  // namespace reraduz::desktop
