#!/usr/bin/python3
"""The program end to end on GNOME's compositor as a Wayland server with no X
at all (tools/with-session.sh --wayland): the application id its windows
carry, the desktop entry's launch with its activation token, and a start
that leaves GTK with nothing to complain about.

What the program tells the compositor, and what the compositor answers, is
read from the program's own Wayland wire log (WAYLAND_DEBUG=client): headless
mutter offers no other client a view of another's windows. A keyboard comes
from mutter's remote-desktop service, as a user's would.

Usage: wayland_test.py PATH-TO-pellcove-desktop DESKTOP-ENTRY
"""

import functools
import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from tray_host import TrayHost  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import waiting  # noqa: E402

PROGRAM = None
ENTRY = None
# In the AddressSanitizer build, the tray library (not our code) reads past a
# buffer when no StatusNotifierWatcher is on the bus at all; there a watcher
# that no tray host registered with stands in for none.
SANITIZED = os.environ.get("PELLCOVE_TEST_SANITIZED") == "1"
LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wayland_launcher.py")
IDENTIFIER = "com.pellcove.desktop"
MAIN_TITLE = "Pellcove Desktop"
WAIT = 30.0


wait_for = functools.partial(waiting.wait_for, timeout=WAIT)


class WireLog:
    """The program's top-level windows (title and application id, by
    surface) and the surface with the keyboard focus, as its Wayland wire
    log says. The web engine's processes write to the same log over their
    own connections; they make no windows and get no keyboard."""

    SURFACE = re.compile(r"-> xdg_wm_base@\d+\.get_xdg_surface\(new id xdg_surface@(\d+), wl_surface@(\d+)\)")
    TOPLEVEL = re.compile(r"-> xdg_surface@(\d+)\.get_toplevel\(new id xdg_toplevel@(\d+)\)")
    SET = re.compile(r'-> xdg_toplevel@(\d+)\.set_(title|app_id)\("(.*)"\)$')
    GONE = re.compile(r"-> xdg_toplevel@(\d+)\.destroy\(\)")
    ENTER = re.compile(r"\] wl_keyboard@\d+\.enter\(\d+, wl_surface@(\d+),")
    LEAVE = re.compile(r"\] wl_keyboard@\d+\.leave\(\d+, wl_surface@(\d+)\)")

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = ""
        self.surfaces = {}   # xdg_surface id -> wl_surface id
        self.toplevels = {}  # xdg_toplevel id -> wl_surface id
        self.windows = {}    # wl_surface id -> {"title": ..., "app_id": ...}
        self.focus = None    # wl_surface id
        self.criticals = []  # GTK's complaints

    def read(self):
        with open(self.path, encoding="utf-8", errors="replace") as log:
            log.seek(self.offset)
            text = log.read()
            self.offset = log.tell()
        lines = (self.rest + text).split("\n")
        self.rest = lines.pop()
        for line in lines:
            self.take(line)
        return self

    def take(self, line):
        if "Gtk-CRITICAL" in line or "Gtk-WARNING" in line:
            self.criticals.append(line)
        if m := self.SURFACE.search(line):
            self.surfaces[m[1]] = m[2]
        elif m := self.TOPLEVEL.search(line):
            if m[1] in self.surfaces:
                surface = self.surfaces[m[1]]
                self.toplevels[m[2]] = surface
                self.windows[surface] = {"title": None, "app_id": None}
        elif m := self.SET.search(line):
            if m[1] in self.toplevels:
                self.windows[self.toplevels[m[1]]][m[2]] = m[3]
        elif m := self.GONE.search(line):
            self.windows.pop(self.toplevels.pop(m[1], None), None)
        elif m := self.ENTER.search(line):
            self.focus = m[1]
        elif m := self.LEAVE.search(line):
            if self.focus == m[1]:
                self.focus = None

    def window(self, title):
        """The surface of the window with this title, or None."""
        self.read()
        return next((s for s, w in self.windows.items() if w["title"] == title), None)

    def focused_title(self):
        self.read()
        window = self.windows.get(self.focus)
        return window["title"] if window else None


class Keyboard:
    """A keyboard on the compositor's seat, through its remote-desktop
    service: until one exists, no window has the keyboard focus."""

    SERVICE = "org.gnome.Mutter.RemoteDesktop"

    def __init__(self):
        bus = dbus.SessionBus()
        manager = dbus.Interface(bus.get_object(self.SERVICE, "/org/gnome/Mutter/RemoteDesktop"),
                                 "org.gnome.Mutter.RemoteDesktop")
        path = manager.CreateSession()
        self.session = dbus.Interface(bus.get_object(self.SERVICE, path),
                                      "org.gnome.Mutter.RemoteDesktop.Session")
        self.session.Start()

    # Left Shift and F5 (evdev codes): keys that type nothing.
    SHIFT = 42
    F5 = 63

    def press(self, code):
        self.session.NotifyKeyboardKeycode(dbus.UInt32(code), True)
        self.session.NotifyKeyboardKeycode(dbus.UInt32(code), False)

    def stop(self):
        try:
            self.session.Stop()
        except dbus.DBusException:
            pass  # ended with the compositor


