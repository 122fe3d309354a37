#!/usr/bin/python3
"""The program and the clocks of the machine it runs on, end to end: a paired
program against the local service, with a preloaded clock_gettime that moves
its wall clock and its boot-time clock (the machine's own clocks are left
alone). Run it in a private session (tools/with-session.sh): it stores a
device token in that session's keyring.

- The system time set back 3 hours: a scan dropped after the step is sent,
  and one whose send failed is sent at its retry, not 3 hours later.
- The machine asleep for 2 hours (the program stopped while its boot-time
  clock moves on and the service's access tokens run out): a scan dropped on
  waking is sent, and the workstation stays paired.
- A service that forgot its access tokens: the scan is sent all the same.
- A revoked device: the workstation is signed out.

Usage: clock_test.py PROGRAM LOCAL-SERVICE SHIFTED-CLOCK-LIBRARY ARTEFACT-FOLDER
"""

import functools
import glob
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import waiting  # noqa: E402

PROGRAM = LOCAL_SERVICE = SHIFTED_CLOCK = ARTEFACTS = None
DEVICE_TOKEN = "pcd_clock_test_device"
WAIT = 90.0  # seconds: a scan takes two looks, the second maybe 15 s later
HOUR = 3600 * 10**9


wait_for = functools.partial(waiting.wait_for, timeout=WAIT)


def stored_device_token():
    found = subprocess.run(["secret-tool", "lookup", "service", "Pellcove Desktop",
                            "username", "device-token"], capture_output=True, timeout=15)
    return found.stdout.decode()


