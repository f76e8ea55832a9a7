#!/usr/bin/env python3
"""The launcher as a user meets it: the real program on a display (Xvfb), driven
through WebKitWebDriver in its own web engine, with a private HOME and XDG
directories per case.

Environment: RERADUZ_APP (the built program), RERADUZ_SOURCE_ROOT (the checkout),
RERADUZ_STANDIN_GATEWAY (optional: the stand-in gateway, for the cases that open a
project). A display is started when DISPLAY is not set, unless the run is on Wayland
(GDK_BACKEND=wayland with WAYLAND_DISPLAY, e.g. a headless weston).

Run one case: gui_test.py GuiTest.test_second_launch_shows_the_existing_launcher
"""
import fcntl
import http.server
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

APP = os.environ.get("RERADUZ_APP", "")
SOURCE_ROOT = os.environ.get("RERADUZ_SOURCE_ROOT", "")
MAKER_SITE = os.environ.get("RERADUZ_MAKER_SITE", "https://localhost:47443")
DRIVER = shutil.which("WebKitWebDriver")
XKEYS = os.environ.get("RERADUZ_XKEYS", "")
GATEWAY = os.environ.get("RERADUZ_STANDIN_GATEWAY", "")
# The build's version (CMake's project version, as in the generated header).
VERSION = os.environ.get("RERADUZ_VERSION", "")
# A demo key of the stand-in gateway bound to one project (nothing to choose).
DEMO_KEY = "qtx_b0d0000000000000000000000000000000000001"
TITLE = "Ingrove Reraduz"
SOCKET_NAME = "io_ingrove_reraduz_si.sock"
LOCK_NAME = "io_ingrove_reraduz_si.lock"
APP_ID = "io.ingrove.reraduz"
WAYLAND = os.environ.get("GDK_BACKEND") == "wayland" and bool(os.environ.get("WAYLAND_DISPLAY"))
# A headless Wayland compositor has no seat (no keyboard, no pointer), and Wayland gives a
# client no way to press keys for another (XTEST is X only; weston offers no virtual
# keyboard): what needs a key press is only checked on X.
NO_KEYS_ON_WAYLAND = ("key presses cannot reach a window on a headless Wayland compositor "
                      "(no seat, no input injection); checked on X")

# What GDK says on a headless Wayland compositor about the pointer and keyboard it lacks.
_NO_SEAT = re.compile(r"^\([\w-]+:\d+\): Gdk-CRITICAL \*\*: [\d:.]+: gdk_\w+: "
                      r"assertion 'GDK_IS_(SEAT|DEVICE) \(\w+\)' failed$")


def own_stderr(err):
    """The program's standard error without the lines about the missing seat."""
    if not WAYLAND:
        return err
    return "".join(l for l in err.splitlines(True) if l.strip() and not _NO_SEAT.match(l.strip()))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=15.0, step=0.05, what="condition"):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


def processes_matching(predicate):
    """Process ids whose command line (arguments joined by NUL) satisfies predicate."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().decode(errors="replace")
        except OSError:
            continue
        if predicate(cmd):
            found.append(int(pid))
    return found


_display = None


def ensure_display():
    global _display
    if os.environ.get("DISPLAY") or WAYLAND:
        return
    num = 90 + os.getpid() % 200
    _display = subprocess.Popen(["Xvfb", f":{num}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.environ["DISPLAY"] = f":{num}"
    wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{num}"), what="Xvfb")


class Install:
    """An installed-looking copy of the program: bin/ingrove-reraduz and
    share/ingrove-reraduz/{binaries/ingrove-node, resources/reraduz/...}, with a home
    and XDG directories of its own."""

    def __init__(self, with_resources=True):
        self.root = tempfile.mkdtemp(prefix="rrz-gui-")
        self.bin = os.path.join(self.root, "inst", "bin")
        os.makedirs(self.bin)
        self.app = os.path.join(self.bin, "ingrove-reraduz")
        shutil.copy2(APP, self.app)
        # An installed layout: share/ingrove-reraduz beside bin/ is the resource directory.
        share = os.path.join(self.root, "inst", "share", "ingrove-reraduz")
        os.makedirs(share)
        if with_resources:
            os.makedirs(os.path.join(share, "binaries"))
            os.symlink(shutil.which("node") or "/bin/true", os.path.join(share, "binaries", "ingrove-node"))
            standin = os.path.join(SOURCE_ROOT, "resources", "reraduz")
            if os.path.exists(os.path.join(standin, "cli", "lib", "bin.js")):
                os.makedirs(os.path.join(share, "resources"))
                os.symlink(standin, os.path.join(share, "resources", "reraduz"))
            else:
                entry = os.path.join(share, "resources", "reraduz", "cli", "lib")
                os.makedirs(entry)
                with open(os.path.join(entry, "bin.js"), "w") as f:
                    f.write("setInterval(() => {}, 1000);\n")
        self.home = os.path.join(self.root, "home")
        self.runtime_dir = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime_dir, mode=0o700)
        self.env = dict(os.environ)
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime_dir,
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                        WEBKIT_DISABLE_DMABUF_RENDERER="1", NO_AT_BRIDGE="1")
        self.env.pop("XDG_DATA_HOME", None)
        self.data_dir = os.path.join(self.home, ".local", "share", APP_ID)
        self.log = os.path.join(self.data_dir, "logs", "reraduz.log")
        self.socket = os.path.join(self.runtime_dir, SOCKET_NAME)
        self.lock = os.path.join(self.runtime_dir, LOCK_NAME)

    def hold_lock(self):
        """The lock as a running copy holds it; released when the returned file closes."""
        f = open(self.lock, "a")
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return f

    def log_messages(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                out = []
                for line in f:
                    parts = line.rstrip("\n").split(" ", 2)
                    if len(parts) == 3:
                        out.append(parts[2] if parts[1] == "[app]" else parts[1] + " " + parts[2])
                return out
        except FileNotFoundError:
            return []

    def start(self, *args):
        return subprocess.Popen([self.app, *args], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def processes(self):
        """Processes running this copy of the program or started from its directory."""
        return processes_matching(
            lambda cmd: cmd.startswith(self.root) or (self.root in cmd and "bin.js" in cmd))

    def cleanup(self):
        # A case that failed half-way may leave the program running: end it.
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


class WebDriver:
    """A minimal W3C WebDriver client over urllib."""

    def __init__(self, install):
        self.port = free_port()
        self.driver = subprocess.Popen([DRIVER, f"--port={self.port}"], env=install.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._up, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": install.app, "args": ["--automation"]}}}}
        answer = self.call("POST", "/session", caps, session=False)
        self.sid = answer["sessionId"]
        self.launcher_handle = self.call("GET", "/window")

    def _up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def call(self, method, path, body=None, session=True):
        url = f"http://127.0.0.1:{self.port}" + (f"/session/{self.sid}" if session else "") + path
        data = json.dumps(body).encode() if body is not None else (b"{}" if method == "POST" else None)
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as f:
                return json.loads(f.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read())["value"]
            raise WebDriverError(value.get("error"), value.get("message"))

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def bridge(self, message):
        """Posts one message on the page's bridge; the answer envelope, or
        {"thrown": text} when posting failed."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "try { window.webkit.messageHandlers.reraduz.postMessage(arguments[0])"
            "  .then(done, e => done({thrown: String(e)})); }"
            "catch (e) { done({thrown: String(e)}); }", message)

    def handles(self):
        return self.call("GET", "/window/handles")

    def switch(self, handle):
        self.call("POST", "/window", {"handle": handle})

    def keys(self, *chord):
        """Presses the keys on the display (XTEST), as a user would: WebDriver's own key
        actions go straight to the page and never reach the window's accelerators."""
        if WAYLAND:
            raise unittest.SkipTest(NO_KEYS_ON_WAYLAND)
        if not XKEYS:
            raise unittest.SkipTest("the xkeys helper was not built (libxtst-dev)")
        subprocess.run([XKEYS, *chord], check=True, timeout=10)

    def quit(self):
        try:
            self.call("DELETE", "")
        except Exception:
            pass
        self.driver.terminate()
        self.driver.wait(10)


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__(f"{error}: {message}")
        self.error = error


