#pragma once
// The web context every view shares: the proxies it uses, the page's scheme, and (in
// development and test builds) the automation's hook.
#include <webkit2/webkit2.h>

namespace reraduz::desktop {

class Shell;

WebKitWebContext* make_web_context(Shell* shell, bool automation);

}  // namespace reraduz::desktop
