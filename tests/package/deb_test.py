#!/usr/bin/python3
"""The Debian package of a build: CPack's DEB generator packs what
`cmake --install` lays out, with the control fields an administrator's
package manager needs, and lintian finds no error in it (its warnings are
printed).

Usage: deb_test.py BUILD-FOLDER VERSION SCRATCH-FOLDER
"""

import glob
import os
import shutil
import subprocess
import sys
import unittest

BUILD = VERSION = SCRATCH = None
PACKAGE = "pellcove-desktop"
# The test build is configured for /usr/local; a package lives under /usr, as
# the release's build is configured.
PREFIX = "/usr"
DOC = "/usr/share/doc/" + PACKAGE


def run(*command, **extra):
    return subprocess.run(command, check=True, capture_output=True, text=True, **extra).stdout


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(SCRATCH)
        run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
            "-B", os.path.join(SCRATCH, "out"), "-D", "CPACK_PACKAGING_INSTALL_PREFIX=" + PREFIX)
        debs = glob.glob(os.path.join(SCRATCH, "out", "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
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

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)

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
        self.assertEqual(self.fields["Recommends"], "cups-daemon, cups-filters, pkexec")

    def test_contents_are_the_install_tree_and_the_package_documents(self):
        tree = os.path.join(SCRATCH, "tree")
        run("cmake", "--install", BUILD, "--prefix", PREFIX, env={**os.environ, "DESTDIR": tree})
        installed = set()
        for folder, _dirs, files in os.walk(tree):
            installed.update(os.path.join(folder, f)[len(tree):] for f in files)
        packaged = {path for path, (mode, _) in self.entries.items() if not mode.startswith("d")}
        self.assertEqual(packaged - installed, {DOC + "/copyright", DOC + "/changelog.gz"})
        self.assertEqual(installed - packaged, set())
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


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    VERSION = sys.argv.pop(1)
    SCRATCH = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
