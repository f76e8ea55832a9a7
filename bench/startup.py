#!/usr/bin/env python3
"""Start-up of the launcher: from the process's start to the launcher page's first
list_projects answered, and the resident memory once started.

  bench/startup.py [--app PATH] [--runs N]

The program must be a development or test build (RERADUZ_AUTOMATION=ON), whose
start-up probe (RERADUZ_STARTUP_PROBE) prints the moment the first list_projects is
answered. Each run uses a fresh HOME and XDG directories; the program is copied into
an installed-looking layout so that start-up finds its runtime and harness entry.
A virtual display is started when DISPLAY is not set.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def layout(app, root):
    bin_dir = os.path.join(root, "inst", "bin")
    share = os.path.join(root, "inst", "share", "ingrove-reraduz")
    entry = os.path.join(share, "resources", "reraduz", "cli", "lib")
    os.makedirs(bin_dir)
    os.makedirs(os.path.join(share, "binaries"))
    os.makedirs(entry)
    os.symlink(shutil.which("node") or "/bin/true", os.path.join(share, "binaries", "ingrove-node"))
    with open(os.path.join(entry, "bin.js"), "w") as f:
        f.write("\n")
    target = os.path.join(bin_dir, "ingrove-reraduz")
    shutil.copy2(app, target)
    return target


def environment(root):
    env = dict(os.environ)
    home = os.path.join(root, "home")
    run = os.path.join(root, "run")
    os.makedirs(home, exist_ok=True)
    os.makedirs(run, mode=0o700, exist_ok=True)
    env.update(HOME=home, XDG_RUNTIME_DIR=run, XDG_CACHE_HOME=os.path.join(root, "cache"),
               XDG_CONFIG_HOME=os.path.join(root, "config"), WEBKIT_DISABLE_DMABUF_RENDERER="1",
               NO_AT_BRIDGE="1")
    env.pop("XDG_DATA_HOME", None)
    return env


PROBE = re.compile(r"startup-probe: list_projects answered at (\d+) us")


def one_run(app, env, keep=False):
    """Seconds from the spawn to the first list_projects answered, and the process."""
    env = dict(env, RERADUZ_STARTUP_PROBE="1" if keep else "quit")
    start = time.time()
    proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    answered = None
    for line in proc.stderr:
        m = PROBE.search(line)
        if m:
            answered = int(m.group(1)) / 1e6
            break
    if answered is None:
        proc.wait()
        raise SystemExit("the program ended without answering list_projects "
                         "(is it a build with RERADUZ_AUTOMATION=ON?)")
    if not keep:
        proc.stderr.close()
        proc.wait(30)
    return answered - start, proc


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def children(pid):
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                with open(f"/proc/{p}/comm") as f:
                    out.append((int(p), f.read().strip()))
        except OSError:
            pass
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", default=os.path.join(ROOT, "build", "dev", "src", "desktop", "ingrove-reraduz"))
    ap.add_argument("--runs", type=int, default=15)
    args = ap.parse_args()

    xvfb = None
    if not os.environ.get("DISPLAY"):
        num = 150 + os.getpid() % 100
        xvfb = subprocess.Popen(["Xvfb", f":{num}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.environ["DISPLAY"] = f":{num}"
        time.sleep(1)
    root = tempfile.mkdtemp(prefix="rrz-bench-")
    try:
        app = layout(args.app, root)
        # One warm-up start (shared libraries into the page cache), not counted.
        one_run(app, environment(os.path.join(root, "warm")))
        times = []
        for i in range(args.runs):
            seconds, _ = one_run(app, environment(os.path.join(root, f"run{i}")))
            times.append(seconds * 1000)
        times.sort()
        print(f"start to first list_projects answered, {args.runs} runs: "
              f"median {statistics.median(times):.0f} ms, min {times[0]:.0f} ms, max {times[-1]:.0f} ms")

        _, proc = one_run(app, environment(os.path.join(root, "mem")), keep=True)
        time.sleep(1.0)
        own = rss_kib(proc.pid)
        helpers = [(name, rss_kib(pid)) for pid, name in children(proc.pid)]
        anon = rss_kib(proc.pid, "RssAnon")
        print(f"resident memory 1 s after start: launcher process {own / 1024:.0f} MiB "
              f"({anon / 1024:.0f} MiB of it private, the rest mapped libraries); "
              + ", ".join(f"{name} {kib / 1024:.0f} MiB" for name, kib in helpers)
              + f"; together {(own + sum(k for _, k in helpers)) / 1024:.0f} MiB")
        proc.send_signal(signal.SIGTERM)
        proc.stderr.close()
        proc.wait(30)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        if xvfb:
            xvfb.terminate()


if __name__ == "__main__":
    sys.exit(main())
