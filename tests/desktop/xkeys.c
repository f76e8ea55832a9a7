/* Test helper: presses a chord of keys on the X display as a user would, through
 * the XTEST extension, so that the program's own accelerators see real key events.
 * Usage: xkeys Control_L Shift_L p   (keysym names; pressed in order, released in reverse)
 */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xkeys: cannot open the display\n");
    return 1;
  }
  KeyCode codes[16];
  int n = 0;
  for (int i = 1; i < argc && n < 16; ++i) {
    KeySym sym = XStringToKeysym(argv[i]);
    if (sym == NoSymbol || !(codes[n] = XKeysymToKeycode(d, sym))) {
      fprintf(stderr, "xkeys: unknown key %s\n", argv[i]);
      return 2;
    }
    ++n;
  }
  for (int i = 0; i < n; ++i)
    XTestFakeKeyEvent(d, codes[i], True, CurrentTime);
  for (int i = n - 1; i >= 0; --i)
    XTestFakeKeyEvent(d, codes[i], False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
