#pragma once
// Where each window's page may go. The launcher window shows the launcher page and
// nothing else; a harness window goes anywhere but to the page's scheme; no page opens
// windows of its own (a harness page's links to the web open in the default browser).
#include <webkit2/webkit2.h>

namespace reraduz::desktop {

void keep_launcher_on_its_page(WebKitWebView* view);
void keep_harness_off_the_page(WebKitWebView* view);

}  // namespace reraduz::desktop
