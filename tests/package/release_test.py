#!/usr/bin/python3
"""tools/release.sh configures its build folder from what it is given and
nothing else: a folder configured before for tests (a test CA bundle, another
print folder, the sanitizers, other compiler flags or prefix), and the
compiler, its flags or CMake's settings in the environment, do not reach the
release. Only the configure step runs (--configure-only); the cache it leaves
says what a release is built with.

Usage: release_test.py SOURCE-FOLDER SCRATCH-FOLDER
"""

import base64
import os
import shutil
import subprocess
import sys
import unittest

SOURCE = SCRATCH = None
MACHINE_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def cache_of(build):
    values = {}
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line[:1] not in ("#", "/", "\n") and "=" in line:
                key, _, value = line.rstrip("\n").partition("=")
                values[key.split(":")[0]] = value
    return values


class ReleaseConfigure(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(SCRATCH)
        self.build = os.path.join(SCRATCH, "build")
        self.public_key = os.path.join(SCRATCH, "release.pub")
        with open(self.public_key, "w", encoding="utf-8") as f:
            f.write("untrusted comment: minisign public key 0123456789ABCDEF\n"
                    "RWTvzauJZ0VFASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8B\n")

    def tearDown(self):
        shutil.rmtree(SCRATCH, ignore_errors=True)

    def configure_release(self, *more):
        env = {k: v for k, v in os.environ.items() if not k.startswith("CMAKE_")}
        env["CXXFLAGS"] = "-fsanitize=address -DPOISONED"
        env["LDFLAGS"] = "-fsanitize=address"
        # A compiler that fails every check, and CMake's own settings.
        env["CXX"] = "/bin/false"
        env["CMAKE_CXX_COMPILER_LAUNCHER"] = "/usr/bin/env"
        env["CMAKE_BUILD_TYPE"] = "Debug"
        done = subprocess.run([os.path.join(SOURCE, "tools/release.sh"), "--configure-only",
                               "--build", self.build, "--public-key", self.public_key,
                               "--host", "https://downloads.example.com", *more],
                              capture_output=True, text=True, env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return cache_of(self.build)

    def test_a_folder_configured_before_gives_nothing_to_the_release(self):
        test_bundle = os.path.join(SCRATCH, "test-ca.pem")
        with open(test_bundle, "w", encoding="utf-8") as f:
            f.write("-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n")
        poisoned = {
            "PELLCOVE_CA_BUNDLE": test_bundle,
            "PELLCOVE_PRINT_FOLDER": os.path.join(SCRATCH, "print"),
            "PELLCOVE_SANITIZE": "ON",
            "CMAKE_BUILD_TYPE": "Debug",
            "CMAKE_CXX_FLAGS": "-DPOISONED",
            "CMAKE_EXE_LINKER_FLAGS": "-fsanitize=address",
            "CMAKE_INSTALL_PREFIX": "/opt/elsewhere",
            "PELLCOVE_UPDATE_ENDPOINT": "https://127.0.0.1/desktop/latest.json",
        }
        subprocess.run(["cmake", "-S", SOURCE, "-B", self.build, "-DPELLCOVE_TESTS=OFF",
                        *(f"-D{key}={value}" for key, value in poisoned.items())],
                       check=True, capture_output=True)
        before = cache_of(self.build)
        for key, value in poisoned.items():
            self.assertEqual(before[key], value, key)

        cache = self.configure_release()
        expected = {
            "PELLCOVE_CA_BUNDLE": os.path.realpath(MACHINE_CA_BUNDLE),
            "PELLCOVE_PRINT_FOLDER": "/var/lib/Pellcove/Print",
            "PELLCOVE_SANITIZE": "OFF",
            "PELLCOVE_TESTS": "OFF",
            "PELLCOVE_BENCH": "OFF",
            "CMAKE_BUILD_TYPE": "Release",
            "CMAKE_CXX_FLAGS": "",
            "CMAKE_EXE_LINKER_FLAGS": "",
            "CMAKE_INSTALL_PREFIX": "/usr",
            "PELLCOVE_UPDATE_ENDPOINT": "https://downloads.example.com/desktop/latest.json",
        }
        for key, value in expected.items():
            self.assertEqual(cache.get(key), value, key)
        self.assertNotIn("CMAKE_CXX_COMPILER_LAUNCHER", cache)
        with open(self.public_key, "rb") as f:
            self.assertEqual(cache["PELLCOVE_UPDATE_PUBKEY"], base64.b64encode(f.read()).decode())

    def test_the_ca_bundle_is_the_one_given(self):
        bundle = os.path.join(SCRATCH, "practice-ca.pem")
        shutil.copy(MACHINE_CA_BUNDLE, bundle)
        cache = self.configure_release("--ca-bundle", os.path.relpath(bundle))
        self.assertEqual(cache["PELLCOVE_CA_BUNDLE"], bundle)


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    SCRATCH = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
