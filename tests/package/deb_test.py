#!/usr/bin/python3
"""The Debian package of a build: CPack's DEB generator packs what
`cmake --install` lays out but the per-user installer, with the control
fields an administrator's package manager needs, and lintian finds no error
in it (its warnings are printed). In a throwaway root of its own, with a
cupsd of the test's own, an upgrade brings the printer its new backend and a
removal takes the printer with it.

Usage: deb_test.py BUILD-FOLDER VERSION SCRATCH-FOLDER
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

BUILD = VERSION = SCRATCH = DEB = None
PACKAGE = "pellcove-desktop"
# The test build is configured for /usr/local; a package lives under /usr, as
# the release's build is configured.
PREFIX = "/usr"
DOC = "/usr/share/doc/" + PACKAGE
SETUP_PROGRAM = PREFIX + "/libexec/pellcove/pellcove-printer-setup"


def run(*command, **extra):
    done = subprocess.run(command, capture_output=True, text=True, **extra)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


def setUpModule():
    global DEB
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
        "-B", os.path.join(SCRATCH, "out"), "-D", "CPACK_PACKAGING_INSTALL_PREFIX=" + PREFIX)
    debs = glob.glob(os.path.join(SCRATCH, "out", "*.deb"))
    assert len(debs) == 1, debs
    DEB = debs[0]


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = DEB
        cls.fields = {}
        for line in run("dpkg-deb", "--field", cls.deb).splitlines():
            if line and not line[0].isspace():
                name, _, value = line.partition(":")
                cls.fields[name] = value.strip()
        cls.description = run("dpkg-deb", "--field", cls.deb, "Description")
        cls.entries = {}
        for line in run("dpkg-deb", "--contents", cls.deb).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            cls.entries[path.split(" -> ")[0].removeprefix(".").rstrip("/") or "/"] = (mode, owner)

    def test_control_fields(self):
        architecture = run("dpkg", "--print-architecture").strip()
        self.assertEqual(os.path.basename(self.deb), f"{PACKAGE}_{VERSION}_{architecture}.deb")
        self.assertEqual(self.fields["Package"], PACKAGE)
        self.assertEqual(self.fields["Version"], VERSION)
        self.assertEqual(self.fields["Architecture"], architecture)
        self.assertRegex(self.fields["Maintainer"], r"^[^<>]+ <[^@<>]+@[^@<>]+>$")
        self.assertEqual(self.fields["Section"], "misc")
        self.assertEqual(self.fields["Priority"], "optional")
        summary, *extended = self.description.splitlines()
        self.assertTrue(summary and extended, self.description)
        # Every library the programs link against, as dpkg-shlibdeps names them.
        depends = {d.split()[0] for d in self.fields["Depends"].split(", ")}
        for library in ("libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcups2",
                        "libsecret-1-0", "libcurl4", "libssl3", "libarchive13",
                        "libayatana-appindicator3-1", "libnotify4"):
            self.assertIn(library, depends)
        self.assertEqual(self.fields["Recommends"],
                         "cups-daemon, cups-filters, pkexec, libproxy1-plugin-webkit")

    def test_contents_are_the_install_tree_and_the_package_documents(self):
        tree = os.path.join(SCRATCH, "tree")
        run("cmake", "--install", BUILD, "--prefix", PREFIX, env={**os.environ, "DESTDIR": tree})
        installed = set()
        for folder, _dirs, files in os.walk(tree):
            installed.update(os.path.join(folder, f)[len(tree):] for f in files)
        packaged = {path for path, (mode, _) in self.entries.items() if not mode.startswith("d")}
        self.assertEqual(packaged - installed, {DOC + "/copyright", DOC + "/changelog.gz"})
        # The per-user installer cannot install into /usr: the package manager
        # updates what it put there.
        self.assertEqual(installed - packaged, {PREFIX + "/libexec/pellcove/pellcove-install"})
        for program in (PREFIX + "/bin/pellcove-desktop", PREFIX + "/libexec/pellcove/pellcove-printer-setup",
                        PREFIX + "/libexec/pellcove/pellcove-cups-backend"):
            self.assertIn(program, packaged)
        for path, (mode, owner) in self.entries.items():
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                self.assertIn(mode[1:], ("rwxr-xr-x", "rw-r--r--"))

    def test_lintian_finds_no_error(self):
        done = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", self.deb],
                              capture_output=True, text=True)
        report = done.stdout + done.stderr
        print(report, file=sys.stderr)
        errors = [line for line in report.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(done.returncode, 0, report)


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise KeyError(name)


class PackageScripts(unittest.TestCase):
    """dpkg installs and removes the package in a throwaway root, where it
    runs the package's scripts (chrooted) and keeps its log, so nothing
    reaches the machine's own CUPS, its folder of backends or its dpkg log.
    The scripts' CUPS is a cupsd of the test's own, listening only on a socket
    inside that root, whose folder of backends is the root's."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("dpkg runs the scripts of a package in another root only as root")
        for needed in ("/usr/sbin/cupsd", "/usr/sbin/lpadmin", "/usr/bin/lpstat", "/usr/bin/dash"):
            if not os.access(needed, os.X_OK):
                raise unittest.SkipTest(needed + " is missing (tools/install-deps.sh installs it)")
        serverbin = run("cups-config", "--serverbin").strip()
        cls.backend = serverbin + "/backend/pellcove"
        cls.print_folder = cache_value("PELLCOVE_PRINT_FOLDER")
        cls.machine_backend_before = os.path.lexists(cls.backend)
        cls.machine_dpkg_log_before = cls.machine_dpkg_log()
        cls.root = os.path.join(SCRATCH, "root")
        cls.socket = "/run/cups.sock"
        cls.cupsd = None
        cls.make_root(serverbin)
        cls.start_cupsd(serverbin)

    @classmethod
    def tearDownClass(cls):
        if cls.cupsd:
            cls.cupsd.terminate()
            cls.cupsd.wait()

    @classmethod
    def make_root(cls, serverbin):
        root = cls.root
        for folder in ("usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "etc/cups", "run", "tmp",
                       "var/log", "var/lib/dpkg/info", "var/lib/dpkg/updates", serverbin.lstrip("/") + "/backend"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        for link in ("bin", "sbin", "lib", "lib64"):
            os.symlink("usr/" + link, os.path.join(root, link))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        for name, text in (("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"),
                           ("etc/group", "root:x:0:\n"),
                           ("etc/nsswitch.conf", "passwd: files\ngroup: files\n"),
                           # libcups in the root never looks beyond the test's cupsd.
                           ("etc/cups/client.conf", "ServerName " + cls.socket + "\n")):
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        # What the scripts run: a shell and the tools of coreutils they call,
        # and the set-up program (the package's own, once installed) with the
        # libraries they load.
        programs = ["/usr/bin/" + tool for tool in ("dash", "rm", "rmdir", "cp", "chown", "chmod",
                                                    "sync", "mv")]
        for program in programs:
            shutil.copy(program, os.path.join(root, "usr/bin", os.path.basename(program)))
        os.symlink("dash", os.path.join(root, "usr/bin/sh"))
        cls.copy_libraries(programs)
        cls.dpkg("--install", DEB)
        cls.copy_libraries([os.path.join(root, SETUP_PROGRAM.lstrip("/"))])

    @classmethod
    def copy_libraries(cls, programs):
        libraries = set()
        for program in programs:
            for line in run("ldd", program).splitlines():
                found = re.search(r"(/\S+) \(0x", line)
                if found:
                    libraries.add(found.group(1))
        for library in libraries:
            target = os.path.join(cls.root, library.lstrip("/"))
            if not os.path.exists(target):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy(library, target)

    @classmethod
    def start_cupsd(cls, serverbin):
        cups = os.path.join(SCRATCH, "cups")
        for folder in ("conf", "spool/tmp", "cache", "state", "log", "serverbin"):
            os.makedirs(os.path.join(cups, folder))
        os.symlink(os.path.join(cls.root, serverbin.lstrip("/"), "backend"),
                   os.path.join(cups, "serverbin/backend"))
        for part in ("filter", "cgi-bin", "daemon", "driver", "monitor", "notifier"):
            os.symlink(os.path.join(serverbin, part), os.path.join(cups, "serverbin", part))
        cls.host_socket = cls.root + cls.socket
        if len(cls.host_socket.encode()) >= 108:
            raise AssertionError("the scratch folder's path is too long for a socket: " + cls.host_socket)
        with open(os.path.join(cups, "conf/cupsd.conf"), "w", encoding="utf-8") as f:
            # The queues are written out as soon as they change, where the
            # test reads their operation policy.
            f.write(f"Listen {cls.host_socket}\nLogLevel debug\nBrowsing No\nWebInterface No\n"
                    "DefaultShared No\nDirtyCleanInterval 0\n"
                    "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
                    "<Policy default>\n  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer>\n"
                    "    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n  </Limit>\n"
                    "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n"
                    "<Policy authenticated>\n  <Limit Create-Job Print-Job Print-URI Validate-Job>\n"
                    "    AuthType Default\n    Order deny,allow\n  </Limit>\n"
                    "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer>\n"
                    "    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n  </Limit>\n"
                    "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n")
        with open(os.path.join(cups, "conf/cups-files.conf"), "w", encoding="utf-8") as f:
            f.write(f"SystemGroup root\nServerRoot {cups}/conf\nServerBin {cups}/serverbin\n"
                    f"StateDir {cups}/state\nCacheDir {cups}/cache\nRequestRoot {cups}/spool\n"
                    f"TempDir {cups}/spool/tmp\nAccessLog {cups}/log/access_log\n"
                    f"ErrorLog {cups}/log/error_log\nPageLog {cups}/log/page_log\n")
        cls.error_log = os.path.join(cups, "log/error_log")
        cls.printers_conf = os.path.join(cups, "conf/printers.conf")
        cls.cupsd = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", cups + "/conf/cupsd.conf",
                                      "-s", cups + "/conf/cups-files.conf"])
        deadline = time.monotonic() + 30
        while cls.cups("lpstat", "-r").returncode != 0:
            if cls.cupsd.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the test's cupsd did not start: " + cls.read_log())
            time.sleep(0.05)

    @classmethod
    def read_log(cls):
        try:
            with open(cls.error_log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError as e:
            return str(e)

    @classmethod
    def cups(cls, *command):
        """A CUPS client of the host, asking the test's cupsd."""
        return subprocess.run(command, capture_output=True, text=True,
                              env={**os.environ, "CUPS_SERVER": cls.host_socket, "LC_ALL": "C"})

    @staticmethod
    def machine_dpkg_log():
        try:
            return os.stat("/var/log/dpkg.log").st_size
        except FileNotFoundError:
            return None

    @classmethod
    def dpkg(cls, *arguments, cups_server=None):
        # The package's dependencies are the machine's, not the root's; the
        # log is the root's (dpkg --root alone writes the machine's).
        env = {**os.environ, "CUPS_SERVER": cups_server or cls.socket}
        return run("dpkg", "--root=" + cls.root, "--log=" + cls.root + "/var/log/dpkg.log",
                   "--force-depends", *arguments, env=env)

    def op_policy(self, expected, name="Pellcove"):
        """The queue's operation policy as cupsd wrote it out: `expected` once
        it shows, else what shows after 30 seconds."""
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(self.printers_conf, encoding="utf-8") as f:
                    text = f.read()
            except FileNotFoundError:
                text = ""
            found = re.search(r"<Printer " + re.escape(name) + r">(.*?)</Printer>", text, re.S)
            policy = re.search(r"^OpPolicy (\S+)$", found.group(1), re.M) if found else None
            if policy and policy.group(1) == expected:
                return expected
            if time.monotonic() > deadline:
                return policy.group(1) if policy else None
            time.sleep(0.05)

    def queues(self):
        listed = self.cups("lpstat", "-v").stdout
        return dict(re.findall(r"^device for (\S+): (\S+)$", listed, re.M))

    def in_root(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def setUp(self):
        for name in self.queues():
            self.assertEqual(self.cups("lpadmin", "-x", name).returncode, 0, self.read_log())
        self.dpkg("--install", DEB)
        # What the printer's set-up of earlier versions left: root's copy of
        # the backend in CUPS's folder, run as CUPS's own user, and the print
        # folder shared by every account, a document waiting at its port.
        shutil.copy(self.in_root(PREFIX + "/libexec/pellcove/pellcove-cups-backend"),
                    self.in_root(self.backend))
        os.chmod(self.in_root(self.backend), 0o755)
        os.makedirs(self.in_root(self.print_folder), exist_ok=True)
        os.chmod(self.in_root(self.print_folder), 0o777)
        with open(os.path.join(self.in_root(self.print_folder), "pellcove-print.pdf"), "w") as f:
            f.write("%PDF-1.4\n")

    def tearDown(self):
        self.assertEqual(os.path.lexists(self.backend), self.machine_backend_before,
                         "the machine's own folder of backends was touched")
        self.assertEqual(self.machine_dpkg_log(), self.machine_dpkg_log_before,
                         "the machine's own dpkg log was written")
        with open(self.in_root("/var/log/dpkg.log"), encoding="utf-8") as log:
            self.assertIn(" install " + PACKAGE, log.read())

    def add_queue(self, device, *more):
        done = self.cups("lpadmin", "-p", "Pellcove", "-v", device, "-m", "raw", *more)
        self.assertEqual(done.returncode, 0, done.stderr + self.read_log())

    def test_removal_takes_the_printer_and_purge_the_print_folder(self):
        our_device = "pellcove://" + self.print_folder
        self.add_queue(our_device, "-E")
        self.dpkg("--remove", PACKAGE)
        self.assertNotIn("Pellcove", self.queues())
        self.assertFalse(os.path.lexists(self.in_root(self.backend)))
        # A removal keeps what was printed; a purge takes the folder away.
        self.assertTrue(os.path.isfile(os.path.join(self.in_root(self.print_folder), "pellcove-print.pdf")))
        self.dpkg("--purge", PACKAGE)
        self.assertFalse(os.path.lexists(self.in_root(self.print_folder)))
        self.assertFalse(os.path.lexists(os.path.dirname(self.in_root(self.print_folder))))

    def test_an_administrators_queue_of_that_name_stays(self):
        self.add_queue("file:///dev/null", "-D", "Front desk")
        self.dpkg("--purge", PACKAGE)
        # lpstat names a file device by its path.
        self.assertEqual(self.queues(), {"Pellcove": "///dev/null"})
        self.assertIn("Front desk", self.cups("lpstat", "-l", "-p", "Pellcove").stdout)
        self.assertFalse(os.path.lexists(self.in_root(self.backend)))

    def started(self):
        """Whether the queue is enabled, and whether it accepts jobs."""
        printer = self.cups("lpstat", "-p", "Pellcove").stdout
        accepting = self.cups("lpstat", "-a", "Pellcove").stdout
        return (" disabled " not in printer and "printer Pellcove" in printer,
                "not accepting" not in accepting and "accepting" in accepting)

    def test_an_upgrade_keeps_the_printer_and_brings_it_to_private_folders(self):
        our_device = "pellcove://" + self.print_folder
        # Stopped and refusing jobs, as a backend that could not run as root
        # and an administrator's cupsreject leave it.
        self.add_queue(our_device)
        self.assertEqual(self.started(), (False, False))
        self.assertEqual(self.op_policy("default"), "default")
        self.dpkg("--install", DEB)
        self.assertEqual(self.queues(), {"Pellcove": our_device})
        self.assertEqual(self.op_policy("authenticated"), "authenticated")
        self.assertEqual(self.started(), (True, True))
        info = os.lstat(self.in_root(self.backend))
        self.assertEqual((info.st_mode & 0o7777, info.st_uid), (0o700, 0))
        self.assert_private_print_folder()

    def assert_private_print_folder(self):
        """The print folder is root's, and the document that waited at the
        shared port is whole in the place only root opens."""
        folder = self.in_root(self.print_folder)
        info = os.lstat(folder)
        self.assertEqual((info.st_mode & 0o7777, info.st_uid), (0o755, 0))
        self.assertEqual(os.listdir(folder), [".shared-folder-leftovers"])
        place = os.path.join(folder, ".shared-folder-leftovers")
        info = os.lstat(place)
        self.assertEqual((info.st_mode & 0o7777, info.st_uid), (0o700, 0))
        with open(os.path.join(place, "pellcove-print.pdf"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "%PDF-1.4\n")

    def test_an_upgrade_puts_its_backend_in_place_of_roots_copy(self):
        our_device = "pellcove://" + self.print_folder
        self.add_queue(our_device, "-E")
        backend = self.in_root(self.backend)
        with open(backend, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n# the backend of the version that added the printer\n")
        os.chmod(backend, 0o700)
        os.chown(backend, 1000, 1000)
        # CUPS need not be running.
        self.dpkg("--install", DEB, cups_server="/run/no-cups.sock")
        with open(self.in_root(PREFIX + "/libexec/pellcove/pellcove-cups-backend"), "rb") as ours, \
                open(backend, "rb") as copy:
            self.assertEqual(copy.read(), ours.read())
        info = os.lstat(backend)
        self.assertEqual((info.st_mode & 0o7777, info.st_uid, info.st_gid), (0o700, 0, 0))
        self.assertEqual(self.queues(), {"Pellcove": our_device})
        # The folders need no CUPS; the queue's policy waits for the next set-up.
        self.assert_private_print_folder()

    def test_an_install_adds_no_printer_that_was_never_added(self):
        os.unlink(self.in_root(self.backend))
        self.dpkg("--install", DEB)
        self.assertFalse(os.path.lexists(self.in_root(self.backend)))
        self.assertEqual(self.queues(), {})

    def test_removal_goes_on_when_cups_cannot_be_reached(self):
        our_device = "pellcove://" + self.print_folder
        self.add_queue(our_device, "-E")
        self.dpkg("--remove", PACKAGE, cups_server="/run/no-cups.sock")
        self.assertFalse(os.path.lexists(self.in_root(self.backend)))
        self.assertEqual(self.queues(), {"Pellcove": our_device})


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    VERSION = sys.argv.pop(1)
    SCRATCH = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