CTRL, SHIFT = "Control_L", "Shift_L"


class LoopbackSite:
    """A small web server on 127.0.0.1 standing in for a harness's page; records
    every path asked for."""

    def __init__(self):
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append(self.path)
                if self.path.endswith(".js"):
                    body, kind = b"window.__foreign = 1;", "text/javascript"
                elif self.path.endswith("keys.html"):
                    # A page that takes every key for itself and notes what it got.
                    body, kind = (b"<!doctype html><title>harness</title><textarea autofocus></textarea><script>"
                                  b"window.keys = []; addEventListener('keydown', e => {"
                                  b" if (e.ctrlKey && e.key.length === 1) { window.keys.push(e.key); e.preventDefault(); } }, true);"
                                  b"</script>", "text/html")
                else:
                    body, kind = b"<!doctype html><title>harness</title><p>harness page</p>", "text/html"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def ok(value):
    return {"ok": True, "value": value}


def error(sentence):
    return {"ok": False, "error": sentence}


def visible(wd, handle):
    wd.switch(handle)
    return wd.execute("return document.visibilityState") == "visible"


class GuiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not APP or not os.path.exists(APP):
            raise unittest.SkipTest("RERADUZ_APP is not set")
        ensure_display()

    def setUp(self):
        self.install = Install()
        self.wd = None
        self.site = None

    def tearDown(self):
        if self.wd:
            self.wd.quit()
        if self.site:
            self.site.close()
        self.install.cleanup()

    def drive(self):
        if not DRIVER:
            self.skipTest("WebKitWebDriver is not installed (Debian package webkit2gtk-driver)")
        self.wd = WebDriver(self.install)
        wait_for(lambda: self.wd.execute("return document.readyState") == "complete", what="page load")
        return self.wd

    def harness_window(self, label="reraduz-0123abcd", path=""):
        """Creates a harness window on the loopback site through the page's bridge and
        switches to it; returns its handle."""
        wd = self.wd
        self.site = self.site or LoopbackSite()
        before = set(wd.handles())
        answer = wd.bridge({"op": "window.create", "label": label, "url": self.site.url + path,
                            "title": "Demo \u2014 Ingrove Reraduz", "width": 1280, "height": 860})
        self.assertEqual(answer, ok(None))
        handle = wait_for(lambda: set(wd.handles()) - before, what="the new window").pop()
        wd.switch(handle)
        wait_for(lambda: wd.execute("return document.title") == "harness", what="the harness page")
        return handle

    # -- The launcher window and its page ------------------------------------------------

    def test_launcher_window_title_size_and_minimum(self):
        wd = self.drive()
        self.assertEqual(wd.call("GET", "/title"), TITLE)
        self.assertEqual(wd.call("GET", "/url"), "reraduz://app/index.html")
        rect = wd.call("GET", "/window/rect")
        self.assertEqual((rect["width"], rect["height"]), (940, 680))
        # Centred on the 1280 x 1024 screen (the menu bar belongs to the window). A Wayland
        # client neither places its windows nor learns where they are.
        if not WAYLAND:
            self.assertLessEqual(abs(rect["x"] - (1280 - 940) // 2), 2)
        for width, height in [(500, 400), (719, 900), (900, 559), (1, 1)]:
            rect = wd.call("POST", "/window/rect", {"width": width, "height": height})
            self.assertGreaterEqual(rect["width"], 720, (width, height))
            self.assertGreaterEqual(rect["height"], 560, (width, height))
        rect = wd.call("POST", "/window/rect", {"width": 1000, "height": 700})
        self.assertEqual((rect["width"], rect["height"]), (1000, 700))
        # The page got its configuration at document start.
        self.assertEqual(wd.execute("return window.reraduzConfig"), {"makerSite": MAKER_SITE})

    def test_every_page_response_carries_the_policy(self):
        wd = self.drive()
        policy = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
                  "data:; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*")
        script = wd.execute("return document.querySelector('script[src]').getAttribute('src')")
        for path in ["index.html", script, "no-such-file.txt"]:
            got = wd.execute_async(
                "const done = arguments[1];"
                "fetch(new URL(arguments[0], location.href)).then("
                "  r => done([r.status, r.headers.get('content-security-policy')]),"
                "  e => done(['failed', String(e)]))", path)
            self.assertEqual(got[1], policy, path)
            self.assertEqual(got[0], 404 if path == "no-such-file.txt" else 200, path)

    def test_launcher_page_cannot_load_from_other_origins(self):
        wd = self.drive()
        self.site = LoopbackSite()
        other = f"http://localhost:{self.site.port}"
        # A script from another origin, even the loopback one, is not run.
        loaded = wd.execute_async(
            "const done = arguments[1]; const s = document.createElement('script');"
            "s.src = arguments[0]; s.onload = () => done('loaded'); s.onerror = () => done('blocked');"
            "document.head.appendChild(s); setTimeout(() => done('timeout'), 5000);",
            self.site.url + "x.js")
        self.assertEqual(loaded, "blocked")
        self.assertIsNone(wd.execute("return window.__foreign ?? null"))
        # Fetching: loopback by address is allowed, any other host is not.
        fetched = wd.execute_async(
            "const done = arguments[2]; const r = [];"
            "const get = u => fetch(u).then(() => 'fetched', () => 'blocked');"
            "Promise.all([get(arguments[0]), get(arguments[1])]).then(done)",
            self.site.url + "allowed", other + "/other-host")
        self.assertEqual(fetched, ["fetched", "blocked"])
        self.assertEqual(self.site.requests, ["/allowed"])

    def test_bridge_answers_and_refusals(self):
        wd = self.drive()
        cases = [
            ({"cmd": "app_version", "args": {}}, ok(VERSION)),
            ({"cmd": "app_version"}, ok(VERSION)),
            ({"cmd": "key_looks_valid", "args": {"candidate": "hello"}}, ok(False)),
            ({"cmd": "list_projects", "args": {}}, ok([])),
            ({"op": "window.exists", "label": "setup"}, ok(True)),
            ({"op": "window.exists", "label": "reraduz-00000000"}, ok(False)),
            ({"op": "window.focus", "label": "reraduz-00000000"}, error("There is no window with that label.")),
            ({"op": "window.close", "label": "setup"}, error("That operation is not available to this page.")),
            ({"op": "dialog.message", "message": "hi"}, error("That operation is not available to this page.")),
            ({"op": "opener.openUrl", "url": "http://example.com/"}, error("Only https addresses can be opened.")),
            ({"op": "opener.openUrl", "url": "file:///etc/passwd"}, error("Only https addresses can be opened.")),
            ({"op": "window.create", "label": "setup2", "url": "http://127.0.0.1:1/"},
             error("A new window must be a project window.")),
            ({"op": "window.create", "label": "reraduz-11111111", "url": "reraduz://app/index.html"},
             error("A project window can only show an http or https address.")),
            ({"op": "window.create", "label": "reraduz-11111111", "url": "file:///etc/passwd"},
             error("A project window can only show an http or https address.")),
            ({"cmd": "list_projects", "op": "window.hide"}, error("Ingrove Reraduz could not read that request.")),
            ("list_projects", error("Ingrove Reraduz could not read that request.")),
        ]
        for message, expected in cases:
            self.assertEqual(wd.bridge(message), expected, message)
        unknown = wd.bridge({"cmd": "no_such_command", "args": {}})
        self.assertFalse(unknown["ok"])

    # -- Harness windows -----------------------------------------------------------------

    def test_harness_window_reaches_neither_bridge_nor_scheme(self):
        wd = self.drive()
        handle = self.harness_window()
        self.assertEqual(wd.call("GET", "/title"), "harness")
        # No bridge and no configuration in the harness page.
        self.assertEqual(wd.execute("return typeof window.webkit?.messageHandlers?.reraduz"), "undefined")
        self.assertEqual(wd.execute("return typeof window.reraduzConfig"), "undefined")
        self.assertIn("thrown", wd.bridge({"cmd": "list_projects", "args": {}}))
        # Our scheme by every route: fetch, a frame, a new window, a navigation.
        fetched = wd.execute_async(
            "const done = arguments[0];"
            "fetch('reraduz://app/index.html').then(r => r.text()).then(t => done('read ' + t.length),"
            " () => done('refused'))")
        self.assertEqual(fetched, "refused")
        framed = wd.execute_async(
            "const done = arguments[0]; const f = document.createElement('iframe');"
            "f.src = 'reraduz://app/index.html'; document.body.appendChild(f);"
            "setTimeout(() => { let t; try { t = f.contentDocument && f.contentDocument.title; }"
            " catch (e) { t = 'cross-origin'; } done(String(t)); }, 1500);")
        self.assertNotEqual(framed, TITLE)
        # A new window from a click (so that no pop-up blocker decides instead): window.open
        # returns only once the shell has answered, with null when it made no window.
        handles = set(wd.handles())
        wd.execute("document.body.insertAdjacentHTML('beforeend', '<button id=open>open</button>');"
                   "document.getElementById('open').onclick = () => { window.opened = ["
                   " navigator.userActivation.isActive, String(window.open('reraduz://app/index.html'))]; };")
        button = wd.call("POST", "/element", {"using": "css selector", "value": "#open"})
        wd.call("POST", f"/element/{next(iter(button.values()))}/click")
        self.assertEqual(wait_for(lambda: wd.execute("return window.opened ?? null"), what="the click"),
                         [True, "null"])
        self.assertEqual(set(wd.handles()), handles)
        wd.execute("location.href = 'reraduz://app/index.html'")
        time.sleep(1.5)
        self.assertTrue(wd.call("GET", "/url").startswith(self.site.url))
        self.assertEqual(wd.execute("return typeof window.webkit?.messageHandlers?.reraduz"), "undefined")
        self.assertEqual(wd.execute("return document.title"), "harness")
        # The launcher page itself is still fine.
        wd.switch(wd.launcher_handle)
        self.assertEqual(wd.bridge({"cmd": "app_version", "args": {}}), ok(VERSION))
        self.assertEqual(wd.bridge({"op": "window.exists", "label": "reraduz-0123abcd"}), ok(True))
        self.assertEqual(wd.bridge({"op": "window.create", "label": "reraduz-0123abcd", "url": self.site.url}),
                         error("A window with that label is already open."))
        del handle

    def test_closing_a_harness_window_shows_the_launcher(self):
        wd = self.drive()
        harness = self.harness_window()
        wd.switch(wd.launcher_handle)
        self.assertEqual(wd.bridge({"op": "window.hide", "label": "setup"}), ok(None))
        wait_for(lambda: not visible(wd, wd.launcher_handle), what="the launcher hidden")
        wd.switch(harness)
        wd.call("DELETE", "/window")
        wait_for(lambda: visible(wd, wd.launcher_handle), what="the launcher shown")
        self.assertEqual(wd.handles(), [wd.launcher_handle])
        # No project was open: nothing to close.
        self.assertNotIn("closing the open project", self.install.log_messages())

    def test_projects_shortcut_shows_the_launcher_from_a_harness_window(self):
        wd = self.drive()
        harness = self.harness_window(path="keys.html")
        # Keys reach the page before the menu: a page's own Ctrl+Z stays its own.
        wd.keys(CTRL, "z")
        wait_for(lambda: wd.execute("return window.keys") == ["z"], what="the page to see Ctrl+Z")
        wd.switch(wd.launcher_handle)
        wd.bridge({"op": "window.hide", "label": "setup"})
        wait_for(lambda: not visible(wd, wd.launcher_handle), what="the launcher hidden")
        wd.switch(harness)
        wd.keys(CTRL, SHIFT, "p")
        wait_for(lambda: visible(wd, wd.launcher_handle), what="the launcher shown by Ctrl+Shift+P")
        self.assertIn(harness, wd.handles())
        wd.switch(harness)
        self.assertEqual(wd.execute("return window.keys"), ["z"])  # the page could not take it

    # -- With a project open (stand-in gateway, keyring, stand-in harness) ---------------

    def with_gateway(self):
        if not GATEWAY:
            self.skipTest("RERADUZ_STANDIN_GATEWAY is not set")
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("no session bus with a keyring (run inside dbus-run-session)")
        self.gateway = subprocess.Popen([GATEWAY], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: (self.gateway.terminate(), self.gateway.wait(10), self.gateway.stdout.close()))
        line = self.gateway.stdout.readline()
        self.assertIn("listening", line)

    def open_project(self, name):
        """Adds a folder with a demo key and opens it the way the launcher page does;
        returns (project id, harness window handle)."""
        wd = self.wd
        folder = os.path.join(self.install.root, name)
        os.makedirs(folder, exist_ok=True)
        added = wd.bridge({"cmd": "add_project", "args": {"request": {
            "path": folder, "api_key": DEMO_KEY, "project_identifier": None, "display_name": None}}})
        self.assertTrue(added["ok"], added)
        pid = added["value"]["id"]
        opened = wd.bridge({"cmd": "open_project", "args": {"id": pid}})
        self.assertTrue(opened["ok"], opened)
        before = set(wd.handles())
        label = "reraduz-" + pid[:8]
        self.assertEqual(wd.bridge({"op": "window.create", "label": label, "url": opened["value"],
                                    "title": f"{name} \u2014 Ingrove Reraduz", "width": 1280, "height": 860}),
                         ok(None))
        self.assertEqual(wd.bridge({"op": "window.hide", "label": "setup"}), ok(None))
        handle = wait_for(lambda: set(wd.handles()) - before, what="the harness window").pop()
        return pid, handle

    def harness_processes(self):
        """Harness processes started from this install (their command line names its entry)."""
        return processes_matching(lambda cmd: self.install.root in cmd and "bin.js" in cmd)

    def test_closing_the_harness_window_stops_the_project_then_shows_the_launcher(self):
        self.with_gateway()
        wd = self.drive()
        _, harness = self.open_project("alpha")
        self.assertEqual(len(self.harness_processes()), 1)
        self.assertFalse(visible(wd, wd.launcher_handle))
        wd.switch(harness)
        wd.call("DELETE", "/window")
        wait_for(lambda: visible(wd, wd.launcher_handle), what="the launcher shown", timeout=30)
        # By the time the launcher is back, the project has been stopped.
        self.assertIn("closing the open project", self.install.log_messages())
        self.assertEqual(self.harness_processes(), [])

    def test_reopening_a_project_whose_window_is_open_focuses_it_without_a_restart(self):
        self.with_gateway()
        wd = self.drive()
        pid, harness = self.open_project("alpha")
        running = self.harness_processes()
        self.assertEqual(len(running), 1)
        # Back to the list, as "Projects\u2026" does, and Open the same project on the page.
        wd.switch(wd.launcher_handle)
        wd.bridge({"op": "window.focus", "label": "setup"})
        wd.execute("location.reload()")
        wait_for(lambda: wd.execute("return document.querySelectorAll('.entry').length") == 1, what="the list")
        wd.execute("document.querySelector('[data-id=\"%s\"] button.primary').click()" % pid)
        wait_for(lambda: not visible(wd, wd.launcher_handle), what="the launcher hidden", timeout=30)
        self.assertEqual(sorted(wd.handles()), sorted([wd.launcher_handle, harness]))
        self.assertEqual(self.harness_processes(), running)  # the same harness, not restarted
        self.assertTrue(visible(wd, harness))
        self.shot("reopened-project")
        # The window still reaches its harness on the address the open first answered.
        wd.switch(wd.launcher_handle)
        again = wd.bridge({"cmd": "open_project", "args": {"id": pid}})
        self.assertTrue(again["ok"], again)
        wd.switch(harness)
        self.assertEqual(wd.execute("return location.href"), again["value"])
        self.assertEqual(self.harness_processes(), running)

    def test_opening_another_project_closes_the_first_ones_window(self):
        self.with_gateway()
        wd = self.drive()
        first_id, first = self.open_project("alpha")
        first_harness = self.harness_processes()
        first_url = wd.bridge({"cmd": "open_project", "args": {"id": first_id}})["value"]
        wd.switch(wd.launcher_handle)
        _, second = self.open_project("beta")
        now = self.harness_processes()
        self.assertEqual(len(now), 1)
        self.assertNotEqual(now, first_harness)
        # The first session ended with the open of the second: its window went with it.
        wait_for(lambda: first not in wd.handles(), what="the first project's window closed")
        self.assertIn(second, wd.handles())
        wd.switch(second)
        wait_for(lambda: wd.execute("return document.readyState") == "complete", what="the second page")
        self.assertNotEqual(wd.execute("return location.href"), first_url)

    def test_a_left_over_window_does_not_stop_the_project_open_now(self):
        self.with_gateway()
        wd = self.drive()
        first_id, _ = self.open_project("alpha")
        first_url = wd.bridge({"cmd": "open_project", "args": {"id": first_id}})["value"]
        wd.switch(wd.launcher_handle)
        _, second = self.open_project("beta")
        running = self.harness_processes()
        closings = self.install.log_messages().count("closing the open project")
        # A window on the first project's old address (an answer that came too late).
        wd.switch(wd.launcher_handle)
        before = set(wd.handles())
        self.assertEqual(wd.bridge({"op": "window.create", "label": "reraduz-00000000", "url": first_url,
                                    "title": "alpha", "width": 800, "height": 600}), ok(None))
        stale = wait_for(lambda: set(wd.handles()) - before, what="the left-over window").pop()
        wd.switch(stale)
        wd.call("DELETE", "/window")
        wait_for(lambda: stale not in wd.handles(), what="the left-over window closed")
        self.assertEqual(self.install.log_messages().count("closing the open project"), closings)
        self.assertEqual(self.harness_processes(), running)
        self.assertIn(second, wd.handles())
        # Closing the window of the project open now still stops it.
        wd.switch(second)
        wd.call("DELETE", "/window")
        wait_for(lambda: visible(wd, wd.launcher_handle), what="the launcher shown", timeout=30)
        self.assertEqual(self.install.log_messages().count("closing the open project"), closings + 1)
        self.assertEqual(self.harness_processes(), [])

    def close_launcher(self):
        """Closes the launcher window as its close button does (the driver's own close
        would take the window out of its list even when it is only hidden)."""
        self.wd.switch(self.wd.launcher_handle)
        self.wd.execute("window.close()")

    def test_closing_the_launcher_hides_it_while_a_project_window_is_open(self):
        self.with_gateway()
        wd = self.drive()
        _, harness = self.open_project("alpha")
        wd.switch(wd.launcher_handle)
        wd.bridge({"op": "window.focus", "label": "setup"})
        wait_for(lambda: visible(wd, wd.launcher_handle), what="the launcher shown")
        self.close_launcher()
        wait_for(lambda: not visible(wd, wd.launcher_handle), what="the launcher hidden")
        self.assertIn(wd.launcher_handle, wd.handles())
        # "Projects\u2026" brings it back.
        wd.switch(harness)
        wd.keys(CTRL, SHIFT, "p")
        wait_for(lambda: visible(wd, wd.launcher_handle), what="the launcher shown by Ctrl+Shift+P")
        self.close_launcher()
        wait_for(lambda: not visible(wd, wd.launcher_handle), what="the launcher hidden again")
        # So does a second launch.
        second = self.install.start()
        _, err = second.communicate(timeout=20)
        self.assertEqual(second.returncode, 0, err)
        wait_for(lambda: visible(wd, wd.launcher_handle), what="the launcher shown by a second launch")
        self.assertEqual(len(self.harness_processes()), 1)
        # With the project window gone, closing the launcher quits.
        wd.switch(harness)
        wd.call("DELETE", "/window")
        wait_for(lambda: visible(wd, wd.launcher_handle), what="the launcher shown", timeout=30)
        try:
            self.close_launcher()
        except WebDriverError:
            pass  # the program may be gone before the script's answer
        wait_for(lambda: "exited" in self.install.log_messages(), what="exit", timeout=30)
        self.assertEqual(self.harness_processes(), [])

    def listening_sockets(self, pid):
        """The TCP sockets the process listens on (their inodes)."""
        owned = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                owned.add(target[8:-1])
        found = set()
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in owned:  # LISTEN
                        found.add(fields[9])
        return found

    def test_cancel_ends_an_open_the_gateway_does_not_answer(self):
        self.with_gateway()
        wd = self.drive()
        folder = os.path.join(self.install.root, "alpha")
        os.makedirs(folder)
        added = wd.bridge({"cmd": "add_project", "args": {"request": {
            "path": folder, "api_key": DEMO_KEY, "project_identifier": None, "display_name": None}}})
        self.assertTrue(added["ok"], added)
        # The list, while the gateway still answers the page's own update check.
        wd.execute("location.reload()")
        wait_for(lambda: wd.execute("return document.querySelectorAll('.entry').length") == 1, what="the list")
        wait_for(lambda: wd.execute("return document.querySelector('footer').textContent.includes('available')"),
                 what="the update check answered")
        # The gateway now takes the connection and never says a word.
        self.gateway.terminate()
        self.gateway.wait(10)
        hang = socket.socket()
        hang.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        hang.bind(("127.0.0.1", 47443))
        hang.listen(8)
        self.addCleanup(hang.close)
        app = [p for p in self.install.processes() if open(f"/proc/{p}/cmdline", "rb").read().startswith(
            self.install.app.encode())][0]
        listening = self.listening_sockets(app)
        registry = open(os.path.join(self.install.data_dir, "projects.json")).read()
        wd.execute("document.querySelector('.entry button.primary').click()")
        wait_for(lambda: wd.execute("return document.activeElement.dataset.key") == "cancel-open",
                 what="the Cancel button focused")
        time.sleep(3.5)  # long enough to show the time spent
        self.shot("opening-with-cancel")
        hang.settimeout(10)
        call, _ = hang.accept()  # the whoami call, waiting
        self.addCleanup(call.close)
        wd.execute("document.activeElement.click()")
        wait_for(lambda: wd.execute("return document.querySelectorAll('.entry').length") == 1,
                 what="the list back", timeout=2)
        # The call was given up at once, not left to its time limit.
        call.settimeout(2)
        while call.recv(4096):
            pass
        self.assertIsNone(wd.execute("return document.querySelector('main > [role=alert]')"))
        # Nothing was left running, nothing listens, the list is as it was; no window comes.
        time.sleep(2)
        self.assertEqual(self.harness_processes(), [])
        self.assertEqual(self.listening_sockets(app), listening)
        self.assertEqual(open(os.path.join(self.install.data_dir, "projects.json")).read(), registry)
        self.assertEqual(wd.handles(), [wd.launcher_handle])
        self.assertTrue(visible(wd, wd.launcher_handle))

    def test_quit_with_a_project_open_stops_it_then_logs_exited(self):
        self.with_gateway()
        wd = self.drive()
        _, harness = self.open_project("alpha")
        self.assertEqual(len(self.harness_processes()), 1)
        wd.keys(CTRL, "q")
        wait_for(lambda: "exited" in self.install.log_messages(), what="exit", timeout=30)
        messages = self.install.log_messages()
        self.assertEqual(messages[-1], "exited")
        self.assertIn("closing the open project", messages)
        self.assertLess(messages.index("closing the open project"), messages.index("exited"))
        self.assertEqual(self.harness_processes(), [])

    # -- The launcher page as a user meets it ------------------------------------------

    def register(self, count, long_tail=None):
        """Writes a registry of `count` projects whose folders exist (no saved keys, so
        opening one fails); returns their records."""
        projects = []
        for i in range(count):
            folder = os.path.join(self.install.root, "code", f"team-{i % 7}", f"service-{i + 1}")
            if long_tail and i == 0:
                folder = os.path.join(self.install.root, *(["a-rather-long-folder-name"] * 8), long_tail)
            os.makedirs(folder, exist_ok=True)
            projects.append({"id": f"{i:08x}-0000-4000-8000-000000000000", "path": folder,
                             "display_name": f"Service {i + 1}", "project_identifier": None,
                             "project_name": "Platform", "key_prefix": "qtx_b0d00000",
                             "environment": "production", "last_opened_at": count - i})
        os.makedirs(self.install.data_dir, exist_ok=True)
        with open(os.path.join(self.install.data_dir, "projects.json"), "w") as f:
            json.dump({"schema_version": 1, "projects": projects}, f)
        return projects

    def shot(self, name):
        """A screenshot of the display, for a person to look at (RERADUZ_SHOTS)."""
        where = os.environ.get("RERADUZ_SHOTS")
        if where:
            os.makedirs(where, exist_ok=True)
            xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True)
            subprocess.run(["convert", "xwd:-", os.path.join(where, name + ".png")], input=xwd.stdout, check=True)

    def list_page(self, count, **kw):
        projects = self.register(count, **kw)
        wd = self.drive()
        wait_for(lambda: wd.execute("return document.querySelectorAll('.entry').length") == count,
                 what="the list")
        return wd, projects

    def test_a_failed_open_is_shown_below_the_list_in_view_and_focused(self):
        wd, _ = self.list_page(50)
        wd.execute("document.querySelectorAll('.entry button')[6].click()")  # Open Service 4
        box = wait_for(lambda: wd.execute(
            "const b = document.querySelector('main > [role=alert]'); if (!b) return null;"
            "const r = b.getBoundingClientRect();"
            "return {after: b.previousElementSibling.id, focused: document.activeElement === b,"
            " text: b.textContent}"), what="the error")
        self.assertEqual((box["after"], box["focused"]), ("project-list", True), box)
        self.assertTrue(box["text"])
        time.sleep(1)  # still in view once the rows around it have been laid out
        self.assertTrue(wd.execute("const r = document.querySelector('main > [role=alert]').getBoundingClientRect();"
                                   "return r.top >= 0 && r.bottom <= innerHeight + 1"))
        self.shot("open-failed-50-" + ("dark" if self.install.env.get("GTK_THEME") else "light"))

    def test_remove_asks_in_the_row_and_cancel_is_the_default(self):
        wd, projects = self.list_page(3)
        wd.execute("document.querySelector('[aria-label=\"Remove Service 2\"]').focus()")
        wd.keys("Return")
        question = wait_for(lambda: wd.execute(
            "const q = document.querySelector('.confirm-question'); return q && q.textContent"), what="the question")
        self.assertEqual(question, "Remove Service 2 from your projects? Its saved key will be deleted from "
                                   "this computer.")
        self.assertEqual(wd.execute("return document.activeElement.textContent"), "Cancel")
        self.shot("remove-question-" + ("dark" if self.install.env.get("GTK_THEME") else "light"))
        wd.keys("Return")  # the default: nothing removed
        wait_for(lambda: wd.execute("return !document.querySelector('.confirm')"), what="the question closed")
        self.assertEqual(wd.execute("return document.activeElement.getAttribute('aria-label')"), "Remove Service 2")
        wd.keys("Return")
        wait_for(lambda: wd.execute("return !!document.querySelector('.confirm')"), what="the question again")
        wd.keys("Tab")
        wd.keys("Return")
        wait_for(lambda: wd.execute("return document.querySelectorAll('.entry').length") == 2, what="removed")
        with open(os.path.join(self.install.data_dir, "projects.json")) as f:
            left = [p["display_name"] for p in json.load(f)["projects"]]
        self.assertEqual(sorted(left), ["Service 1", "Service 3"])

    def test_keyboard_names_focus_ring_and_long_paths(self):
        wd, _ = self.list_page(2, long_tail="payments-service")
        # Escape leaves the add screen reached from the list, and focus lands on a control.
        wd.execute("document.querySelector('[data-key=add]').click()")
        wait_for(lambda: wd.execute("return document.querySelector('h1').textContent") == "Add a project")
        wd.keys("Escape")
        wait_for(lambda: wd.execute("return document.querySelector('h1').textContent") == "Your projects",
                 what="back on the list")
        self.assertEqual(wd.execute("return document.activeElement.getAttribute('aria-label')"), "Open Service 1")
        names = wd.execute("return [...document.querySelectorAll('.entry button')].map(b => b.getAttribute('aria-label'))")
        self.assertEqual(names, ["Open Service 1", "Remove Service 1", "Open Service 2", "Remove Service 2"])
        # The keyboard focus ring: the accent outside an ink ring.
        wd.keys("Tab")
        wd.keys(SHIFT, "Tab")
        ring = wd.execute("const s = getComputedStyle(document.activeElement);"
                          "return [s.outlineColor, s.outlineStyle, s.boxShadow]")
        self.assertEqual(ring[:2], ["rgb(1, 235, 253)", "solid"])
        self.assertIn("rgb(4, 34, 43)", ring[2])
        # A long path keeps its last folder in view; the full path is its title.
        path = wd.execute("const p = document.querySelector('.entry-path'); const h = p.querySelector('.path-head');"
                          "const t = p.querySelector('.path-tail');"
                          "return {title: p.title, headCut: h.scrollWidth > h.clientWidth,"
                          " tail: t.scrollWidth <= t.clientWidth ? t.textContent : 'cut'}")
        self.assertTrue(path["title"].endswith("/payments-service"))
        self.assertEqual((path["headCut"], path["tail"]), (True, "/payments-service"))

    def test_a_long_list_has_a_filter_and_enter_opens_the_single_match(self):
        wd, projects = self.list_page(5000)
        self.assertEqual(wd.execute("return document.activeElement.id"), "filter")
        for key in ["s", "e", "r", "v", "i", "c", "e", "minus", "4", "2", "1", "7"]:
            wd.keys(key)
        wait_for(lambda: wd.execute("return document.querySelector('#filter-status').textContent") ==
                 "1 of 5000 projects", what="one match")
        self.assertEqual(wd.execute("return [...document.querySelectorAll('.entry')]"
                                    ".filter(e => e.getClientRects().length).map(e => e.dataset.id)"),
                         [projects[4216]["id"]])
        self.shot("filter-" + ("dark" if self.install.env.get("GTK_THEME") else "light"))
        wd.keys("Return")
        # No key was saved for it: the open fails, and says so below the (filtered) list.
        wait_for(lambda: wd.execute("return !!document.querySelector('main > [role=alert]')"), timeout=30,
                 what="the open tried")
        self.assertEqual(wd.execute("return document.activeElement.getAttribute('role')"), "alert")

    # -- Single instance, crash, start-up failure, exit -----------------------------------
    # -- Single instance, crash, start-up failure, exit -----------------------------------

    def test_second_launch_shows_the_existing_launcher(self):
        wd = self.drive()
        self.assertTrue(os.path.exists(self.install.socket))
        mode = stat.S_IMODE(os.stat(self.install.socket).st_mode)
        self.assertEqual(mode & 0o077, 0, oct(mode))
        wd.bridge({"op": "window.hide", "label": "setup"})
        wait_for(lambda: not visible(wd, wd.launcher_handle), what="the launcher hidden")
        second = self.install.start()
        out, err = second.communicate(timeout=20)
        self.assertEqual(second.returncode, 0, err)
        wait_for(lambda: visible(wd, wd.launcher_handle), what="the launcher shown by the second launch")
        self.assertEqual(wd.handles(), [wd.launcher_handle])
        self.assertEqual(self.install.log_messages().count(f"Ingrove Reraduz {VERSION} starting"), 1)

    def test_a_second_launch_asks_before_it_starts_a_thread(self):
        # The test plays the running copy: it holds the lock, listens where the program
        # looks, and looks at the second launch while that waits for the answer. The guard
        # changes the process's umask for a moment, which is only safe while no other
        # thread exists.
        with self.install.hold_lock(), socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as running:
            running.bind(self.install.socket)
            running.listen(1)
            running.settimeout(30)
            second = self.install.start()
            try:
                conn, _ = running.accept()
                with conn:
                    conn.settimeout(30)
                    self.assertEqual(conn.recv(16), b"show\n")
                    with open(f"/proc/{second.pid}/status") as f:
                        threads = [l.split()[1] for l in f if l.startswith("Threads:")]
                    conn.sendall(b"ok\n")
                _, err = second.communicate(timeout=20)
            finally:
                if second.poll() is None:
                    second.kill()
                    second.wait()
        self.assertEqual(threads, ["1"])
        self.assertEqual(second.returncode, 0, err)
        self.assertEqual(self.install.log_messages(), [])

    def test_after_a_crash_the_next_launch_starts(self):
        first = self.install.start()
        wait_for(lambda: os.path.exists(self.install.socket), what="the first copy's socket")
        wait_for(lambda: self.install.log_messages(), what="the first start")
        first.send_signal(signal.SIGKILL)
        first.wait(10)
        self.assertTrue(os.path.exists(self.install.socket))  # left behind
        again = self.install.start()
        wait_for(lambda: self.install.log_messages().count(f"Ingrove Reraduz {VERSION} starting") == 2,
                 what="the second start")
        # It is the running copy now: a third launch finds it and ends at once.
        third = self.install.start()
        third.communicate(timeout=20)
        self.assertEqual(third.returncode, 0)
        self.assertIsNone(again.poll())
        again.send_signal(signal.SIGTERM)
        _, err = again.communicate(timeout=30)
        self.assertEqual(again.returncode, 0, err)
        self.assertEqual(self.install.log_messages()[-1], "exited")
        self.assertFalse(os.path.exists(self.install.socket))

    def test_a_launch_that_cannot_make_sure_it_is_alone_says_so_and_does_not_run(self):
        # A running copy that takes the connection and never answers, and a runtime folder
        # other users can write to. Either way the launch must not run (two copies would
        # write the same project list), and must not vanish without a word.
        def silent_copy():
            lock = self.install.hold_lock()
            running = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            running.bind(self.install.socket)
            running.listen(1)
            return [lock, running], "did not answer within 10 seconds"

        def open_folder():
            os.chmod(self.install.runtime_dir, 0o755)
            return [], "is open to other users (mode 0755)"

        for arrange in (silent_copy, open_folder):
            with self.subTest(arrange.__name__):
                held, says = arrange()
                err_path = os.path.join(self.install.root, "stderr.txt")
                with open(err_path, "w") as err:
                    launch = subprocess.Popen([self.install.app], env=self.install.env,
                                              stdout=subprocess.DEVNULL, stderr=err)
                try:
                    wait_for(lambda: any(says in m for m in self.install.log_messages()),
                             what="the log line", timeout=40)
                    with open(err_path) as f:
                        self.assertIn("Ingrove Reraduz cannot start: ", f.read())
                    # It waits in its message dialog instead of ending unseen.
                    time.sleep(1)
                    self.assertIsNone(launch.poll())
                    if XKEYS and not WAYLAND:
                        # The dialog is centred, under the pointer of a display without a
                        # window manager, so it has the keyboard: Return closes it.
                        subprocess.run([XKEYS, "Return"], timeout=10)
                        self.assertEqual(launch.wait(20), 1)
                finally:
                    if launch.poll() is None:
                        launch.kill()
                    launch.wait()
                    for h in held:
                        h.close()
                    os.chmod(self.install.runtime_dir, 0o700)
                    if os.path.exists(self.install.socket):
                        os.unlink(self.install.socket)
                self.assertNotIn(f"Ingrove Reraduz {VERSION} starting", self.install.log_messages())

    def test_quit_with_no_project_logs_only_exited(self):
        wd = self.drive()
        wd.keys(CTRL, "q")
        wait_for(lambda: "exited" in self.install.log_messages(), what="exit")
        self.assertEqual(self.install.log_messages(), [f"Ingrove Reraduz {VERSION} starting", "exited"])
        wait_for(lambda: not os.path.exists(self.install.socket), what="the socket removed")

    def test_incomplete_installation_fails_start_up(self):
        bare = Install(with_resources=False)
        try:
            proc = bare.start()
            _, err = proc.communicate(timeout=30)
            err = own_stderr(err)
            self.assertNotEqual(proc.returncode, 0)
            self.assertTrue(err.startswith("Failed to setup app: This installation of Ingrove Reraduz is "
                                           "incomplete \u2014 the bundled Node runtime ("), err)
            self.assertIn(" and the harness entry (", err)
            messages = bare.log_messages()
            self.assertEqual(messages, [f"Ingrove Reraduz {VERSION} starting"])
            self.assertFalse(os.path.exists(bare.socket))
        finally:
            bare.cleanup()


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        if _display:
            _display.terminate()
