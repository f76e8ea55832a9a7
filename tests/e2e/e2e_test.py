#!/usr/bin/env python3
"""The whole path of a first run, in the real program on a display (Xvfb), driven
through WebKitWebDriver, against the offline stand-in gateway and the stand-in
harness: add a folder through the native folder picker, paste a key, choose one of
the key's projects, the harness window opens and the launcher hides; a chat message
streams its answer through the local proxy; closing the window brings the launcher
back with the project listed and the update announced. Afterwards no secret is in
our files, the keyring holds the credential and nothing of ours is left running.

Environment: as tests/desktop/gui_test.py (RERADUZ_APP, RERADUZ_SOURCE_ROOT,
RERADUZ_XKEYS, RERADUZ_STANDIN_GATEWAY), plus RERADUZ_E2E_ARTIFACTS, the directory
for the screenshots of every step. Needs a session bus with an unlocked keyring
(dbus-run-session, gnome-keyring-daemon --unlock).

On Wayland (see gui_test.py) nobody can type into the folder picker, so the program asks
the desktop's file chooser portal instead and a stand-in answers it (folder_portal.py);
which windows are on screen is the compositor's to know, so those checks are made on X.
"""
import ctypes
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the checkout
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import gui_test as gui  # noqa: E402  (the display, install and WebDriver helpers)
from gui_test import (CTRL, SHIFT, Install, WebDriver, ensure_display, processes_matching,  # noqa: E402
                      visible, wait_for)

ARTIFACTS = os.environ.get("RERADUZ_E2E_ARTIFACTS", "")
# The stand-in gateway's demo key that must choose between two projects.
CHOOSING_KEY = "qtx_c0de000000000000000000000000000000000002"
PROJECTS = ["Mobile app", "Data platform"]
ORGANISATION = "Acme Demo Ltd"
FOLDER_NAME = "orchard-notes"
# The stand-in portal runs on Debian's own interpreter, which has the GLib bindings.
SYSTEM_PYTHON = "/usr/bin/python3"
FOLDER_PORTAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "folder_portal.py")
QUESTION = "Which files are in this folder?"
ANSWER_START = "Hello from the offline stand-in gateway."
ANSWER_END = "just as the real one would."
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class X11:
    """The few questions about X windows that WebDriver cannot answer (which native
    window has the keyboard, what a window's title is), asked of Xlib directly."""

    class Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                    ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                    ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                    ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                    ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                    ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                    ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    def __init__(self):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
            ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(X11.Attributes)]
        x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
        x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.d = x.XOpenDisplay(None)
        if not self.d:
            raise unittest.SkipTest("the display cannot be opened through Xlib")
        self.root = x.XDefaultRootWindow(self.d)
        self.net_wm_name = x.XInternAtom(self.d, b"_NET_WM_NAME", 0)

    def close(self):
        self.x.XCloseDisplay(self.d)

    def _children(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.d, window, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(n)):
            return [], 0
        out = [children[i] for i in range(n.value)]
        if children:
            self.x.XFree(children)
        return out, parent.value

    def title(self, window):
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        n, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        if self.x.XGetWindowProperty(self.d, window, self.net_wm_name, 0, 4096, 0, 0, ctypes.byref(kind),
                                     ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after),
                                     ctypes.byref(data)) != 0 or not data:
            return None
        text = bytes(data[: n.value]).decode("utf-8", "replace")
        self.x.XFree(data)
        return text

    def viewable(self, window):
        attrs = X11.Attributes()
        return bool(self.x.XGetWindowAttributes(self.d, window, ctypes.byref(attrs))) and attrs.map_state == 2

    def shown_titles(self):
        """Titles of the top-level windows on screen (no window manager: the
        root's children are the top-level windows)."""
        children, _ = self._children(self.root)
        return [t for w in children if self.viewable(w) and (t := self.title(w)) is not None]

    def focus(self, title):
        """Gives the keyboard to the shown top-level window with this title, as a
        window manager would when the user clicks it (the display has none)."""
        children, _ = self._children(self.root)
        for w in children:
            if self.viewable(w) and self.title(w) == title:
                self.x.XSetInputFocus(self.d, w, 2, 0)  # RevertToParent, CurrentTime
                self.x.XSync(self.d, 0)
                return True
        return False

    def focused_title(self):
        """Title of the top-level window that holds the keyboard focus, if any."""
        focus, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x.XGetInputFocus(self.d, ctypes.byref(focus), ctypes.byref(revert))
        window = focus.value
        while window > 1 and window != self.root:
            title = self.title(window)
            if title is not None:
                return title
            _, window = self._children(window)
        return None