class ClockTest(unittest.TestCase):
    """One program's run through the steps in order; a step that fails skips
    the rest, which build on it."""

    failed = False

    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.root = tempfile.mkdtemp(prefix="pellcove-clock.")
        cls.processes = []
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        env = dict(os.environ)
        for name in ("CONFIG", "CACHE", "DATA"):
            env[f"XDG_{name}_HOME"] = cls.folder(name.lower())
        env["XDG_RUNTIME_DIR"] = cls.folder("runtime")
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        env["TMPDIR"] = cls.folder("tmp")
        env["ProgramData"] = cls.folder("programdata")
        cls.scans = cls.folder("Scans")

        cls.service_log = os.path.join(ARTEFACTS, "local-service.log")
        cls.service = subprocess.Popen(
            [LOCAL_SERVICE, "--device-token", DEVICE_TOKEN, "--token-lifetime", "3600", "--commands"],
            stdin=subprocess.PIPE, stdout=open(cls.service_log, "w"), stderr=subprocess.STDOUT, env=env)
        cls.processes.append(cls.service)
        first = wait_for(lambda: cls.service_lines()[:1], what="the local service's address")[0]
        server = first.split(" at ", 1)[1].split()[0]

        app_dir = cls.folder("config/com.pellcove.desktop")
        with open(os.path.join(app_dir, "settings.json"), "w") as f:
            json.dump({"server": server, "language": "en", "user_email": "owner@practice.example",
                       "device_id": "device-1",
                       "folders": [{"path": cls.scans, "client_id": "c-1", "client_name": "Client 1"}]}, f)
        subprocess.run(["secret-tool", "store", "--label=Pellcove Desktop device token", "service",
                        "Pellcove Desktop", "username", "device-token"],
                       input=DEVICE_TOKEN.encode(), check=True, timeout=15)

        # Offsets of the wall clock and the boot-time clock, in nanoseconds,
        # read by the preloaded clock at every call.
        cls.offsets_path = os.path.join(cls.root, "clock-offsets")
        cls.wall = cls.boot = 0
        cls.set_offsets()
        env["LD_PRELOAD"] = SHIFTED_CLOCK
        env["PELLCOVE_TEST_CLOCK"] = cls.offsets_path
        cls.program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(ARTEFACTS, "program.log"), "w"))
        cls.processes.append(cls.program)

    @classmethod
    def tearDownClass(cls):
        for process in reversed(cls.processes):
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
        subprocess.run(["secret-tool", "clear", "service", "Pellcove Desktop", "username", "device-token"],
                       timeout=15)
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def folder(cls, relative):
        path = os.path.join(cls.root, relative)
        os.makedirs(path, exist_ok=True)
        return path

    @classmethod
    def set_offsets(cls):
        with open(cls.offsets_path, "r+b" if os.path.exists(cls.offsets_path) else "wb") as f:
            f.write(struct.pack("=qq", cls.wall, cls.boot))

    @classmethod
    def service_lines(cls):
        with open(cls.service_log, encoding="utf-8") as f:
            return f.read().splitlines()

    def setUp(self):
        if ClockTest.failed:
            self.skipTest("an earlier step failed")
        self.assertIsNone(self.program.poll(), "the program ended")

    def tearDown(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        problems = getattr(result, "errors", []) + getattr(result, "failures", [])
        if any(test is self for test, _ in problems):
            ClockTest.failed = True

    # ---- helpers ---------------------------------------------------------

    def command(self, line):
        """A change of the service, once it has taken it."""
        self.service.stdin.write((line + "\n").encode())
        self.service.stdin.flush()
        wait_for(lambda: f"ok: {line}" in self.service_lines(), what=f"the service to {line}")

    def uploads(self, status):
        return sum(1 for line in self.service_lines()
                   if line.startswith("POST /api/v1/clients/") and line.endswith(f"-> {status}"))

    def exchanges(self):
        return sum(1 for line in self.service_lines() if line.startswith("POST /api/v1/devices/session "))

    def drop(self, name):
        partial = os.path.join(self.scans, "." + name + ".part")
        with open(partial, "wb") as f:
            f.write(b"%PDF-1.4\n% " + name.encode() + b"\n%%EOF\n")
        os.rename(partial, os.path.join(self.scans, name))

    def filed(self, name):
        return glob.glob(os.path.join(self.scans, "Sent to Pellcove", "*", name))

    def wait_sent(self, name):
        wait_for(lambda: self.filed(name) and not os.path.exists(os.path.join(self.scans, name)),
                 what=f"{name} sent and filed")

    # ---- the steps -------------------------------------------------------

    def test_01_a_scan_is_sent(self):
        self.drop("first.pdf")
        self.wait_sent("first.pdf")
        self.assertEqual(self.exchanges(), 1)

    def test_02_the_system_time_set_back_holds_nothing(self):
        self.command("fail-upload")
        self.drop("failed.pdf")
        wait_for(lambda: self.uploads(503) == 1, what="the failed send")

        ClockTest.wall -= 3 * HOUR
        self.set_offsets()
        # Written by this machine's clock: 3 hours after the program's now.
        self.drop("after-the-step.pdf")
        self.wait_sent("after-the-step.pdf")
        self.assertTrue(os.path.exists(os.path.join(self.scans, "failed.pdf")), "sent before its retry")

        # Its minute is up by the boot-time clock, whatever the wall clock says.
        ClockTest.boot += 61 * 10**9
        self.set_offsets()
        self.wait_sent("failed.pdf")

    def test_03_a_sleep_keeps_the_pairing(self):
        exchanges = self.exchanges()
        self.program.send_signal(signal.SIGSTOP)
        try:
            ClockTest.boot += 2 * HOUR
            self.set_offsets()
            self.command("expire-access-tokens")
        finally:
            self.program.send_signal(signal.SIGCONT)
        self.drop("after-waking.pdf")
        self.wait_sent("after-waking.pdf")
        self.assertEqual(self.exchanges(), exchanges + 1, "the token that ran out asleep is renewed")
        self.assertEqual(self.uploads(401), 0, "no request went out with the old token")
        self.assertEqual(stored_device_token(), DEVICE_TOKEN)

    def test_04_a_service_that_forgot_its_tokens_keeps_the_pairing(self):
        self.command("expire-access-tokens")
        self.drop("forgotten-token.pdf")
        self.wait_sent("forgotten-token.pdf")
        self.assertEqual(self.uploads(401), 1, "refused once, then made again")
        self.assertEqual(stored_device_token(), DEVICE_TOKEN)

    def test_05_a_revoked_device_is_signed_out(self):
        self.command("revoke-tokens")
        self.drop("revoked.pdf")
        wait_for(lambda: stored_device_token() == "", what="the device token deleted")
        self.assertTrue(os.path.exists(os.path.join(self.scans, "revoked.pdf")))
        self.assertEqual(self.filed("revoked.pdf"), [])


if __name__ == "__main__":
    PROGRAM, LOCAL_SERVICE, SHIFTED_CLOCK, ARTEFACTS = (os.path.abspath(a) for a in sys.argv[1:5])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
