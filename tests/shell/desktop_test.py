#!/usr/bin/python3
"""The program end to end, on a virtual display and a private session bus
(tools/with-session.sh): two launches, closing and showing the main window,
the tray's menu driven over D-Bus against a mock tray host, a paired start
with and without a tray host, and --help and --version.

Usage: desktop_test.py PATH-TO-pellcove-desktop VERSION
"""

import functools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
from Xlib import X, display, protocol

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from tray_host import TrayHost  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import waiting  # noqa: E402

PROGRAM = None
# In the AddressSanitizer build, libayatana-appindicator (not our code) reads
# past a buffer when no StatusNotifierWatcher is on the bus at all, and the
# sanitizer ends the program. There, the cases that need no watcher at all
# are left to the release build, and the others keep a watcher on the bus.
SANITIZED = os.environ.get("PELLCOVE_TEST_SANITIZED") == "1"
VERSION = None
MAIN_TITLE = "Pellcove Desktop"
BINDER_TITLE = "Pellcove Binder"


wait_for = functools.partial(waiting.wait_for, timeout=15.0)


class Screen:
    """The X display: finds a process's windows by title, closes them."""

    def __init__(self):
        self.display = display.Display()
        self.root = self.display.screen().root
        self.pid_atom = self.display.intern_atom("_NET_WM_PID")
        self.protocols = self.display.intern_atom("WM_PROTOCOLS")
        self.delete = self.display.intern_atom("WM_DELETE_WINDOW")

    def windows(self, pid, title):
        found = []
        for window in self.root.query_tree().children:
            try:
                if window.get_wm_name() != title:
                    continue
                owner = window.get_full_property(self.pid_atom, X.AnyPropertyType)
                if owner and owner.value[0] == pid:
                    found.append(window)
            except Exception:
                continue  # gone meanwhile
        return found

    def of_process(self, pid):
        """Every top-level window of `pid`, shown or not, with its title and
        class."""
        found = []
        for window in self.root.query_tree().children:
            try:
                owner = window.get_full_property(self.pid_atom, X.AnyPropertyType)
                if owner and owner.value[0] == pid:
                    found.append((window, window.get_wm_name(), window.get_wm_class()))
            except Exception:
                continue  # gone meanwhile
        return found

    def viewable(self, pid, title):
        return [w for w in self.windows(pid, title)
                if w.get_attributes().map_state == X.IsViewable]

    def close(self, window):
        event = protocol.event.ClientMessage(
            window=window, client_type=self.protocols,
            data=(32, [self.delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.display.flush()


class StartupMessages:
    """X11's startup-notification messages on the display's root window, by
    which a launcher learns that the program it started is up and stops its
    busy pointer or spinner."""

    ID = re.compile(r'ID=(?:"((?:[^"\\]|\\.)*)"|(\S+))')

    def __init__(self):
        self.display = display.Display()
        root = self.display.screen().root
        root.change_attributes(event_mask=X.PropertyChangeMask)
        self.display.sync()
        self.begin = self.display.intern_atom("_NET_STARTUP_INFO_BEGIN")
        self.more = self.display.intern_atom("_NET_STARTUP_INFO")
        self.partial = b""
        self.messages = []

    def read(self):
        while self.display.pending_events():
            event = self.display.next_event()
            if event.type != X.ClientMessage or event.client_type not in (self.begin, self.more):
                continue
            if event.client_type == self.begin:
                self.partial = b""
            self.partial += bytes(event.data[1])
            if b"\0" in self.partial:
                self.messages.append(self.partial.split(b"\0")[0].decode())
                self.partial = b""
        return self.messages

    def removed(self):
        ids = []
        for message in self.read():
            if message.startswith("remove:") and (found := self.ID.search(message)):
                ids.append(found[1] if found[1] is not None else found[2])
        return ids


def private_home(prefix):
    """A temporary folder with the program's XDG folders in it, and the
    environment that points the program at them."""
    home = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ)
    for name in ("CONFIG", "CACHE", "DATA", "RUNTIME"):
        folder = os.path.join(home, name.lower())
        os.makedirs(folder, mode=0o700)
        env[f"XDG_{name}_HOME" if name != "RUNTIME" else "XDG_RUNTIME_DIR"] = folder
    return home, env


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.home, self.env = private_home("pellcove-e2e.")
        self.app_dir = os.path.join(self.home, "config", "com.pellcove.desktop")
        self.screen = Screen()
        self.processes = []
        self.tray_host = None

    def start_tray_host(self, host_registered=True):
        """A tray host, as on most desktops; stock GNOME has none."""
        self.tray_host = TrayHost(host_registered)
        self.addCleanup(self.tray_host.stop)

    def store_device_token(self):
        """Pairs the workstation as the program would: a token in the
        session's keyring under the program's attributes."""
        attributes = ["service", "Pellcove Desktop", "username", "device-token"]
        subprocess.run(["secret-tool", "store", "--label=Pellcove Desktop device token", *attributes],
                       input=b"device-token-1", check=True, timeout=15)
        self.addCleanup(subprocess.run, ["secret-tool", "clear", *attributes], timeout=15)
        return "device-token-1"

    @staticmethod
    def stored_device_token():
        found = subprocess.run(["secret-tool", "lookup", "service", "Pellcove Desktop",
                                "username", "device-token"], capture_output=True, timeout=15)
        return found.stdout.decode()

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def launch(self, **extra_env):
        # An argument that is not an option: a second launch hands it over
        # and the running instance ignores it.
        process = subprocess.Popen([PROGRAM, "from-test"], env={**self.env, **extra_env},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def main_shown(self, process):
        return self.screen.viewable(process.pid, MAIN_TITLE)

    def close_main(self, process):
        window = wait_for(lambda: self.main_shown(process), what="the main window")[0]
        self.screen.close(window)
        wait_for(lambda: not self.main_shown(process), what="the main window to hide")
        self.assertIsNone(process.poll(), "closing the main window ended the program")
        self.assertTrue(self.screen.windows(process.pid, MAIN_TITLE), "the window was destroyed")

    def keep_a_watcher_when_sanitized(self):
        if SANITIZED:
            self.start_tray_host(host_registered=False)

    def test_second_launch_hands_over_and_exits(self):
        self.keep_a_watcher_when_sanitized()
        first = self.launch()
        # Not paired: the main window shows at start. Closing only hides it.
        self.close_main(first)

        second = self.launch()
        self.assertEqual(second.wait(timeout=15), 0)
        wait_for(lambda: self.main_shown(first), what="the first instance's main window")
        self.assertIsNone(first.poll())
        self.assertEqual(self.screen.windows(second.pid, MAIN_TITLE), [])

    def test_each_launch_tells_its_launcher_it_is_over(self):
        # The desktop entry asks for startup notification: the launcher shows
        # the launch as going on until the program says otherwise, which a
        # start in the tray and a second launch show no new window to say.
        self.store_device_token()
        self.start_tray_host()
        messages = StartupMessages()
        first = self.launch(DESKTOP_STARTUP_ID="first-launch_TIME0")
        self.tray_host.tray_of(first.pid)
        wait_for(lambda: "first-launch_TIME0" in messages.removed(), what="the first launch's end")
        self.assertEqual(self.main_shown(first), [])
        second = self.launch(DESKTOP_STARTUP_ID="second-launch_TIME0")
        self.assertEqual(second.wait(timeout=15), 0)
        wait_for(lambda: "second-launch_TIME0" in messages.removed(), what="the second launch's end")
        wait_for(lambda: self.main_shown(first), what="the main window after a second launch")

    def test_the_desktop_sees_the_program_as_pellcove(self):
        self.keep_a_watcher_when_sanitized()
        app = self.launch()
        main = wait_for(lambda: self.main_shown(app), what="the main window")[0]
        self.assertEqual(main.get_wm_class()[1], "Pellcove")
        windows = self.screen.of_process(app.pid)
        for _, name, _ in windows:
            self.assertNotIn("com.pellcove", name or "")
        # A window without a title of its own (a folder picker, the
        # program's group leader, which desktops read for the program as a
        # whole) is called by the program's name, and has its class.
        untitled = [wm_class for _, name, wm_class in windows if name == "Pellcove"]
        self.assertEqual([wm_class[1] for wm_class in untitled], ["Pellcove"])

    def test_tray_menu_over_dbus(self):
        self.start_tray_host()
        app = self.launch()
        tray = self.tray_host.tray_of(app.pid)
        self.assertEqual(tray.get("Title"), "Pellcove Desktop")
        self.assertEqual(list(tray.items()),
                         ["Pellcove Desktop…", "Binder…", "Pause / Resume", "Quit"])

        self.close_main(app)
        tray.click("Pellcove Desktop…")
        wait_for(lambda: self.main_shown(app), what="the main window after Open")

        tray.click("Binder…")
        wait_for(lambda: self.screen.viewable(app.pid, BINDER_TITLE), what="the Binder window")
        tray.click("Binder…")
        time.sleep(0.5)
        self.assertEqual(len(self.screen.windows(app.pid, BINDER_TITLE)), 1)

        settings = os.path.join(self.app_dir, "settings.json")
        tray.click("Pause / Resume")
        wait_for(lambda: os.path.exists(settings) and self.paused(settings),
                 what="paused in settings.json")
        tray.click("Pause / Resume")
        wait_for(lambda: not self.paused(settings), what="resumed in settings.json")

        try:
            tray.click("Quit")
        except dbus.DBusException:
            pass  # it may end before its menu answers the click
        self.assertEqual(app.wait(timeout=15), 0)

    def test_paired_start_is_in_the_tray_only_when_a_tray_host_shows_it(self):
        self.store_device_token()
        # A tray host: the paired program starts with its icon only.
        self.start_tray_host()
        app = self.launch()
        self.tray_host.tray_of(app.pid)
        time.sleep(1.0)
        self.assertEqual(self.main_shown(app), [])
        app.kill()
        app.wait()
        self.tray_host.stop()

        # No tray host on the bus (stock GNOME), or a watcher that no host
        # registered with: the main window shows, and closing it then
        # launching again brings it back.
        for host in (None, False):
            with self.subTest(watcher_without_host=host is False):
                if host is None and SANITIZED:
                    self.skipTest("no watcher at all: run in the release build only")
                if host is False:
                    self.start_tray_host(host_registered=False)
                app = self.launch()
                self.close_main(app)
                self.assertEqual(self.launch().wait(timeout=15), 0)
                wait_for(lambda: self.main_shown(app), what="the main window after a second launch")
                app.kill()
                app.wait()

    def test_demo_keeps_apart_from_the_installed_program(self):
        token = self.store_device_token()
        self.start_tray_host()
        installed = self.launch()
        self.tray_host.tray_of(installed.pid)
        # The demo is an instance of its own beside the running one, and the
        # real token is not its token: unpaired, it shows its window.
        demo = self.launch(PELLCOVE_DEMO="1")
        wait_for(lambda: self.main_shown(demo), what="the demo's main window")
        self.assertIsNone(demo.poll())
        self.assertEqual(self.main_shown(installed), [])
        wait_for(lambda: os.path.isdir(self.app_dir + ".demo"), what="the demo's own folder")
        demo.kill()
        demo.wait()
        self.assertEqual(self.stored_device_token(), token)

    def test_help_version_and_unknown_options_print_and_exit_without_starting(self):
        # Even beside a running instance, which they must not disturb, and
        # with no display to open.
        self.keep_a_watcher_when_sanitized()
        running = self.launch()
        self.close_main(running)
        quiet = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # GTK's own options are not the program's unknown ones; an unknown
        # option prints the usage to standard error and exits with 2.
        cases = ((["--version"], 0, VERSION + "\n", ""),
                 (["--help"], 0, "Usage: pellcove-desktop", ""),
                 (["--display=" + self.env["DISPLAY"], "--version"], 0, VERSION + "\n", ""),
                 (["--bogus-flag"], 2, "", "pellcove-desktop: unknown option --bogus-flag\n"))
        for arguments, code, out, err in cases:
            with self.subTest(arguments=arguments):
                done = subprocess.run([PROGRAM, *arguments], env=quiet, capture_output=True,
                                      text=True, timeout=15)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertTrue(done.stdout.startswith(out), done.stdout)
                self.assertTrue(done.stderr.startswith(err), done.stderr)
                if code:
                    self.assertEqual(done.stdout, "")
                    self.assertIn("Usage: pellcove-desktop", done.stderr)
        time.sleep(0.5)
        self.assertEqual(self.main_shown(running), [], "a print-and-exit launch showed the window")
        self.assertIsNone(running.poll())

    @staticmethod
    def paused(settings):
        try:
            with open(settings, encoding="utf-8") as f:
                return json.load(f)["paused"]
        except (OSError, ValueError):
            return None


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    VERSION = sys.argv.pop(1)
    unittest.main(verbosity=2)
