#pragma once
// The page's scheme (reraduz://app/): a secure origin of its own that serves the launcher
// page's assets, compiled into the program, to the launcher window and to no other view.
#include <webkit2/webkit2.h>

namespace reraduz::desktop {

class Shell;

// Registers the scheme on the web context every view shares.
void register_page_scheme(WebKitWebContext* context, Shell* shell);

}  // namespace reraduz::desktop
