#!/usr/bin/python3
"""Leaving the program while a share it reads has stopped answering, end to
end on a virtual display and a private session bus (tools/with-session.sh).

A paired program watches a folder on a FUSE share of the tests' own
(pellcove-test-share) whose server holds every read, as a hung NAS does:
the scanner's thread waits on it in the kernel, where no signal ends the
wait, and so the process cannot end until the share answers. Whichever way
it is asked to leave (the tray's Quit, or the session's SIGTERM, SIGINT or
SIGHUP), its windows, tray item and bus connection go at once, the next
launch starts a new instance, and the process itself goes once the share
answers, with its settings as they were.

Usage: hung_share_test.py PATH-TO-pellcove-desktop PATH-TO-pellcove-test-share
"""

import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import MAIN_TITLE, Screen  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from tray_host import TrayHost  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import waiting  # noqa: E402

PROGRAM = SHARE = None
wait_for = functools.partial(waiting.wait_for, timeout=30.0)
TOKEN_ATTRIBUTES = ["service", "Pellcove Desktop", "username", "device-token"]


class Share:
    """The FUSE share of `backing` at `mountpoint`, and what it says."""

    def __init__(self, backing, mountpoint):
        os.makedirs(mountpoint, exist_ok=True)
        self.mountpoint = mountpoint
        self.process = subprocess.Popen([SHARE, backing, mountpoint], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_for(lambda: self.said("mounted") or self.process.poll() is not None, what="the share's mount")
        if not self.said("mounted"):
            raise unittest.SkipTest("no FUSE mount can be made on this machine")

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def said(self, line):
        with self.lock:
            return line in self.lines

    def tell(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        wait_for(lambda: self.said("ok " + command.split()[0]), what=f"the share to take {command!r}")
        with self.lock:
            self.lines.remove("ok " + command.split()[0])

    def end(self):
        if self.process.poll() is None:
            self.process.stdin.close()  # it answers what it holds and unmounts
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        subprocess.run(["fusermount3", "-u", "-z", self.mountpoint], stderr=subprocess.DEVNULL)


class HungShareTest(unittest.TestCase):
    def prepare(self):
        self.home = tempfile.mkdtemp(prefix="pellcove-hung-share.")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.env = dict(os.environ)
        for name in ("CONFIG", "CACHE", "DATA", "RUNTIME"):
            folder = os.path.join(self.home, name.lower())
            os.makedirs(folder, mode=0o700)
            self.env[f"XDG_{name}_HOME" if name != "RUNTIME" else "XDG_RUNTIME_DIR"] = folder
        self.app_dir = os.path.join(self.home, "config", "com.pellcove.desktop")
        self.processes = []
        self.addCleanup(self.end_processes)
        self.screen = Screen()
        self.tray_host = TrayHost()
        self.addCleanup(self.tray_host.stop)
        subprocess.run(["secret-tool", "store", "--label=Pellcove Desktop device token", *TOKEN_ATTRIBUTES],
                       input=b"device-token-1", check=True, timeout=15)
        self.addCleanup(subprocess.run, ["secret-tool", "clear", *TOKEN_ATTRIBUTES], timeout=15)

    def end_processes(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
        for process in self.processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass  # still held: the share's end below lets it go

    def launch(self):
        process = subprocess.Popen([PROGRAM], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def tray_of(self, pid):
        try:
            return self.tray_host.tray_of(pid, timeout=1.0)
        except AssertionError:
            return None  # not registered yet

    def bus_connections_of(self, pid):
        bus = dbus.SessionBus()
        daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                "org.freedesktop.DBus")
        owned = []
        for name in daemon.ListNames():
            try:
                if daemon.GetConnectionUnixProcessID(name) == pid:
                    owned.append(str(name))
            except dbus.DBusException:
                continue  # gone meanwhile
        return owned

    def start_reading_a_hung_share(self):
        """A paired program whose scanner is held in a read of the share,
        with its main window shown."""
        backing = os.path.join(self.home, "nas")
        os.makedirs(backing)
        scan = os.path.join(backing, "scan.pdf")
        with open(scan, "wb") as f:
            f.write(b"%PDF-1.4\n% a scan on the office's NAS\n%%EOF\n")
        an_hour_ago = time.time() - 3600
        os.utime(scan, (an_hour_ago, an_hour_ago))
        with open(os.path.join(backing, "wake.tmp"), "wb"):
            pass
        share = Share(backing, os.path.join(self.home, "share"))
        self.addCleanup(share.end)
        os.makedirs(self.app_dir, mode=0o700)
        self.settings = {"server": "https://127.0.0.1:9", "user_email": "owner@practice.example",
                         "device_id": "device-1", "language": "en",
                         "folders": [{"path": share.mountpoint, "client_id": "c1", "client_name": "Client"}]}
        with open(os.path.join(self.app_dir, "settings.json"), "w") as f:
            json.dump(self.settings, f)

        app = self.launch()
        tray = self.tray_host.tray_of(app.pid)
        tray.click("Pellcove Desktop…")
        wait_for(lambda: self.screen.viewable(app.pid, MAIN_TITLE), what="the main window")

        share.tell("hang")
        # Each change in the watched folder wakes the scanner: its first
        # look records the scan's size, the next one reads it.
        names = ["wake.tmp", "wake-again.tmp"]

        def held():
            if share.said("held scan.pdf"):
                return True
            os.rename(os.path.join(share.mountpoint, names[0]), os.path.join(share.mountpoint, names[1]))
            names.reverse()
            return False

        waiting.wait_for(held, timeout=90.0, what="the scanner's read of the hung share", every=0.5)
        return app, tray, share

    def test_leaving_while_a_share_holds_a_read(self):
        def quit_from_tray(app, tray):
            try:
                tray.click("Quit")
            except dbus.DBusException:
                pass  # it may withdraw before its menu answers the click

        for label, leave in (("the tray's Quit", quit_from_tray),
                             ("SIGTERM", lambda app, tray: app.send_signal(signal.SIGTERM)),
                             ("SIGINT", lambda app, tray: app.send_signal(signal.SIGINT)),
                             ("SIGHUP at a logout", lambda app, tray: app.send_signal(signal.SIGHUP))):
            with self.subTest(label):
                self.prepare()
                try:
                    self.leave_and_start_again(leave)
                finally:
                    self.doCleanups()

    def leave_and_start_again(self, leave):
        app, tray, share = self.start_reading_a_hung_share()
        leave(app, tray)

        wait_for(lambda: not self.screen.viewable(app.pid, MAIN_TITLE), what="the main window to go")
        wait_for(lambda: not self.bus_connections_of(app.pid), what="the tray item and bus names to go")
        again = self.launch()
        wait_for(lambda: self.tray_of(again.pid), what="the new instance's tray item")
        self.assertIsNone(again.poll(), "the new launch handed over to the leaving instance")
        self.assertIsNone(app.poll(), "the share held no read: nothing was tested")

        share.tell("answer")
        self.assertEqual(app.wait(timeout=30), 0)
        with open(os.path.join(self.app_dir, "settings.json")) as f:
            self.assertEqual(json.load(f)["folders"], self.settings["folders"])
        again.kill()
        again.wait(timeout=30)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    SHARE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
