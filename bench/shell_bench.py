#!/usr/bin/python3
"""Measures the desktop program as a user runs it, on a virtual display and a
private session bus (run it under tools/with-session.sh):

  - time from launch to the first command answer a page receives,
  - proportional set size (PSS) of the whole process tree, WebKit's
    processes included, with the main and the Binder window open,
  - CPU used by that tree while idle, the pages' periodic refresh included.

Each figure comes with its reference, measured in the same run: launches
alternate with launches of the same program without WebKit's sandbox, and
memory and idle CPU are measured again for bench/bare_webview.py, the least a
WebKitGTK program here can be. The two programs never run at the same time,
so that neither shares the other's pages.

Usage: shell_bench.py PATH-TO-pellcove-desktop [--launches N] [--idle SECONDS]
"""

import argparse
import collections
import os
import re
import statistics
import struct
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from tray_host import TrayHost  # noqa: E402


BARE_WEBVIEW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bare_webview.py")


def fresh_environment(home):
    env = dict(os.environ)
    env.pop("PELLCOVE_NO_WEB_SANDBOX", None)
    for name, variable in (("config", "XDG_CONFIG_HOME"), ("cache", "XDG_CACHE_HOME"),
                           ("data", "XDG_DATA_HOME"), ("runtime", "XDG_RUNTIME_DIR")):
        folder = os.path.join(home, name)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        env[variable] = folder
    env["PELLCOVE_REPORT_FIRST_REPLY"] = "1"
    return env


def launch_to_first_answer(program, env, sandbox=True):
    """Milliseconds from exec to the first answer a page receives."""
    if not sandbox:
        env = dict(env, PELLCOVE_NO_WEB_SANDBOX="1")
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


# What the memory is, by the file mapped (first match wins).
KINDS = (
    ("Mesa's driver and libLLVM", ("/dri/", "libLLVM")),
    ("speech synthesis (flite)", ("libflite",)),
    ("WebKit and JavaScriptCore code", ("libwebkit2gtk", "libjavascriptcoregtk")),
    ("heap, stacks, anonymous", ("[heap]", "[stack]", "[anon]")),
)


def kind_of(path):
    return next((name for name, marks in KINDS if any(mark in path for mark in marks)), "other")


