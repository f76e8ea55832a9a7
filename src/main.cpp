// Ingrove Reraduz: the desktop launcher's entry point.
#include "desktop/shell.hpp"

int main(int argc, char** argv) {
  return reraduz::desktop::run(argc, argv);
}
