#!/usr/bin/env python3
"""tools/with-session.sh run from a desktop: the caller's display (X and
Wayland) is set, yet what runs inside gets a display of its own, and a window
it maps never shows on the caller's screen.

usage: with_session_test.py
"""
import json
import os
import subprocess
import sys
from pathlib import Path

from Xlib import display

script = Path(__file__).resolve().parents[2] / "tools/with-session.sh"
PROBE_NAME = "pellcove-with-session-probe"

# Maps a window on the display it is given, says where, and keeps it mapped
# until told to end.
PROBE = f"""
import json, os, sys
from Xlib import display
d = display.Display()
screen = d.screen()
window = screen.root.create_window(0, 0, 40, 40, 0, screen.root_depth)
window.set_wm_name("{PROBE_NAME}")
window.map()
d.sync()
print(json.dumps({{k: os.environ.get(k) for k in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND")}}), flush=True)
sys.stdin.readline()
"""


def start_users_display():
    """A real X display standing for the user's desktop."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    # Xvfb writes its number once it takes connections; nothing when it fails.
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number:
        sys.exit("the user's stand-in display did not start")
    return server, ":" + number


def window_names(name):
    d = display.Display(name)
    try:
        return [child.get_wm_name() for child in d.screen().root.query_tree().children]
    finally:
        d.close()


def check_session(users, failures):
    env = {k: v for k, v in os.environ.items() if k != "PELLCOVE_IN_SESSION"}
    env.update(DISPLAY=users, WAYLAND_DISPLAY="wayland-0", GDK_BACKEND="wayland")
    probe = subprocess.Popen([str(script), sys.executable, "-c", PROBE], env=env, text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        line = probe.stdout.readline()
        if not line:
            failures.append("the probe said nothing inside the session")
            return
        inside = json.loads(line)
        if inside["DISPLAY"] == users:
            failures.append(f"the session kept the caller's display {users}")
        if inside["WAYLAND_DISPLAY"] is not None:
            failures.append(f"WAYLAND_DISPLAY is still {inside['WAYLAND_DISPLAY']}")
        if inside["GDK_BACKEND"] != "x11":
            failures.append(f"GDK_BACKEND is {inside['GDK_BACKEND']}")
        # The probe's window is mapped (it synced before it spoke).
        if PROBE_NAME in window_names(users):
            failures.append("the probe's window is on the caller's screen")
    finally:
        probe.stdin.close()
        if probe.wait(timeout=60) != 0:
            failures.append(f"the session ended with {probe.returncode}")


def main():
    failures = []
    server, users = start_users_display()
    try:
        check_session(users, failures)
    finally:
        server.terminate()
        server.wait()
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