# Characters of a path and the keys that type them on the display's US layout.
_SHIFTED = {"_": "underscore", "~": "asciitilde", "+": "plus", ":": "colon"}
_PLAIN = {"/": "slash", "-": "minus", ".": "period", " ": "space", "=": "equal", ",": "comma"}


def keys_for(ch):
    if ch.isascii() and ch.isalnum():
        return [SHIFT, ch] if ch.isupper() else [ch]
    if ch in _SHIFTED:
        return [SHIFT, _SHIFTED[ch]]
    if ch in _PLAIN:
        return [_PLAIN[ch]]
    raise AssertionError(f"no key for {ch!r} in the folder's path")


def screenshot(name):
    """The whole screen as <artifacts>/<name>.png (taken at once, converted after)."""
    if not ARTIFACTS or gui.WAYLAND:
        return  # the headless compositor shows no picture to a client
    os.makedirs(ARTIFACTS, exist_ok=True)
    raw = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, timeout=30).stdout
    subprocess.run(["convert", "xwd:-", os.path.join(ARTIFACTS, name + ".png")], input=raw,
                   capture_output=True, timeout=60)


def folder_key(path):
    return hashlib.sha256(path.lower().encode("utf-8")).hexdigest()[:16]


class FirstRunEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not gui.APP or not os.path.exists(gui.APP):
            raise unittest.SkipTest("RERADUZ_APP is not set")
        for what, present in [("WebKitWebDriver (webkit2gtk-driver)", gui.DRIVER),
                              ("the stand-in gateway", gui.GATEWAY),
                              ("the xkeys helper", gui.XKEYS or gui.WAYLAND),
                              ("python3-gi", not gui.WAYLAND or subprocess.run(
                                  [SYSTEM_PYTHON, "-c", "import gi"], capture_output=True).returncode == 0),
                              ("secret-tool (libsecret-tools)", shutil.which("secret-tool")),
                              ("a session bus with a keyring", os.environ.get("DBUS_SESSION_BUS_ADDRESS"))]:
            if not present:
                raise unittest.SkipTest(f"needs {what}")
        ensure_display()

    def setUp(self):
        self.install = Install()
        self.addCleanup(self.install.cleanup)
        self.x11 = None
        if gui.WAYLAND:
            self.install.env["GTK_USE_PORTAL"] = "1"
        else:
            self.x11 = X11()
            self.addCleanup(self.x11.close)
        self.wd = None
        self.addCleanup(lambda: self.wd and self.wd.quit())
        self.account = None
        self.addCleanup(self.forget_credential)

    def forget_credential(self):
        if self.account:
            subprocess.run(["secret-tool", "clear", "service", gui.APP_ID, "account", self.account],
                           capture_output=True, timeout=30)

    # -- helpers ---------------------------------------------------------------------------

    def start_gateway(self):
        """The stand-in gateway on the build's fixed port; other runs on this machine
        may hold the port for a while, so a refused bind is tried again."""
        end = time.time() + 120
        while True:
            proc = subprocess.Popen([gui.GATEWAY], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            line = proc.stdout.readline()
            if "listening" in line:
                def stop():
                    proc.terminate()
                    proc.wait(10)
                    proc.stdout.close()
                self.addCleanup(stop)
                return
            proc.wait(10)
            proc.stdout.close()
            if time.time() > end:
                self.fail(f"the stand-in gateway did not start: {line.strip()}")
            time.sleep(2)

    def find(self, css):
        return self.wd.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, css):
        self.wd.call("POST", f"/element/{self.find(css)}/click")

    def type_into(self, css, text):
        self.wd.call("POST", f"/element/{self.find(css)}/value", {"text": text})

    def screen(self):
        """What the launcher page shows: heading, subtitle and button texts."""
        return self.wd.execute(
            "const m = document.querySelector('main.screen');"
            "if (!m) return null;"
            "const t = s => (m.querySelector(s) || {}).textContent ?? null;"
            "return {kind: m.classList[1], title: t('h1'), subtitle: t('p.subtitle'),"
            " buttons: [...m.querySelectorAll('button')].map(b => [b.textContent, !b.disabled]),"
            " errors: [...m.querySelectorAll('[role=alert]')].map(e => e.textContent).filter(Boolean)};")

    def wait_screen(self, title, timeout=30):
        try:
            return wait_for(lambda: (s := self.screen()) and s["title"] == title and s, timeout=timeout,
                            what=f"the screen \u201c{title}\u201d")
        except AssertionError:
            screenshot(f"failed-waiting-for-{title.split()[0].lower()}")
            self.fail(f"timed out waiting for the screen \u201c{title}\u201d; it shows {self.screen()}")

    def pick_folder(self, path):
        """Answers the native folder picker as a user would: to the home folder
        (Alt+Home; the picker opens on recent files, where a typed location is not
        taken), the location field (Ctrl+L), the path, Enter."""
        title = "Choose a project folder"
        if gui.WAYLAND:
            return self.pick_folder_through_portal(title, path)
        wait_for(lambda: title in self.x11.shown_titles(), timeout=30, what="the folder picker")
        screenshot("02-folder-picker")
        for attempt in range(3):
            # The picker does not take the keyboard by itself on a display without a
            # window manager: the user clicks into it.
            wait_for(lambda: self.x11.focused_title() == title or (self.x11.focus(title) and False),
                     timeout=30, what="the folder picker to have the keyboard")
            self.wd.keys("Alt_L", "Home")
            time.sleep(0.5)
            self.wd.keys(CTRL, "l")
            time.sleep(0.5)  # the location field fills itself in when it appears
            self.wd.keys(CTRL, "a")
            for ch in path:
                self.wd.keys(*keys_for(ch))
            time.sleep(0.7)  # it completes what is typed in the background, selected:
            self.wd.keys("Delete")  # take the completion away
            if attempt == 0:
                screenshot("03-folder-picker-path-typed")
            self.wd.keys("Return")
            try:
                wait_for(lambda: title not in self.x11.shown_titles(), timeout=10, what="the picker closed")
                return
            except AssertionError:
                screenshot(f"03-folder-picker-attempt-{attempt + 1}-left-open")
        self.fail("the folder picker did not take the typed path")

    def start_folder_portal(self, path):
        portal = subprocess.Popen([SYSTEM_PYTHON, FOLDER_PORTAL, path], stdout=subprocess.PIPE, text=True)

        def stop():
            portal.terminate()
            portal.wait(10)
            portal.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(portal.stdout.readline().strip(), "ready")
        self.portal = portal

    def pick_folder_through_portal(self, title, path):
        self.assertEqual(self.portal.stdout.readline().strip(), f"asked: {title}")

    # -- the path --------------------------------------------------------------------------

    def test_first_run_add_choose_open_chat_close(self):
        self.start_gateway()
        folder = os.path.realpath(os.path.join(self.install.root, FOLDER_NAME))
        os.makedirs(folder)
        with open(os.path.join(folder, "README.md"), "w") as f:
            f.write("notes\n")
        if gui.WAYLAND:
            self.start_folder_portal(folder)
        self.wd = wd = WebDriver(self.install)

        # First run: nothing registered, so the add screen without a way back.
        s = self.wait_screen("Add a project")
        self.assertEqual(s["buttons"], [["Choose folder\u2026", True]])
        screenshot("01-first-run-add-a-project")

        self.click("button[data-key=choose]")
        self.pick_folder(folder)
        s = self.wait_screen("Sign in")
        self.assertEqual(s["subtitle"], folder)
        self.assertEqual(s["buttons"], [["Continue", False], ["Back", True]])

        self.type_into("#api-key", CHOOSING_KEY)
        wait_for(lambda: self.screen()["buttons"][0] == ["Continue", True], what="Continue enabled")
        self.assertEqual(wd.execute("return document.querySelector('#api-key').type"), "password")
        screenshot("04-sign-in-key-pasted")
        self.click("button[data-key=continue]")

        s = self.wait_screen("Which project is this?")
        self.assertEqual(s["subtitle"], "Work in this folder will be recorded against the project you "
                                        f"choose, for {ORGANISATION}.")
        self.assertEqual(s["buttons"], [["Continue", False]])  # no Back, nothing chosen yet
        options = wd.execute("return [...document.querySelectorAll('#gateway-project option')]"
                             ".map(o => [o.textContent, o.value])")
        self.assertEqual([o[0] for o in options], ["Choose a project\u2026", *PROJECTS])
        chosen = options[2]
        self.click(f"#gateway-project option[value='{chosen[1]}']")
        wait_for(lambda: self.screen()["buttons"] == [["Continue", True]], what="Continue enabled")
        screenshot("05-which-project-chosen")

        # Every screen from here on, as the page renders it.
        wd.execute("window.__screens = [];"
                   "new MutationObserver(() => {"
                   "  const h = document.querySelector('#root h1'), p = document.querySelector('#root .subtitle');"
                   "  const last = window.__screens[window.__screens.length - 1];"
                   "  const now = [h && h.textContent, p && p.textContent];"
                   "  if (!last || last[0] !== now[0] || last[1] !== now[1]) window.__screens.push(now);"
                   "}).observe(document.getElementById('root'), {childList: true});")
        before = set(wd.handles())
        self.click("button[data-key=continue]")
        # The opening screen, while the key is saved and the project starts (a
        # picture of it when it lasts long enough to be caught).
        try:
            wait_for(lambda: self.screen()["title"] == "Opening", timeout=10, step=0.01, what="Opening")
            screenshot("06-opening")
        except AssertionError:
            pass

        # The harness window opens and the launcher hides.
        harness = wait_for(lambda: set(wd.handles()) - before, timeout=120, what="the harness window").pop()
        wait_for(lambda: not visible(wd, wd.launcher_handle), timeout=30, what="the launcher hidden")
        wd.switch(wd.launcher_handle)
        screens = wd.execute("return window.__screens")
        self.assertEqual(screens[:2], [["Opening", "Saving your key securely\u2026"],
                                       ["Opening", f"Opening {FOLDER_NAME}"]])
        self.assertEqual(screens[2:], [["Your projects", "Choose a project to work on, or add another folder."]])
        projects = wd.bridge({"cmd": "list_projects", "args": {}})["value"]
        self.assertEqual(len(projects), 1)
        project = projects[0]
        self.assertEqual((project["path"], project["display_name"]), (folder, FOLDER_NAME))
        self.assertEqual(wd.bridge({"op": "window.exists", "label": "reraduz-" + project["id"][:8]}),
                         gui.ok(True))
        title = f"{FOLDER_NAME} \u2014 Ingrove Reraduz"
        if self.x11:
            wait_for(lambda: title in self.x11.shown_titles(), what=f"a window titled {title}")
            self.assertNotIn("Ingrove Reraduz", self.x11.shown_titles())  # the launcher is not on screen

        self.assertTrue(set(self.install.processes()) & set(self.started_here()))  # the check below can see us
        # The project's secrets, as the running harness has them.
        key = folder_key(folder)
        self.account = "project:" + key
        self.assertEqual(sorted(os.listdir(os.path.join(self.install.data_dir, "homes"))), [key])
        with open(os.path.join(self.install.data_dir, "homes", key, ".credentials.yaml")) as f:
            token = f.read().split("INGROVE_PROXY_TOKEN:", 1)[1].strip()
        self.assertRegex(token, r"^[0-9a-f]{64}$")

        # A chat message; its answer streams in through the proxy.
        wd.switch(harness)
        wait_for(lambda: wd.execute("const p = document.getElementById('model');"
                                    "return !!p && p.options.length > 0"), timeout=30, what="the chat page")
        screenshot("07-harness-window")
        # Every state of the answer, as the page shows it.
        wd.execute("window.__seen = [];"
                   "new MutationObserver(() => {"
                   "  const a = document.querySelectorAll('.turn.assistant .text');"
                   "  if (a.length) window.__seen.push(a[a.length - 1].textContent);"
                   "}).observe(document.getElementById('log'), {subtree: true, childList: true,"
                   " characterData: true});")
        self.type_into("#question", QUESTION)
        self.click("#send")
        answer = lambda: wd.execute(  # noqa: E731
            "const a = document.querySelectorAll('.turn.assistant .text, .turn.error .text');"
            "return a.length ? a[a.length - 1].textContent.trim() : ''")
        partial = wait_for(lambda: (t := answer()) and t, timeout=30, what="the answer to begin")
        if not partial.endswith(ANSWER_END):
            screenshot("08-answer-streaming")
        failed = "return document.querySelector('#log .turn:last-child').classList.contains('error')"
        try:
            wait_for(lambda: answer().endswith(ANSWER_END) or wd.execute(failed), timeout=60,
                     what="the whole answer")
        except AssertionError:
            screenshot("09-answer-incomplete")
            self.fail(f"the answer did not complete: {answer()!r}")
        full = answer()
        screenshot("09-answer-complete")
        self.assertTrue(full.startswith(ANSWER_START), full)
        self.assertIn(f"You said: \u201c{QUESTION}\u201d", full)
        self.assertTrue(full.endswith(ANSWER_END), full)
        # It arrived in pieces: the page showed beginnings of the answer before all of it.
        seen = [t.strip() for t in wd.execute("return window.__seen") if t.strip()]
        partials = [t for t in seen if t != full and full.startswith(t)]
        self.assertGreater(len(partials), 3, seen)
        self.assertEqual(seen[-1], full)

        # Closing the window stops the project and brings the launcher back.
        wd.switch(harness)
        wd.call("DELETE", "/window")
        wait_for(lambda: visible(wd, wd.launcher_handle), timeout=60, what="the launcher shown")
        self.assertEqual(wd.handles(), [wd.launcher_handle])
        s = self.wait_screen("Your projects")
        entries = wd.execute("return [...document.querySelectorAll('li.entry')].map(e =>"
                             " [e.dataset.id, e.querySelector('.entry-name').textContent,"
                             "  e.querySelector('.entry-path').title])")
        self.assertEqual(entries[0], [project["id"], FOLDER_NAME, folder])
        footer = lambda: wd.execute(  # noqa: E731
            "const f = document.querySelector('footer');"
            "return f ? [...f.querySelectorAll('p.version, button.link')].map(e => e.textContent) : []")
        wait_for(lambda: footer() == [f"Version {gui.VERSION}", "Version 0.2.0 is available"],
                 what=f"the footer with the update (now: {footer()})")
        if self.x11:
            self.assertIn("Ingrove Reraduz", self.x11.shown_titles())
            self.assertNotIn(title, self.x11.shown_titles())
        screenshot("10-launcher-back-with-the-project")
        self.assertEqual([p for p in self.install.processes() if self.is_harness(p)], [])

        # Quit, then look at what is left behind. No key reaches the window on a headless
        # Wayland compositor: there the program is asked to end as a session's logout does.
        if gui.WAYLAND:
            for pid in processes_matching(lambda cmd: cmd.startswith(self.install.app + "\0")):
                os.kill(pid, signal.SIGTERM)
        else:
            wd.keys(CTRL, "q")
        wait_for(lambda: "exited" in self.install.log_messages(), timeout=60, what="exit")
        wait_for(lambda: not self.install.processes(), timeout=30,
                 what=f"every process of ours to end (left: {self.install.processes()})")
        wd.quit()
        self.wd = None
        wait_for(lambda: not self.started_here(), timeout=30,
                 what=f"every process started with this home to end (left: {self.started_here()})")
        screenshot("11-after-quit")

        with open(os.path.join(self.install.data_dir, "projects.json"), encoding="utf-8") as f:
            registry = f.read()
        with open(self.install.log, encoding="utf-8") as f:
            log = f.read()
        self.assertIn(folder, registry)
        self.assertIn("closing the open project", log)
        for name, text in [("projects.json", registry), ("the log", log)]:
            self.assertNotIn(CHOOSING_KEY, text, name)
            self.assertNotIn(token, text, name)
        # Nor anywhere else under the home directory, but for the harness's own token file.
        token_file = os.path.join(self.install.data_dir, "homes", key, ".credentials.yaml")
        for where, _, files in os.walk(self.install.home):
            for name in files:
                path = os.path.join(where, name)
                with open(path, "rb") as f:
                    data = f.read()
                self.assertNotIn(CHOOSING_KEY.encode(), data, path)
                if path != token_file:
                    self.assertNotIn(token.encode(), data, path)
        self.assertEqual(os.stat(token_file).st_mode & 0o077, 0)

        # The keyring holds the key and the chosen project for this folder.
        found = subprocess.run(["secret-tool", "lookup", "service", gui.APP_ID, "account", self.account],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(json.loads(found.stdout), {"api_key": CHOOSING_KEY, "project_identifier": chosen[1]})

    def started_here(self):
        """Processes whose environment names this run's home directory: the program,
        its web engine's helpers, the harness and its runtime."""
        marker = b"HOME=" + self.install.home.encode() + b"\0"
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = b"\0" + f.read()
            except OSError:
                continue
            if b"\0" + marker in env:
                found.append(int(pid))
        return found

    @staticmethod
    def is_harness(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return b"bin.js" in f.read()
        except OSError:
            return False


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        if gui._display:
            gui._display.terminate()
