#pragma once
// The keys and the menu of every window: the page gets the keys first, except the ways
// back to the launcher and out of the program; every window carries the same menu,
// acting on that window.
#include "desktop/app_shell.hpp"

namespace reraduz::desktop {

void install_menu(Window* w);
void give_keys_to_the_page_first(Window* w);

}  // namespace reraduz::desktop