def mapped_frames(pid):
    """(page frame number, kind) of every page `pid` maps; reading frame
    numbers needs root."""
    page = os.sysconf("SC_PAGE_SIZE")
    regions, frames = [], []
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                match = re.match(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$", line)
                if match:
                    regions.append([int(match.group(1), 16), int(match.group(2), 16),
                                    kind_of(match.group(3).strip() or "[anon]"), 0])
                elif line.startswith("Rss:"):
                    regions[-1][3] = int(line.split()[1])
        with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            for start, end, kind, rss in regions:
                if rss == 0:
                    continue
                pagemap.seek(start // page * 8)
                for (entry,) in struct.iter_unpack("<Q", pagemap.read((end - start) // page * 8)):
                    if entry >> 63 and entry & ((1 << 55) - 1):  # present, frame known
                        frames.append((entry & ((1 << 55) - 1), kind))
    except OSError:
        pass
    return frames


def other_webkit_processes(pids):
    """Processes outside `pids` that map WebKitGTK: other WebKit programs."""
    others = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in pids:
            continue
        try:
            with open(f"/proc/{entry}/maps") as f:
                maps = f.read()
            if "libwebkit2gtk" in maps:
                others.append(int(entry))
        except OSError:
            continue
    return others


def pss_alone_kib_by_kind(pids):
    """PSS of the tree by kind of mapping, as if no other WebKit program ran:
    a page the tree maps counts as shared only with processes that map no
    WebKitGTK. Plain PSS depends on what else runs (another WebKitGTK program
    halves the library pages). Programs that start or end while this reads
    make it wrong: compare with plain PSS when no other WebKit program ran.
    Returns None where frame numbers cannot be read (not root)."""
    in_tree, kinds_of = collections.Counter(), {}
    for pid in pids:
        for frame, kind in mapped_frames(pid):
            in_tree[frame] += 1
            kinds_of.setdefault(frame, kind)
    if not in_tree:
        return None
    in_others = collections.Counter()
    for pid in other_webkit_processes(set(pids)):
        in_others.update(frame for frame, _ in mapped_frames(pid) if frame in in_tree)
    page_kib = os.sysconf("SC_PAGE_SIZE") / 1024
    kinds = {name: 0.0 for name, _ in KINDS}
    kinds["other"] = 0.0
    with open("/proc/kpagecount", "rb") as counts:
        for frame, count in in_tree.items():
            counts.seek(frame * 8)
            (mappings,) = struct.unpack("<Q", counts.read(8))
            sharers = max(count, mappings - in_others[frame])
            kinds[kinds_of[frame]] += page_kib * count / sharers
    return kinds


def process_names(pids):
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            continue
    return names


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


def median(values):
    return statistics.median(values) if values else float("nan")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def launch_bare_webview(env):
    process = subprocess.Popen([sys.executable, BARE_WEBVIEW], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    if process.stdout.readline().strip() != "loaded":
        raise RuntimeError("the reference web view ended before loading")
    return process


def measure_open(name, process, idle_seconds):
    """PSS and idle CPU of a running tree, printed as one block."""
    time.sleep(5)  # both pages loaded and settled
    pids = tree(process.pid)
    print(f"{name}: {len(pids)} processes ({', '.join(sorted(process_names(pids)))})")
    print(f"    PSS: {pss_kib(pids) / 1024:.1f} MiB "
          f"(while {len(other_webkit_processes(set(pids)))} processes of other WebKit programs ran)")
    kinds = pss_alone_kib_by_kind(pids)
    if kinds is None:
        print("    PSS without other WebKit programs: needs root")
    else:
        print(f"    PSS without other WebKit programs: {sum(kinds.values()) / 1024:.1f} MiB")
        for kind, kib in kinds.items():
            print(f"        {kind}: {kib / 1024:.1f} MiB")
    ticks_before, started = cpu_ticks(tree(process.pid)), time.monotonic()
    time.sleep(idle_seconds)
    ticks = cpu_ticks(tree(process.pid)) - ticks_before
    seconds = time.monotonic() - started
    print(f"{name}: idle CPU over {seconds:.0f} s: "
          f"{100.0 * ticks / os.sysconf('SC_CLK_TCK') / seconds:.2f} % of one core")
    process.kill()
    process.wait()
    time.sleep(0.5)  # its web processes end with it


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--launches", type=int, default=7)
    parser.add_argument("--idle", type=float, default=60.0)
    args = parser.parse_args()
    program = os.path.abspath(args.program)

    print(f"load average at start: {load_average()} ({os.cpu_count()} cores)")
    tray_host = TrayHost()
    home = tempfile.mkdtemp(prefix="pellcove-bench.")
    try:
        env = fresh_environment(home)
        times = {True: [], False: []}
        for _ in range(args.launches):
            for sandbox in (True, False):
                process, ms = launch_to_first_answer(program, env, sandbox)
                times[sandbox].append(ms)
                process.kill()
                process.wait()
                time.sleep(0.5)  # its web processes end with it
        on, off = times[True], times[False]
        print(f"launch to first answer, sandbox on: first {on[0]:.0f} ms (empty data folders), "
              f"then median {median(on[1:]):.0f} ms (min {min(on[1:], default=0):.0f}, "
              f"max {max(on[1:], default=0):.0f}) over {len(on) - 1} launches")
        print(f"reference, sandbox off, same run: median {median(off[1:]):.0f} ms "
              f"(min {min(off[1:], default=0):.0f}, max {max(off[1:], default=0):.0f})")

        process, _ = launch_to_first_answer(program, env)
        # As a user would: the tray menu's "Binder…".
        tray_host.tray_of(process.pid).click("Binder…")
        measure_open("program, both windows open", process, args.idle)
        measure_open("reference, bare WebKitGTK web view", launch_bare_webview(env), args.idle)
        print(f"load average at end: {load_average()}")
    finally:
        tray_host.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
