#!/usr/bin/python3
"""Measures the desktop program as a user runs it, on a virtual display and a
private session bus (run it under tools/with-session.sh):

  - time from launch to the first command answer a page receives,
  - proportional set size (PSS) of the whole process tree, WebKit's
    processes included, with the main and the Binder window open,
  - CPU used by that tree while idle, the pages' periodic refresh included,
    in rounds that alternate with the reference; with --paired against the
    local service's demo practice, paired, with a watched folder and recent
    activity on the main page, as a workstation sits all day.

Each figure comes with its reference, measured in the same run: launches
alternate with launches of the same program without WebKit's sandbox, and
memory and idle CPU are measured again for bench/bare_webview.py, the least a
WebKitGTK program here can be. The two programs never run at the same time,
so that neither shares the other's pages.

Usage: shell_bench.py PATH-TO-pellcove-desktop [--launches N] [--idle SECONDS]
                      [--idle-rounds N] [--settle SECONDS] [--by-thread]
                      [--paired PATH-TO-pellcove-local-service]
"""

import argparse
import collections
import json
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


def thread_times(pids):
    """{(pid, tid): (process name, thread name, nanoseconds on a CPU)} of
    every thread of `pids`, as the scheduler counts them
    (/proc/PID/task/TID/schedstat): exact, where the clock ticks of
    /proc/PID/stat count in 10 ms steps, a sixth of a whole idle minute."""
    threads = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                process = f.read().strip()
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
            if int(tid) == pid:
                name = "main thread"
            threads[(pid, int(tid))] = (process, name, ns)
    return threads


def cpu_while(root, seconds, every=0.5):
    """{(process name, thread name): nanoseconds} that the tree of `root`
    spent on a CPU during the next `seconds`. Looks every `every` seconds, so
    that a thread that ends meanwhile still counts up to its last look."""
    first = thread_times(tree(root))
    last = dict(first)
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(every, left))
        last.update(thread_times(tree(root)))
    spent = collections.Counter()
    for key, (process, name, ns) in last.items():
        spent[(process, name)] += ns - (first[key][2] if key in first else 0)
    return spent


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


def measure_memory(name, process):
    """PSS of a running tree, printed as one block."""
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


def measure_idle(name, process, idle_seconds, by_thread=False):
    """Percent of one core the running tree used over `idle_seconds`."""
    started = time.monotonic()
    spent = cpu_while(process.pid, idle_seconds)
    seconds = time.monotonic() - started
    used = sum(spent.values())
    share = 100.0 * used / 1e9 / seconds
    print(f"{name}: idle CPU over {seconds:.0f} s: {share:.3f} % of one core "
          f"(load average {load_average()})", flush=True)
    if by_thread:
        for (process_name, thread), ns in spent.most_common():
            if ns * 100 < used:  # less than a hundredth of the whole
                break
            print(f"        {process_name} / {thread}: {100.0 * ns / 1e9 / seconds:.3f} %")
    return share


def stop(process):
    process.kill()
    process.wait()
    time.sleep(0.5)  # its web processes end with it


