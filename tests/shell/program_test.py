#!/usr/bin/python3
"""The whole program end to end through its real pages, driven by WebDriver
the way a user would: the test build of pellcove-desktop started by
WebKitWebDriver, the local service with its demo practice on loopback, and
every folder the program touches (settings, the print folder, the Documents
folder) inside one temporary folder. Run it in a private session
(tools/with-session.sh): it stores a device token in that session's keyring.

A picture of each screen goes to the artefact folder given on the command
line, with the service's and the driver's logs.

Usage: program_test.py PROGRAM LOCAL-SERVICE ARTEFACT-FOLDER
"""

import hashlib
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from datetime import datetime

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.support.ui import Select
from selenium.webdriver.webkitgtk.options import Options

PROGRAM = LOCAL_SERVICE = ARTEFACTS = None
PAIRING_CODE = "E2E7-K3QZ"
USER_EMAIL = "owner@practice.example"
WAIT = 30.0  # seconds; generous: a slow machine is no failure


def wait_for(predicate, timeout=WAIT, what="condition", every=0.1):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except (WebDriverException, OSError, ValueError):
            value = None
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(every)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def pdf_bytes(text):
    """A small, valid one-page PDF whose content differs with `text`."""
    stream = f"BT /F1 18 Tf 72 720 Td ({text}) Tj ET".encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stored_device_token():
    """The device token in the session's keyring, as the program keeps it."""
    found = subprocess.run(["secret-tool", "lookup", "service", "Pellcove Desktop",
                            "username", "device-token"], capture_output=True, timeout=15)
    return found.stdout.decode()


def write_whole(path, content):
    """Writes beside the target and renames, so no reader sees half a file."""
    partial = path + ".part"
    with open(partial, "wb") as f:
        f.write(content)
    os.rename(partial, path)


