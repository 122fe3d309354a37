#!/usr/bin/python3
"""The program against a locked keyring, end to end, in a private session of
its own (tools/with-session.sh): a workstation paired with the local service
starts with its login keyring locked, as automatic login leaves it, and a
scan waits in its watched folder. The desktop's unlock prompt shows; while
it is dismissed nothing is sent and nothing is forgotten; launching the
program again (the user acting) shows it again, and once it is answered the
scan is sent with the token stored before.

Usage: locked_keyring_test.py PATH-TO-pellcove-desktop PATH-TO-pellcove-local-service
"""

import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from tray_host import TrayHost  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import waiting  # noqa: E402

PROGRAM = LOCAL_SERVICE = None
ANSWER_PROMPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                             "answer_unlock_prompt.sh")
TOKEN = "device-token-e2e"
ATTRIBUTES = ["service", "Pellcove Desktop", "username", "device-token"]
CLIENT = ("3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01", "Tremblay, Sophie")
WAIT = 60.0  # seconds; generous: a slow machine is no failure


wait_for = functools.partial(waiting.wait_for, timeout=WAIT)


def secrets(method, *arguments):
    return subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                           "--object-path", "/org/freedesktop/secrets",
                           "--method", f"org.freedesktop.Secret.Service.{method}", *arguments],
                          capture_output=True, text=True, timeout=15, check=True).stdout


def token_item():
    """(unlocked paths, locked paths) of the items holding the token, as the
    gdbus output shows them."""
    found = secrets("SearchItems", "{'service': 'Pellcove Desktop', 'username': 'device-token'}")
    unlocked, _, locked = found.partition("], ")
    return unlocked.count("/org/freedesktop/secrets/"), locked.count("/org/freedesktop/secrets/")


def prompt_showing():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"],
                          capture_output=True, timeout=15).returncode == 0


class LockedKeyringTest(unittest.TestCase):
    def setUp(self):
        if os.environ.get("PELLCOVE_TEST_KEYRING") != "1":
            self.skipTest("no test keyring (run under tools/with-session.sh)")
        self.root = tempfile.mkdtemp(prefix="pellcove-locked.")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.env = dict(os.environ)
        for name in ("CONFIG", "CACHE", "DATA", "RUNTIME"):
            folder = os.path.join(self.root, name.lower())
            os.makedirs(folder, mode=0o700)
            self.env[f"XDG_{name}_HOME" if name != "RUNTIME" else "XDG_RUNTIME_DIR"] = folder
        self.processes = []
        self.addCleanup(self.stop_all)

    def stop_all(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)

    def start_service(self):
        self.service_log = os.path.join(self.root, "service.log")
        log = open(self.service_log, "w")
        self.addCleanup(log.close)
        self.processes.append(subprocess.Popen(
            [LOCAL_SERVICE, "--code", "UNUS-ED00", "--device-token", TOKEN],
            stdout=log, stderr=subprocess.STDOUT, env=self.env))

        def address():
            with open(self.service_log, encoding="utf-8") as f:
                first = f.readline()
            return first.split(" at ", 1)[1].split()[0] if " at " in first else None
        return wait_for(address, what="the local service's address")

    def uploads(self):
        with open(self.service_log, encoding="utf-8") as f:
            return [line for line in f if line.startswith(f"POST /api/v1/clients/{CLIENT[0]}/documents")]

    def test_paired_start_with_a_locked_keyring_asks_for_it_and_then_sends(self):
        # Paired: the token in the keyring, the pairing in the settings.
        subprocess.run(["secret-tool", "store", "--label=Pellcove Desktop device token", *ATTRIBUTES],
                       input=TOKEN.encode(), check=True, timeout=15)
        server = self.start_service()
        scans = os.path.join(self.root, "Scans")
        os.makedirs(scans)
        app_dir = os.path.join(self.env["XDG_CONFIG_HOME"], "com.pellcove.desktop")
        os.makedirs(app_dir)
        with open(os.path.join(app_dir, "settings.json"), "w") as f:
            json.dump({"server": server, "user_email": "owner@practice.example", "device_id": "device-1",
                       "folders": [{"path": scans, "client_id": CLIENT[0], "client_name": CLIENT[1]}],
                       "language": "en"}, f)
        scan = os.path.join(scans, "T4-2024.pdf")
        with open(scan, "wb") as f:
            f.write(b"%PDF-1.4\n% a scan waiting for the keyring\n%%EOF\n")
        an_hour_ago = time.time() - 3600
        os.utime(scan, (an_hour_ago, an_hour_ago))

        # The session starts with the keyring locked.
        secrets("Lock", "['/org/freedesktop/secrets/collection/login']")
        self.assertEqual(token_item(), (0, 1))

        # A tray host shows the tray: a paired workstation starts there, its
        # window hidden, even with the keyring locked.
        tray_host = TrayHost()
        self.addCleanup(tray_host.stop)
        program = subprocess.Popen([PROGRAM], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.processes.append(program)
        tray_host.tray_of(program.pid)

        # Asked at start; the user dismisses the prompt. Nothing is sent,
        # shown or forgotten meanwhile.
        wait_for(prompt_showing, what="the unlock prompt at start")
        self.assertEqual(subprocess.run([ANSWER_PROMPT, "dismiss"], timeout=90).returncode, 0)
        self.assertIsNone(program.poll())
        self.assertEqual(token_item(), (0, 1), "the token is kept, still locked")
        self.assertTrue(os.path.exists(scan))
        self.assertEqual(self.uploads(), [])

        # Launching the program again is the user acting: the prompt shows
        # again, and this time the user unlocks. (A launch that comes before
        # the dismissed prompt has quite ended finds it still up; the user
        # launches again.)
        def launch_again():
            self.assertEqual(subprocess.run([PROGRAM], env=self.env, timeout=30, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL).returncode, 0)
            try:
                return wait_for(prompt_showing, timeout=10, what="the prompt")
            except AssertionError:
                return False
        wait_for(launch_again, what="the unlock prompt after a second launch")
        self.assertEqual(subprocess.run([ANSWER_PROMPT, "unlock"], timeout=90).returncode, 0)

        # The scan is sent with the token stored before, and filed.
        wait_for(self.uploads, what="the scan's upload")
        filed = os.path.join(scans, "Sent to Pellcove", datetime.now().strftime("%Y-%m"), "T4-2024.pdf")
        wait_for(lambda: os.path.exists(filed), what="the scan filed by month")
        self.assertEqual(len(self.uploads()), 1)
        looked_up = subprocess.run(["secret-tool", "lookup", *ATTRIBUTES], capture_output=True, timeout=15)
        self.assertEqual(looked_up.stdout.decode(), TOKEN)
        self.assertEqual(token_item(), (1, 0))
        self.assertIsNone(program.poll())


if __name__ == "__main__":
    PROGRAM, LOCAL_SERVICE = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main()
