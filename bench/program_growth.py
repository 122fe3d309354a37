#!/usr/bin/python3
"""The whole program's heap per sent file, run as a practice runs it: paired
against the local service (bench/shell_bench.py's PairedWorld), its main
window open and listening to events (with no tray host on the virtual
display the program shows it), scans of fresh content arriving in a watched
folder in batches. At each mark gdb has the program print glibc's
malloc_stats; its last "in use bytes", every arena and the mapped blocks, is
the heap in use. This covers what bench/send/send_bench.cpp's `growth` cannot:
WebKit's event delivery and the desktop's notifications.

Run it under tools/with-session.sh (a session bus, a keyring, a display);
it needs gdb. With --notifications a mock notification server
(python-dbusmock) takes the notifications; without, none is on the bus.

Usage: program_growth.py PATH-TO-pellcove-desktop PATH-TO-pellcove-local-service
                         [--marks 500,1000,2000] [--batch 50] [--notifications]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_bench import PairedWorld, fresh_environment, load_average, stop  # noqa: E402


def settled_scan(path, size=20_000):
    """Fresh content, last written long enough ago to be sent at its second look."""
    with open(path, "wb") as f:
        f.write(b"%PDF-1.4\n" + os.urandom(size))
    past = time.time() - 10
    os.utime(path, (past, past))


def filed(folder):
    count = 0
    for _, _, files in os.walk(os.path.join(folder, "Sent to Pellcove")):
        count += len(files)
    return count


# The sum malloc_stats prints last: every arena and the mapped blocks.
TOTAL = re.compile(r"Total \(incl\. mmap\):\s*system bytes\s*=\s*\d+\s*in use bytes\s*=\s*(\d+)")


def printed_totals(log_path):
    with open(log_path, encoding="utf-8", errors="replace") as f:
        return [int(n) for n in TOTAL.findall(f.read())]


def heap_in_use(pid, log_path):
    """glibc's count of the heap in use in process `pid`, printed to its standard error."""
    before = len(printed_totals(log_path))
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (void) malloc_stats()"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        totals = printed_totals(log_path)
        if len(totals) > before:
            return totals[-1]
        time.sleep(0.2)
    raise RuntimeError("the program printed no malloc_stats")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("service")
    parser.add_argument("--marks", default="500,1000,2000",
                        help="sent files at which the heap is taken (comma-separated)")
    parser.add_argument("--batch", type=int, default=50, help="scans dropped at a time")
    parser.add_argument("--notifications", action="store_true",
                        help="a mock notification server on the bus")
    args = parser.parse_args()
    marks = sorted(int(m) for m in args.marks.split(","))

    print(f"load average at start: {load_average()} ({os.cpu_count()} cores)")
    home = tempfile.mkdtemp(prefix="pellcove-growth.")
    env = fresh_environment(home)
    world = PairedWorld(os.path.abspath(args.service), env, home)
    notifications = None
    if args.notifications:
        notifications = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                          "notification_daemon"], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        time.sleep(2)
    log_path = os.path.join(home, "program.log")
    log = open(log_path, "w")
    process = subprocess.Popen([os.path.abspath(args.program)], env=env, stdout=log, stderr=log)
    try:
        dropped = 0
        taken = []
        started = time.monotonic()
        for mark in marks:
            while dropped < mark:
                count = min(args.batch, mark - dropped)
                for i in range(dropped, dropped + count):
                    settled_scan(os.path.join(world.scans, f"scan-{i}.pdf"))
                dropped += count
                deadline = time.monotonic() + 600
                while filed(world.scans) < dropped:
                    if time.monotonic() > deadline or process.poll() is not None:
                        raise RuntimeError(f"only {filed(world.scans)} of {dropped} scans were sent")
                    time.sleep(0.2)
            heap = heap_in_use(process.pid, log_path)
            taken.append((mark, heap))
            print(f"{mark} files sent ({time.monotonic() - started:.0f} s): heap in use {heap} bytes", flush=True)
        for (a, heap_a), (b, heap_b) in zip(taken, taken[1:]):
            print(f"from {a} to {b} sent: {(heap_b - heap_a) / (b - a):.0f} bytes per sent file")
        print(f"notification server: {'mock' if notifications else 'none'}; load average at end: {load_average()}")
    finally:
        stop(process)
        if notifications:
            notifications.kill()
            notifications.wait()
        world.stop()
        log.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
