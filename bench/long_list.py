#!/usr/bin/env python3
"""The launcher with a long project list: how soon the list is on screen, and where
the time goes (the list_projects command, the page's rendering, layout).

  bench/long_list.py --app PATH [--projects 5000] [--runs 5]

PATH must be a build with RERADUZ_AUTOMATION=ON (WebKitWebDriver drives it); for the
figures that matter, an optimised one (CMAKE_BUILD_TYPE=Release -DRERADUZ_AUTOMATION=ON).
Each project's folder exists, so the per-project folder check does real work. Runs under
a virtual display when DISPLAY is not set. Uses the WebDriver helpers of the GUI suite.
"""
import argparse
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--projects", type=int, default=5000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    os.environ["RERADUZ_APP"] = os.path.abspath(args.app)
    os.environ.setdefault("RERADUZ_SOURCE_ROOT", ROOT)
    sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
    import gui_test as g  # noqa: E402  (reads RERADUZ_APP at import)

    g.ensure_display()
    case = g.GuiTest("test_a_long_list_has_a_filter_and_enter_opens_the_single_match")
    case.setUp()
    try:
        case.register(args.projects)
        wd = case.drive()
        count = lambda: wd.execute("return document.querySelectorAll('.entry').length")

        def quietly(script):
            # While the page reloads, a script may find no page to run in.
            try:
                return wd.execute(script)
            except g.WebDriverError:
                return None
        g.wait_for(lambda: count() == args.projects, timeout=60, what="the list")

        shown, painted, calls, layout_auto, layout_all = [], [], [], [], []
        for run in range(args.runs):
            if run:
                origin = wd.execute("return performance.timeOrigin")
                wd.execute("location.reload()")
                g.wait_for(lambda: quietly("return performance.timeOrigin")
                           not in (origin, None), timeout=60, what="the page reloaded")
            marks = g.wait_for(lambda: quietly(
                "const m = ['reraduz:list-shown', 'reraduz:list-painted'].map("
                " n => performance.getEntriesByName(n)[0]?.startTime ?? null);"
                "return m[1] === null ? null : m"), timeout=60, what="the list painted")
            shown.append(marks[0])
            painted.append(marks[1])
            # The command alone, as the page calls it (bridge and JSON included).
            calls.append(wd.execute_async(
                "const done = arguments[0]; const t = performance.now();"
                "window.webkit.messageHandlers.reraduz.postMessage({cmd: 'list_projects', args: {}})"
                ".then(() => done(performance.now() - t))"))
            # Full layout of the list: rows off screen skipped (as shipped) or all laid out.
            layout_auto.append(wd.execute(
                "const m = document.querySelector('main'); m.style.width = '619px';"
                "const t = performance.now(); document.body.offsetHeight; const d = performance.now() - t;"
                "m.style.width = ''; document.body.offsetHeight; return d"))
            layout_all.append(wd.execute(
                "const s = document.createElement('style'); s.textContent = '.entry{content-visibility:visible}';"
                "document.head.append(s); const t = performance.now(); document.body.offsetHeight;"
                "const d = performance.now() - t; s.remove(); document.body.offsetHeight; return d"))

        def line(name, values):
            print(f"{name:58s} median {statistics.median(values):7.1f} ms   "
                  f"min {min(values):7.1f}   max {max(values):7.1f}")

        print(f"{args.projects} projects, {args.runs} page loads, {os.path.basename(args.app)}")
        line("page start -> list in the document", shown)
        line("page start -> list painted", painted)
        line("list_projects round trip (command + bridge + JSON)", calls)
        line("layout of the whole page, off-screen rows skipped", layout_auto)
        line("layout of the whole page, every row laid out", layout_all)
    finally:
        if case.wd:
            case.wd.quit()
        case.install.cleanup()
        if g._display:
            g._display.terminate()


if __name__ == "__main__":
    main()
