#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: the launcher window and the harness
// windows, the page's scheme and bridge, the menu, the window and exit hooks and the
// single-instance guard.
namespace reraduz::desktop {

// The program's entry: builds and runs the shell; returns the process's exit status
// once the application has exited (or at once for a second launch).
int run(int argc, char** argv);

}  // namespace reraduz::desktop