class World:
    """Everything the program runs against: folders, the local service, the
    driver and the program it starts."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="pellcove-program.")
        self.env = dict(os.environ)
        for name in ("CONFIG", "CACHE", "DATA"):
            self.env[f"XDG_{name}_HOME"] = self.folder(name.lower())
        self.env["XDG_RUNTIME_DIR"] = self.folder("runtime")
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.env["TMPDIR"] = self.folder("tmp")
        self.env["ProgramData"] = self.folder("programdata")
        self.documents = self.folder("Documents")
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOCUMENTS_DIR="{self.documents}"\n')
        # The printer delivers into the printing account's own folder.
        self.print_folder = self.folder("programdata/Pellcove/Print/" + pwd.getpwuid(os.geteuid()).pw_name)
        os.chmod(self.print_folder, 0o700)
        self.port_file = os.path.join(self.print_folder, "pellcove-print.pdf")
        self.app_dir = os.path.join(self.env["XDG_CONFIG_HOME"], "com.pellcove.desktop")
        self.picks = os.path.join(self.root, "picks")
        self.env["PELLCOVE_TEST_PICKS"] = self.picks
        self.opened_log = os.path.join(self.root, "opened.log")
        self.register_opener()
        # An inherited WEBKIT_INSPECTOR_SERVER would have the program's web
        # views listen for a remote inspector.
        self.env.pop("WEBKIT_INSPECTOR_SERVER", None)
        self.processes = []

    def folder(self, relative):
        path = os.path.join(self.root, relative)
        os.makedirs(path, exist_ok=True)
        return path

    def register_opener(self):
        """The desktop's handler of folders and files, as GIO finds it: a
        script that notes what it was asked to open."""
        script = os.path.join(self.root, "opener.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a" >> "{self.opened_log}"; done\n')
        os.chmod(script, 0o755)
        applications = self.folder("data/applications")
        with open(os.path.join(applications, "pellcove-test-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test opener\n"
                    f"Exec={script} %F\nMimeType=inode/directory;application/octet-stream;\n"
                    "NoDisplay=true\n")
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=pellcove-test-opener.desktop\n"
                    "application/octet-stream=pellcove-test-opener.desktop\n")

    def opened(self):
        try:
            with open(self.opened_log, encoding="utf-8") as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def start_service(self, *options, log_name="local-service.log"):
        log = open(os.path.join(ARTEFACTS, log_name), "w")
        self.service_log = log.name
        self.service = subprocess.Popen([LOCAL_SERVICE, "--code", PAIRING_CODE, *options],
                                        stdout=log, stderr=subprocess.STDOUT, env=self.env)
        self.processes.append(self.service)

        def address():
            with open(log.name, encoding="utf-8") as f:
                first = f.readline()
            return first.split(" at ", 1)[1].split()[0] if " at " in first else None
        self.server = wait_for(address, what="the local service's address")
        os.makedirs(self.app_dir, exist_ok=True)
        with open(os.path.join(self.app_dir, "settings.json"), "w") as f:
            json.dump({"server": self.server, "language": "en"}, f)

    def start_program(self, log_name="webdriver.log"):
        port = free_port()
        log = open(os.path.join(ARTEFACTS, log_name), "w")
        self.driver_process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}"], env=self.env, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.processes.append(self.driver_process)
        options = Options()
        options.binary_location = PROGRAM
        options.add_argument("--automation")
        options.set_capability("browserName", "pellcove-desktop")
        wait_for(lambda: socket.create_connection(("127.0.0.1", port), timeout=1).close() or True,
                 what="WebKitWebDriver listening")
        # A command the program never answers fails the step instead of the
        # whole run's time.
        RemoteConnection.set_timeout(WAIT)
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        self.driver.implicitly_wait(0)
        self.main = self.driver.current_window_handle

    def stop(self):
        driver = getattr(self, "driver", None)
        if driver is not None:
            try:
                driver.quit()
            except WebDriverException:
                pass  # the program's windows refuse to close; it ends below
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL) if process is getattr(
                        self, "driver_process", None) else process.kill()
                except ProcessLookupError:
                    pass
                process.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)


class ProgramTest(unittest.TestCase):
    """One user's road through the program, step after step; a step that
    fails skips the rest, which build on it."""

    world = None
    failed = False

    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTEFACTS, exist_ok=True)
        for old in os.listdir(ARTEFACTS):
            if old.endswith(".png"):
                os.remove(os.path.join(ARTEFACTS, old))
        cls.world = World()
        try:
            cls.world.start_service()
            cls.world.start_program()
        except BaseException:
            cls.world.stop()
            raise
        cls.watched = cls.world.folder("Scans")

    @classmethod
    def tearDownClass(cls):
        cls.world.stop()

    def setUp(self):
        if ProgramTest.failed:
            self.skipTest("an earlier step failed")
        self.driver = self.world.driver

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        errors = getattr(getattr(outcome, "result", None), "errors", []) + \
            getattr(getattr(outcome, "result", None), "failures", [])
        if any(test is self for test, _ in errors):
            ProgramTest.failed = True
            try:
                self.screenshot("failed-" + self._testMethodName)
            except Exception:  # the failure itself is what matters
                pass

    # ---- helpers ---------------------------------------------------------

    def screenshot(self, name):
        # WebKit takes the picture at the page's next rendering update, and an
        # idle page has none: the driver's request would hang until its time-out
        # and be sent again. So the page draws at every frame, an invisible
        # change, until the picture is in.
        self.driver.execute_script("""
            window.e2eDrawing = true;
            const draw = () => {
                if (!window.e2eDrawing) return;
                const root = document.documentElement.style;
                root.outline = root.outline ? "" : "1px solid transparent";
                requestAnimationFrame(draw);
            };
            requestAnimationFrame(draw);""")
        try:
            self.driver.save_screenshot(os.path.join(ARTEFACTS, name + ".png"))
        finally:
            self.driver.execute_script("window.e2eDrawing = false; document.documentElement.style.outline = '';")

    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def shown(self, element_id):
        return self.by_id(element_id).is_displayed()

    def text_of(self, element_id):
        return self.by_id(element_id).text

    def main_window(self):
        self.driver.switch_to.window(self.world.main)

    def events(self):
        """The activity list's lines: (outcome class, text), read in one go:
        the page redraws the list at every refresh, and an element found
        before a redraw is gone after it."""
        lines = self.driver.execute_script(
            "return [...document.querySelectorAll('#events > li')].map((li) => [li.className, li.innerText]);")
        return [(kind, text) for kind, text in lines]

    def act(self, action, what):
        """Does `action` on elements found afresh each time, again when the
        page redrew them meanwhile."""
        return wait_for(lambda: (action(), True)[1], what=what)

    def wait_for_event(self, outcome, file_name, what, check_now=True):
        """Waits for the activity line of `file_name`, pressing "Check now"
        every few seconds as an impatient user would."""
        last_press = [0.0]

        def seen():
            if check_now and time.monotonic() - last_press[0] > 4:
                self.by_id("scanNow").click()
                last_press[0] = time.monotonic()
            return any(kind == outcome and file_name in text for kind, text in self.events())
        wait_for(seen, timeout=60, what=what, every=0.25)

    def drop_scan(self, name, content):
        path = os.path.join(self.watched, name)
        write_whole(path, content)
        return path

    def filed_path(self, name):
        return os.path.join(self.watched, "Sent to Pellcove", datetime.now().strftime("%Y-%m"), name)

    def client_option(self, select_id, text_part):
        select = Select(self.by_id(select_id))
        for option in select.options:
            if text_part in option.text:
                return select, option
        raise AssertionError(f"no client like {text_part!r} in #{select_id}")

    def choose_client(self, select_id, text_part):
        def choose():
            select, option = self.client_option(select_id, text_part)
            select.select_by_visible_text(option.text)
        self.act(choose, f"the client like {text_part!r} chosen")

    # ---- the road ----------------------------------------------------------

    def test_01_pair_with_a_typed_code(self):
        wait_for(lambda: self.shown("connect"), what="the pairing form")
        self.screenshot("01-pairing")
        self.by_id("code").send_keys("WRNG-0000")
        self.by_id("pairForm").find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait_for(lambda: self.text_of("pairError"), what="the refusal of a wrong code")
        self.assertFalse(self.shown("connected"))
        self.screenshot("01-pairing-refused")

        code = self.by_id("code")
        code.clear()
        code.send_keys(PAIRING_CODE)
        self.by_id("pairForm").find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait_for(lambda: self.shown("connected"), what="the connected screen")
        self.assertEqual(self.text_of("email"), USER_EMAIL)
        self.assertEqual(self.text_of("pairError"), "")

    def test_02_client_list(self):
        wait_for(lambda: len(Select(self.by_id("client")).options) == 7, what="the practice's seven clients")
        names = [option.text for option in Select(self.by_id("client")).options]
        self.assertIn("Northwind Renovations Ltd. (Northwind)", names)
        self.assertEqual(names, sorted(names, key=str.lower))
        self.by_id("clientSearch").send_keys("bouchard")
        wait_for(lambda: [o.text for o in Select(self.by_id("client")).options]
                 == ["Boulangerie Bouchard & Fils Ltée (Boulangerie Bouchard)"], what="the search")
        self.by_id("clientSearch").clear()
        self.by_id("clientSearch").send_keys(" ")  # an input event; blank matches all
        wait_for(lambda: len(Select(self.by_id("client")).options) == 7, what="the whole list again")
        self.screenshot("02-connected")

    def test_03_add_a_watched_folder_through_the_picker(self):
        self.assertTrue(self.shown("noFolders"))
        with open(self.world.picks, "w") as f:
            f.write(self.watched + "\n")
        self.by_id("pickFolder").click()
        wait_for(lambda: self.text_of("pickedPath") == self.watched, what="the picked folder")
        self.assertFalse(os.path.exists(self.world.picks), "the picker's answer was not taken")
        self.assertFalse(self.by_id("addFolder").is_enabled(), "a folder without a client can be added")
        self.choose_client("client", "Tremblay")
        wait_for(lambda: self.by_id("addFolder").is_enabled(), what="the add button")
        self.by_id("addFolder").click()
        wait_for(lambda: self.watched in self.text_of("folders"), what="the watched folder in the list")
        self.assertIn("Tremblay, Sophie", self.text_of("folders"))
        self.assertFalse(self.shown("noFolders"))
        with open(os.path.join(self.world.app_dir, "settings.json"), encoding="utf-8") as f:
            folders = json.load(f)["folders"]
        self.assertEqual([(f["path"], f["client_name"]) for f in folders], [(self.watched, "Tremblay, Sophie")])
        self.screenshot("03-folder-added")

    def test_04_a_dropped_scan_is_sent_and_filed_by_month(self):
        content = pdf_bytes("T4 2024 Tremblay")
        ProgramTest.first_scan = content
        source = self.drop_scan("T4-2024.pdf", content)
        self.wait_for_event("sent", "T4-2024.pdf", "the sent line of the scan")
        line = next(text for kind, text in self.events() if kind == "sent")
        self.assertIn("Tremblay, Sophie", line)
        wait_for(lambda: os.path.exists(self.filed_path("T4-2024.pdf")), what="the scan filed by month")
        self.assertFalse(os.path.exists(source))
        with open(self.filed_path("T4-2024.pdf"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(content).digest())
        self.screenshot("04-scan-sent")

    def test_05_the_same_content_again_is_a_duplicate(self):
        source = self.drop_scan("T4-2024 copy.pdf", ProgramTest.first_scan)
        self.wait_for_event("duplicate", "T4-2024 copy.pdf", "the duplicate line")
        self.assertEqual(sum(kind == "sent" for kind, _ in self.events()), 1)
        wait_for(lambda: not os.path.exists(source), what="the duplicate filed away")
        self.screenshot("05-duplicate")

    def test_06_pause_holds_scans_and_resume_sends_them(self):
        pause = self.by_id("pause")
        self.assertEqual(pause.text, "Pause")
        pause.click()
        wait_for(lambda: self.by_id("pause").text == "Resume", what="the resume button")
        self.screenshot("06-paused")
        source = self.drop_scan("RL-1 2024.pdf", pdf_bytes("RL-1 2024 Tremblay"))
        # Two passes' worth of pressing "Check now": nothing may go out.
        deadline = time.monotonic() + 9
        while time.monotonic() < deadline:
            self.by_id("scanNow").click()
            time.sleep(3)
        self.assertTrue(os.path.exists(source), "a scan was filed while paused")
        self.assertFalse(any("RL-1 2024.pdf" in text for _, text in self.events()))

        self.by_id("pause").click()
        wait_for(lambda: self.by_id("pause").text == "Pause", what="the pause button")
        self.wait_for_event("sent", "RL-1 2024.pdf", "the sent line after resuming", check_now=False)
        self.assertFalse(os.path.exists(source))

    def printed(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#printed > li")

    def print_document(self, text):
        before = len(self.printed())
        write_whole(self.world.port_file, pdf_bytes(text))
        wait_for(lambda: len(self.printed()) == before + 1, what="the printed document listed")

    def printed_part(self, css):
        """A part of the newest printed document, found afresh."""
        return self.driver.find_element(By.CSS_SELECTOR, "#printed > li:first-child " + css)

    def test_07_a_printed_document_is_named_and_sent(self):
        self.assertFalse(self.shown("printedBox"))
        self.print_document("Engagement letter")
        self.assertTrue(self.shown("printedBox"))
        suggested = wait_for(lambda: self.printed_part("input").get_attribute("value"), what="the suggested name")
        self.assertTrue(suggested.startswith("Printed "))

        # All at once, again from the start should the list be redrawn
        # meanwhile; the button is pressed last.
        def fill_in_and_send():
            name = self.printed_part("input")
            name.clear()
            name.send_keys("Engagement letter: 2024/Gagnon")
            select = Select(self.printed_part("select"))
            choice = next(o.text for o in select.options if "Gagnon" in o.text)
            select.select_by_visible_text(choice)
            self.screenshot("07-printed-waiting")
            self.printed_part("button:not(.link)").click()
            return choice
        gagnon = wait_for(fill_in_and_send, what="the printed document named, its client chosen and sent")
        # The name is cleaned of characters no file name may hold.
        self.wait_for_event("sent", "Engagement letter  2024 Gagnon.pdf".replace("  ", " "),
                            "the sent line of the printed document", check_now=False)
        self.assertIn(gagnon, next(t for k, t in self.events() if "Engagement" in t))
        wait_for(lambda: not self.printed(), what="the printed list emptied")
        self.assertFalse(os.listdir(os.path.join(self.world.app_dir, "printed")))
        self.screenshot("07-printed-sent")

    def test_08_a_printed_document_is_discarded(self):
        self.print_document("Draft to throw away")
        events_before = self.events()
        self.act(lambda: self.printed_part("button.link").click(), "the discard button pressed")
        wait_for(lambda: not self.printed(), what="the discarded document gone")
        self.assertFalse(self.shown("printedBox"))
        self.assertFalse(os.listdir(os.path.join(self.world.app_dir, "printed")))
        self.assertEqual(self.events(), events_before)

    # ---- the Binder ----------------------------------------------------------

    def binder_window(self):
        self.driver.switch_to.window(ProgramTest.binder)

    def tree_documents(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#tree button.doc")

    def choose_binder_client(self, text_part):
        self.choose_client("client", text_part)
        wait_for(lambda: self.tree_documents() and self.driver.find_elements(By.CSS_SELECTOR, "#rows tr"),
                 what=f"the binder of {text_part} with its first document open")

    def rows(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#rows tr")

    def test_10_open_the_binder(self):
        self.main_window()
        self.by_id("openBinder").click()
        wait_for(lambda: len(self.driver.window_handles) == 2, what="the Binder window")
        ProgramTest.binder = next(h for h in self.driver.window_handles if h != self.world.main)
        self.binder_window()
        self.assertEqual(self.driver.title, "Pellcove Binder")
        wait_for(lambda: len(Select(self.by_id("client")).options) == 8, what="the clients in the Binder")
        self.assertFalse(self.shown("error"))
        self.screenshot("10-binder")
        # Pressing the button again brings the same window forward.
        self.main_window()
        self.by_id("openBinder").click()
        time.sleep(1)
        self.assertEqual(len(self.driver.window_handles), 2)

    def test_11_choose_a_client_and_a_year(self):
        self.binder_window()
        self.choose_binder_client("Tremblay")
        years = wait_for(lambda: ([o.text for o in Select(self.by_id("year")).options],
                                  Select(self.by_id("year")).first_selected_option.text), what="the years")
        self.assertEqual(years, (["2024", "2023"], "2024"))
        first_2024 = wait_for(lambda: self.tree_documents()[0].text, what="the first document")
        self.act(lambda: Select(self.by_id("year")).select_by_visible_text("2023"), "2023 chosen")
        wait_for(lambda: Select(self.by_id("year")).first_selected_option.text == "2023"
                 and self.tree_documents() and "2023" in self.by_id("tree").text, what="the 2023 binder")
        self.screenshot("11-binder-2023")
        self.act(lambda: Select(self.by_id("year")).select_by_visible_text("2024"), "2024 chosen")
        wait_for(lambda: self.tree_documents() and self.tree_documents()[0].text == first_2024,
                 what="the 2024 binder again")

    def test_12_open_a_document_verify_correct_and_stamp(self):
        self.binder_window()
        # The first document whose boxes can be worked on.
        for index in range(len(self.tree_documents())):
            self.act(lambda: self.tree_documents()[index].click(), f"document {index} clicked")
            wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#tree [aria-current=true]")
                     and self.tree_documents()[index].get_attribute("aria-current") == "true",
                     what="the document opened")
            if self.driver.find_elements(By.CSS_SELECTOR, "#rows .tick:not(:disabled)"):
                break
        else:
            self.fail("no document of the binder can be reviewed")
        wait_for(lambda: (self.by_id("pageImg").get_attribute("src") or "").startswith("data:image/png;base64,"),
                 what="the page image")
        wait_for(lambda: self.by_id("docHead").find_element(By.TAG_NAME, "h1").text, what="the document's title")
        self.screenshot("12-document")

        # Correct an amount: double-click, type, Enter.
        def amount_row():
            for i, tr in enumerate(self.rows()):
                cells = tr.find_elements(By.TAG_NAME, "td")
                if "num" in (cells[2].get_attribute("class") or "") and "." in cells[2].text:
                    return i
            return None
        row = wait_for(lambda: (amount_row(),), what="the rows read")[0]
        self.assertIsNotNone(row, "no amount to correct")
        self.act(lambda: ActionChains(self.driver).double_click(
            self.rows()[row].find_elements(By.TAG_NAME, "td")[2]).perform(), "the amount double-clicked")
        field = wait_for(lambda: self.driver.find_element(By.CSS_SELECTOR, "#rows input.edit"),
                         what="the correction field")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("4321.09", Keys.ENTER)
        wait_for(lambda: self.rows()[row].find_elements(By.TAG_NAME, "td")[2].text.startswith("4,321.09"),
                 what="the corrected amount")
        wait_for(lambda: self.rows()[row].find_elements(By.CSS_SELECTOR, ".orig"),
                 what="the extracted value shown beside the correction")

        # Verify every box against the page; only then may it be stamped.
        def tick(i):
            return self.driver.find_elements(By.CSS_SELECTOR, "#rows .tick")[i]
        for i in range(len(self.rows())):
            if wait_for(lambda: (tick(i).get_attribute("class"),), what=f"box {i}")[0].split().count("on"):
                continue
            self.act(lambda: tick(i).click(), f"box {i} ticked")
            wait_for(lambda: "on" in tick(i).get_attribute("class").split(), what=f"box {i} verified")

        self.by_id("stamp").click()
        wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#docHead .stamp"), what="the review stamp")
        wait_for(lambda: self.text_of("stamp") == "Remove stamp", what="the stamp button's new face")
        self.screenshot("12-document-reviewed")
        # What the page shows is what the service holds: the window's focus
        # reloads the tree, and the badge keeps the stamp.
        wait_for(lambda: self.driver.find_element(By.CSS_SELECTOR, "#tree [aria-current=true] .badge").text
                 in ("✓", "✓✓"), what="the stamp in the tree's badge")

    def files_under(self, folder):
        return sorted(os.path.relpath(os.path.join(here, name), folder)
                      for here, _, names in os.walk(folder) for name in names)

    def handoff_root(self):
        return os.path.join(self.world.documents, "Pellcove for TaxCycle")

    def test_13_slip_package_written_and_a_return_linked(self):
        self.binder_window()
        self.by_id("openHandoff").click()
        wait_for(lambda: self.shown("handoff"), what="the hand-off dialog")
        wait_for(lambda: self.text_of("handoffDir") == self.handoff_root(), what="the hand-off root")
        self.by_id("sendSlips").click()
        wait_for(lambda: self.shown("handoffResult"), what="the slips written")
        self.assertEqual(self.text_of("handoffError"), "")
        listed = [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#resultFiles li")]
        self.assertTrue(listed)
        on_disk = self.files_under(self.handoff_root())
        for name in listed:
            self.assertTrue(any(path.endswith(name) for path in on_disk), f"{name} not on disk: {on_disk}")
        self.screenshot("13-slips-written")

        self.by_id("openFolder").click()
        wait_for(lambda: any(p.startswith(self.handoff_root()) for p in self.world.opened()),
                 what="the hand-off folder opened on the desktop")

        # No return linked yet: opening it asks for the file first.
        tax_return = os.path.join(self.world.folder("Returns"), "Tremblay Sophie 2024.24T")
        with open(tax_return, "wb") as f:
            f.write(b"\x00TaxCycle return stand-in\x00")
        with open(self.world.picks, "w") as f:
            f.write(tax_return + "\n")
        self.by_id("openReturn").click()
        wait_for(lambda: "Tremblay Sophie 2024.24T" in self.text_of("tcLinked"), what="the linked return")
        wait_for(lambda: tax_return in self.world.opened(), what="the return opened on the desktop")
        with open(os.path.join(self.world.app_dir, "settings.json"), encoding="utf-8") as f:
            self.assertIn(tax_return, json.load(f)["taxcycle_returns"].values())
        self.screenshot("13-return-linked")
        self.by_id("handoff").find_element(By.CSS_SELECTOR, "button[value=close]").click()
        wait_for(lambda: not self.shown("handoff"), what="the dialog closed")

    def test_14_gifi_export_written(self):
        self.binder_window()
        self.choose_binder_client("Northwind")
        self.by_id("openHandoff").click()
        wait_for(lambda: self.shown("handoff"), what="the hand-off dialog")
        before = set(self.files_under(self.handoff_root()))
        self.by_id("sendGifi").click()
        wait_for(lambda: self.shown("handoffResult"), what="the GIFI file written")
        self.assertEqual(self.text_of("handoffError"), "")
        added = set(self.files_under(self.handoff_root())) - before
        self.assertTrue(added, "no GIFI file on disk")
        listed = [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#resultFiles li")]
        for name in listed:
            self.assertTrue(any(path.endswith(name) for path in added), f"{name} not written: {added}")
        self.screenshot("14-gifi-written")
        self.by_id("handoff").find_element(By.CSS_SELECTOR, "button[value=close]").click()
        wait_for(lambda: not self.shown("handoff"), what="the dialog closed")

    def test_90_french(self):
        # The Binder first, while its window is in front: a window covered by
        # another gives WebKit no picture to take.
        self.binder_window()
        Select(self.by_id("lang")).select_by_value("fr")
        wait_for(lambda: self.driver.find_element(By.CSS_SELECTOR, "#grid th").text == "Case",
                 what="the Binder in French")
        self.assertIn(self.text_of("stamp"), ("Estampiller révisé", "Retirer l’estampille"))
        self.screenshot("90-binder-french")

        self.main_window()
        Select(self.by_id("lang")).select_by_value("fr")
        wait_for(lambda: self.by_id("scanNow").text == "Vérifier maintenant", what="the main page in French")
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "html").get_attribute("lang"), "fr")
        self.assertEqual(self.text_of("disconnect"), "Déconnecter")
        with open(os.path.join(self.world.app_dir, "settings.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["language"], "fr")
        self.screenshot("90-main-french")

    def test_99_disconnect(self):
        self.main_window()
        self.by_id("disconnect").click()
        wait_for(lambda: self.shown("connect"), what="the pairing form after disconnecting")
        self.assertFalse(self.shown("connected"))
        with open(os.path.join(self.world.app_dir, "settings.json"), encoding="utf-8") as f:
            self.assertIsNone(json.load(f)["user_email"])
        self.screenshot("99-disconnected")


class UnansweredSessionTest(unittest.TestCase):
    """The program against a service that takes the session exchange and
    never answers it, as behind a firewall that drops packets: the page keeps
    answering, every call that waits on the service shares the one exchange,
    and disconnecting goes through at once."""

    CALLS = 150  # as a page left open for a long while would make

    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.world = World()
        try:
            cls.world.start_service("--hold-session", log_name="held-session-service.log")
            cls.world.start_program(log_name="held-session-webdriver.log")
        except BaseException:
            cls.world.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.world.stop()

    def by_id(self, element_id):
        return self.world.driver.find_element(By.ID, element_id)

    def invoke(self, command, args=None):
        """The page's own bridge call, answered or refused."""
        return self.world.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.pellcove.core.invoke(arguments[0], arguments[1] || {})
                .then((answer) => done({answer}), (failure) => done({failure: String(failure)}));
            """, command, args)

    def exchanges(self):
        with open(self.world.service_log, encoding="utf-8") as f:
            return sum(1 for line in f if line.startswith("POST /api/v1/devices/session "))

    def waiting_answered(self):
        return self.world.driver.execute_script(
            "return window.e2eAnswers.filter((answer) => answer !== null);")

    def test_the_page_keeps_answering_and_disconnect_goes_through(self):
        driver = self.world.driver
        wait_for(lambda: self.by_id("connect").is_displayed(), what="the pairing form")
        self.by_id("code").send_keys(PAIRING_CODE)
        self.by_id("pairForm").find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait_for(lambda: self.by_id("connected").is_displayed(), what="the connected view")
        # The page's refresh asks for the client list, which waits on the session.
        wait_for(lambda: self.exchanges() == 1, what="the session exchange taken")

        driver.execute_script("""
            window.e2eAnswers = [];
            for (let i = 0; i < arguments[0]; i++) {
                const at = window.e2eAnswers.push(null) - 1;
                window.pellcove.core.invoke('list_clients').then(
                    () => { window.e2eAnswers[at] = 'clients'; },
                    (failure) => { window.e2eAnswers[at] = String(failure); });
            }""", self.CALLS)

        # Commands that need only this workstation answer all the while.
        state = self.invoke("get_state")
        self.assertTrue(state["answer"]["connected"], state)
        self.by_id("pause").click()
        wait_for(lambda: self.by_id("pause").text == "Resume", what="the resume button")
        self.by_id("pause").click()
        wait_for(lambda: self.by_id("pause").text == "Pause", what="the pause button")
        self.assertEqual(self.waiting_answered(), [], "a client list came without a session")

        self.by_id("disconnect").click()
        wait_for(lambda: self.by_id("connect").is_displayed(), what="the pairing form after disconnecting")
        self.assertEqual(stored_device_token(), "")
        # Every call waiting on the session is answered now, but the one that
        # makes the exchange: it has the HTTPS client's time-out to wait.
        answered = wait_for(lambda: (lambda a: a if len(a) >= self.CALLS - 1 else None)(
            self.waiting_answered()), what="the waiting calls answered")
        self.assertEqual(set(answered), {"not_connected"})
        self.assertEqual(self.exchanges(), 1, "the waiting calls made exchanges of their own")


if __name__ == "__main__":
    PROGRAM, LOCAL_SERVICE, ARTEFACTS = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
