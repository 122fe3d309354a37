#!/usr/bin/python3
"""The roots the program trusts are those of the CA bundle that
PELLCOVE_CA_BUNDLE names when the build runs, whatever the files' times: a
build folder built once with another bundle (a test CA) and configured afresh
with an older one carries the older one, and a bundle replaced in place by an
older copy is what the next build carries. A real build of the roots' object,
the one linked into every program, in a build folder of the test's own.

Usage: ca_roots_test.py SOURCE-FOLDER SCRATCH-FOLDER
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE = SCRATCH = None
MACHINE_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
CERTIFICATE = re.compile(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", re.S)
# Long before any build folder's files.
OLD = 946684800  # 2000-01-01


def certificates(data):
    return CERTIFICATE.findall(data)


def write_bundle(path, data, mtime=None):
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


class EmbeddedRoots(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(SCRATCH)
        self.build = os.path.join(SCRATCH, "build")
        with open(MACHINE_CA_BUNDLE, "rb") as f:
            self.store = f.read()
        self.assertGreater(len(certificates(self.store)), 10)
        # A one-root bundle, as a test CA's would be.
        self.test_ca = certificates(self.store)[0] + b"\n"
        # The generators' own settings of the test's environment stay out.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("CMAKE_")}

    def tearDown(self):
        shutil.rmtree(SCRATCH, ignore_errors=True)

    def cmake(self, *arguments):
        done = subprocess.run(["cmake", *arguments], capture_output=True, text=True, env=self.env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def configure(self, bundle, *more):
        self.cmake(*more, "-S", SOURCE, "-B", self.build, "-DPELLCOVE_TESTS=OFF",
                   "-DPELLCOVE_CA_BUNDLE=" + bundle)

    def build_roots(self):
        self.cmake("--build", self.build, "--target", "pellcove_ca_roots")
        objects = glob.glob(os.path.join(self.build, "**", "ca_roots.cpp.o"), recursive=True)
        self.assertEqual(len(objects), 1, objects)
        return objects[0]

    def carried(self, built):
        # The object's debugging data may hold the array a second time.
        with open(built, "rb") as f:
            return set(certificates(f.read()))

    def test_the_roots_follow_the_bundle_named_whatever_its_time(self):
        test_bundle = os.path.join(SCRATCH, "test-ca.pem")
        write_bundle(test_bundle, self.test_ca)
        self.configure(test_bundle)
        built = self.build_roots()
        self.assertEqual(self.carried(built), {self.test_ca.strip()})

        # Another bundle, named afresh, older than the source built from the first.
        store = os.path.join(SCRATCH, "store.pem")
        write_bundle(store, self.store, OLD)
        self.configure(store, "--fresh")
        built = self.build_roots()
        self.assertEqual(self.carried(built), set(certificates(self.store)))

        # The same path with other contents and an older time still, as a copy
        # that keeps times puts it there.
        write_bundle(store, self.test_ca, OLD - 86400)
        built = self.build_roots()
        self.assertEqual(self.carried(built), {self.test_ca.strip()})

        # Nothing changed: nothing is built again.
        before = os.stat(built).st_mtime_ns
        self.build_roots()
        self.assertEqual(os.stat(built).st_mtime_ns, before)


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    SCRATCH = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
