// Ingrove Reraduz: the desktop launcher's entry point.
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "desktop/shell.hpp"

int main(int argc, char** argv) {
#if defined(__linux__)
  // The harness runs as the same user as we do. Without this, any process of that user,
  // the harness or a tool it starts among them, could read the API keys we hold out of
  // /proc/<our pid>/mem or attach a debugger; a process that is not dumpable can only be
  // inspected by root. Children get their own setting back when they exec.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  return reraduz::desktop::run(argc, argv);
}
