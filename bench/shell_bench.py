#!/usr/bin/python3
"""Measures the desktop program as a user runs it, on a virtual display and a
private session bus (run it under tools/with-session.sh):

  - time from launch to the first command answer a page receives,
  - proportional set size (PSS) of the whole process tree, WebKit's
    processes included, with the main and the Binder window open,
  - CPU used by that tree while idle.

Usage: shell_bench.py PATH-TO-pellcove-desktop [--launches N] [--idle SECONDS]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from tray_host import TrayHost  # noqa: E402


def fresh_environment(home):
    env = dict(os.environ)
    for name, variable in (("config", "XDG_CONFIG_HOME"), ("cache", "XDG_CACHE_HOME"),
                           ("data", "XDG_DATA_HOME"), ("runtime", "XDG_RUNTIME_DIR")):
        folder = os.path.join(home, name)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        env[variable] = folder
    env["PELLCOVE_REPORT_FIRST_REPLY"] = "1"
    return env


def launch_to_first_answer(program, env):
    """Milliseconds from exec to the first answer a page receives."""
    start = time.monotonic_ns()
    process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    for line in process.stderr:
        match = re.match(r"first reply at (\d+) us", line)
        if match:
            # Keep reading, so that a full pipe never stalls the program.
            threading.Thread(target=lambda: process.stderr.read(), daemon=True).start()
            return process, (int(match.group(1)) * 1000 - start) / 1e6
    raise RuntimeError("the program ended before any answer")


def tree(root):
    """The pid of `root` and of every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(children.get(pid, []))
    return pids


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            continue
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--launches", type=int, default=5)
    parser.add_argument("--idle", type=float, default=60.0)
    args = parser.parse_args()
    program = os.path.abspath(args.program)

    tray_host = TrayHost()
    home = tempfile.mkdtemp(prefix="pellcove-bench.")
    try:
        env = fresh_environment(home)
        times = []
        for _ in range(args.launches):
            process, ms = launch_to_first_answer(program, env)
            times.append(ms)
            process.kill()
            process.wait()
            time.sleep(0.5)  # its web processes end with it
        print(f"launch to first answer: first {times[0]:.0f} ms (empty data folders), "
              f"then median {sorted(times[1:])[len(times[1:]) // 2]:.0f} ms "
              f"over {len(times) - 1} launches")

        process, _ = launch_to_first_answer(program, env)
        # As a user would: the tray menu's "Binder…".
        tray_host.tray_of(process.pid).click("Binder…")
        time.sleep(5)  # both pages loaded and settled
        pids = tree(process.pid)
        print(f"PSS with both windows open: {pss_kib(pids) / 1024:.1f} MiB "
              f"in {len(pids)} processes")

        ticks_before, started = cpu_ticks(tree(process.pid)), time.monotonic()
        time.sleep(args.idle)
        ticks = cpu_ticks(tree(process.pid)) - ticks_before
        seconds = time.monotonic() - started
        print(f"idle CPU over {seconds:.0f} s: "
              f"{100.0 * ticks / os.sysconf('SC_CLK_TCK') / seconds:.2f} % of one core")
        process.kill()
        process.wait()
    finally:
        tray_host.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