class Launcher:
    """Another application's window, which launches the desktop entry as a
    dock does on a click (tests/shell/wayland_launcher.py)."""

    def __init__(self, entry, env):
        self.process = subprocess.Popen(["/usr/bin/python3", LAUNCHER, entry], env=env, text=True,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.strip())

    def said(self, prefix):
        with self.lock:
            return [line for line in self.lines if line.startswith(prefix)]

    def focused(self):
        with self.lock:
            states = [line for line in self.lines if line in ("focused", "unfocused")]
        return bool(states) and states[-1] == "focused"

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.reader.join()
        self.process.stdout.close()


class WaylandTest(unittest.TestCase):
    def setUp(self):
        self.assertEqual(os.environ.get("PELLCOVE_SESSION_DISPLAY"), "wayland",
                         "run under tools/with-session.sh --wayland")
        self.assertNotIn("DISPLAY", os.environ, "an X display is in the session")
        self.home = tempfile.mkdtemp(prefix="pellcove-wayland.")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.env = dict(os.environ)
        # The runtime folder stays the session's: the web engine's sandbox
        # finds the compositor's socket there. Each case ends its program,
        # which frees the instance lock kept there.
        for name in ("CONFIG", "CACHE", "DATA"):
            folder = os.path.join(self.home, name.lower())
            os.makedirs(folder, mode=0o700)
            self.env[f"XDG_{name}_HOME"] = folder
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    def keep_a_watcher_when_sanitized(self):
        if SANITIZED:
            watcher = TrayHost(host_registered=False)
            self.addCleanup(watcher.stop)

    def launch(self):
        """The program, with its wire log; the log's reader."""
        log = os.path.join(self.home, f"wire-{len(self.processes)}.log")
        with open(log, "w", encoding="utf-8") as err:
            process = subprocess.Popen([PROGRAM], env={**self.env, "WAYLAND_DEBUG": "client"},
                                       stdout=subprocess.DEVNULL, stderr=err)
        self.processes.append(process)
        return process, WireLog(log)

    def keyboard(self):
        keyboard = Keyboard()
        self.addCleanup(keyboard.stop)
        # The seat has a keyboard once the first key reaches it.
        keyboard.press(Keyboard.SHIFT)
        return keyboard

    def install_entry(self):
        """The program's desktop entry as installed, run from this build."""
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(ENTRY, encoding="utf-8")
        entry["Desktop Entry"]["Exec"] = PROGRAM
        folder = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, os.path.basename(ENTRY))
        with open(path, "w", encoding="utf-8") as f:
            entry.write(f, space_around_delimiters=False)
        return path

    def start_launcher(self):
        launcher = Launcher(self.install_entry(), self.env)
        self.addCleanup(launcher.stop)
        return launcher

    def test_the_desktop_matches_the_windows_to_the_entry_and_gtk_says_nothing(self):
        self.keep_a_watcher_when_sanitized()
        app, wire = self.launch()
        # Not paired and no tray host, as on stock GNOME: the main window shows.
        main = wait_for(lambda: wire.window(MAIN_TITLE), what="the main window")
        self.assertEqual(wire.windows[main]["app_id"], IDENTIFIER)
        for window in wire.windows.values():
            self.assertEqual(window["app_id"], IDENTIFIER, window)
        # GTK's complaints came within a fraction of a second of the start,
        # when the tray library gave up on a tray host; a complaint can only
        # be watched for, for a while. The other cases look at their end too.
        time.sleep(2.0)
        self.assertIsNone(app.poll())
        self.assertEqual(wire.read().criticals, [])

    def second_launch_takes_the_focus(self, app, wire):
        launcher = self.start_launcher()
        wait_for(launcher.focused, what="the launcher's window to have the focus")
        wait_for(lambda: wire.focused_title() is None, what="the program to lose the focus")
        self.keys.press(Keyboard.F5)
        launched = wait_for(lambda: launcher.said("launched "), what="the launch")[0].split()[1]
        self.assertEqual(wait_for(lambda: launcher.said(f"exited {launched} "), what="the second launch to end"),
                         [f"exited {launched} 0"])
        wait_for(lambda: wire.focused_title() == MAIN_TITLE, what="the main window to take the focus")
        wait_for(lambda: not launcher.focused(), what="the launcher to lose the focus")
        self.assertIsNone(app.poll())
        self.assertEqual(wire.read().criticals, [])

    def test_a_second_launch_through_the_desktop_entry_takes_the_focus(self):
        self.keep_a_watcher_when_sanitized()
        self.keys = self.keyboard()
        app, wire = self.launch()
        wait_for(lambda: wire.focused_title() == MAIN_TITLE, what="the new main window to have the focus")
        # The main window stays open behind the other application's window.
        self.second_launch_takes_the_focus(app, wire)

    def test_a_second_launch_shows_the_window_from_the_tray_with_the_focus(self):
        attributes = ["service", "Pellcove Desktop", "username", "device-token"]
        subprocess.run(["secret-tool", "store", "--label=Pellcove Desktop device token", *attributes],
                       input=b"device-token-1", check=True, timeout=15, env=self.env)
        self.addCleanup(subprocess.run, ["secret-tool", "clear", *attributes], timeout=15, env=self.env)
        tray = TrayHost()
        self.addCleanup(tray.stop)
        self.keys = self.keyboard()
        app, wire = self.launch()
        tray.tray_of(app.pid)
        self.assertIsNone(wire.window(MAIN_TITLE), "a paired start with a tray host showed the window")
        self.second_launch_takes_the_focus(app, wire)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    ENTRY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