class PairedWorld:
    """The local service with its demo practice, a device token in the
    session's keyring, and settings with a watched folder: the program
    starts paired, and scans dropped before each start give the main page
    recent activity to show."""

    TOKEN = "pcd_bench_" + os.urandom(8).hex()
    CLIENT = ("3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01", "Tremblay, Sophie")

    def __init__(self, service, env, home):
        self.env = env
        self.scans = os.path.join(home, "scans")
        os.makedirs(self.scans, exist_ok=True)
        self.service = subprocess.Popen([service, "--port", "0", "--device-token", self.TOKEN, "--quiet"],
                                        stdout=subprocess.PIPE, text=True)
        first = self.service.stdout.readline()
        match = re.match(r"Pellcove local service at (\S+)", first)
        if not match:
            raise RuntimeError(f"the local service said: {first!r}")
        self.server = match.group(1)
        subprocess.run(["secret-tool", "store", "--label=Pellcove Desktop", "service", "Pellcove Desktop",
                        "username", "device-token"], input=self.TOKEN, text=True, check=True, env=env)
        app_dir = os.path.join(env["XDG_CONFIG_HOME"], "com.pellcove.desktop")
        os.makedirs(app_dir, exist_ok=True)
        with open(os.path.join(app_dir, "settings.json"), "w") as f:
            json.dump({"server": self.server, "user_email": "owner@practice.example", "device_id": "device-1",
                       "language": "en", "folders": [{"path": self.scans, "client_id": self.CLIENT[0],
                                                      "client_name": self.CLIENT[1]}]}, f)
        self.dropped = 0

    def drop_scans(self, count=3):
        """Scans of new content each time, so that each is sent, not a duplicate."""
        for _ in range(count):
            self.dropped += 1
            with open(os.path.join(self.scans, f"scan-{self.dropped}.pdf"), "wb") as f:
                f.write(b"%PDF-1.4\n% " + os.urandom(16).hex().encode() + b"\n%%EOF\n")

    def wait_until_sent(self, timeout=120):
        """Until every dropped scan has been filed away (two passes, 15 s apart)."""
        deadline = time.monotonic() + timeout
        while any(name.endswith(".pdf") for name in os.listdir(self.scans)):
            if time.monotonic() > deadline:
                raise RuntimeError("the dropped scans were not sent")
            time.sleep(0.5)

    def stop(self):
        self.service.kill()
        self.service.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--launches", type=int, default=7)
    parser.add_argument("--idle", type=float, default=60.0)
    parser.add_argument("--idle-rounds", type=int, default=1,
                        help="idle measures of the program, each followed by one of the reference")
    parser.add_argument("--paired", metavar="LOCAL-SERVICE",
                        help="measure the idle program paired against this pellcove-local-service")
    parser.add_argument("--settle", type=float, default=60.0,
                        help="seconds each program stands before its idle CPU is measured: WebKit's "
                             "collector and allocator go on tidying up after a page loads")
    parser.add_argument("--by-thread", action="store_true", help="say which threads the idle CPU went to")
    args = parser.parse_args()
    program = os.path.abspath(args.program)

    print(f"load average at start: {load_average()} ({os.cpu_count()} cores)")
    tray_host = TrayHost()
    home = tempfile.mkdtemp(prefix="pellcove-bench.")
    world = None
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
        if on:
            print(f"launch to first answer, sandbox on: first {on[0]:.0f} ms (empty data folders), "
                  f"then median {median(on[1:]):.0f} ms (min {min(on[1:], default=0):.0f}, "
                  f"max {max(on[1:], default=0):.0f}) over {len(on) - 1} launches")
            print(f"reference, sandbox off, same run: median {median(off[1:]):.0f} ms "
                  f"(min {min(off[1:], default=0):.0f}, max {max(off[1:], default=0):.0f})")

        if args.paired:
            world = PairedWorld(os.path.abspath(args.paired), env, home)
        shares = {"program": [], "reference": []}
        for round_number in range(max(args.idle_rounds, 1)):
            if world:
                world.drop_scans()
            process, _ = launch_to_first_answer(program, env)
            # As a user would: the tray menu's items, "Pellcove Desktop…" for
            # the main window (a paired program starts in the tray) and "Binder…".
            tray = tray_host.tray_of(process.pid)
            tray.click("Pellcove Desktop…")
            tray.click("Binder…")
            if world:
                world.wait_until_sent()
            time.sleep(args.settle)
            if round_number == 0:
                measure_memory("program, both windows open", process)
            shares["program"].append(measure_idle("program, both windows open", process, args.idle,
                                                  args.by_thread))
            stop(process)

            reference = launch_bare_webview(env)
            time.sleep(args.settle)
            if round_number == 0:
                measure_memory("reference, bare WebKitGTK web view", reference)
            shares["reference"].append(measure_idle("reference, bare WebKitGTK web view", reference,
                                                    args.idle, args.by_thread))
            stop(reference)
        program_share, reference_share = median(shares["program"]), median(shares["reference"])
        print(f"idle CPU, median of {len(shares['program'])} alternating rounds of {args.idle:.0f} s: "
              f"program {program_share:.3f} %, bare WebKitGTK view {reference_share:.3f} % "
              f"({program_share / reference_share:.1f} x)" if reference_share else "")
        print(f"load average at end: {load_average()}")
    finally:
        if world:
            world.stop()
        tray_host.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
