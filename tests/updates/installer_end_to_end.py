#!/usr/bin/env python3
"""The installer as a user runs it: from the install tree `cmake --install`
lays out (what a release packs), for a user with a fresh home.

usage: installer_end_to_end.py BUILD_DIR VERSION WORK_DIR
"""
import os
import shutil
import subprocess
import sys
from configparser import ConfigParser
from pathlib import Path

build, version, work = Path(sys.argv[1]).resolve(), sys.argv[2], Path(sys.argv[3]).resolve()
shutil.rmtree(work, ignore_errors=True)
package = work / "package"
home = work / "home"
subprocess.run(["cmake", "--install", str(build), "--prefix", str(package)], check=True,
               stdout=subprocess.DEVNULL)
installer = package / "libexec/pellcove/pellcove-install"

env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
env["HOME"] = str(home)
data = home / ".local/share"
versions = data / "pellcove-desktop/versions"
entry = data / "applications/com.pellcove.desktop.desktop"
failures = []


def run(*args, program=installer):
    return subprocess.run([str(program), *args], env=env, capture_output=True, text=True, timeout=120)


def check(condition, message):
    if not condition:
        failures.append(message)


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir()) if folder.exists() else []


def state(folder):
    return {str(p): (p.lstat().st_mode, p.lstat().st_size, p.lstat().st_mtime_ns, p.lstat().st_ino)
            for p in folder.rglob("*")}


# First install.
done = run()
check(done.returncode == 0, f"install: {done.returncode} {done.stderr}")
check(os.readlink(versions / "current") == version, "current does not name the version")
check(files_under(versions / version) == files_under(package), "the version's tree is not the package's")
said = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
check(said.returncode == 0 and not said.stdout and not said.stderr, f"desktop-file-validate: {said.stdout}{said.stderr}")
parser = ConfigParser(interpolation=None)
parser.read(entry)
exec_line = parser["Desktop Entry"]["Exec"]
check(exec_line == str(versions / "current/bin/pellcove-desktop"), f"Exec={exec_line}")
started = subprocess.run([exec_line, "--version"], env=env, capture_output=True, text=True, timeout=60)
check(started.stdout.strip() == version, f"the entry's program says {started.stdout!r}")
icons = files_under(data / "icons")
expected_icons = sorted([f"hicolor/{size}x{size}/apps/com.pellcove.desktop.png"
                         for size in (16, 22, 24, 32, 48, 64, 128, 256)]
                        + ["hicolor/scalable/apps/com.pellcove.desktop.svg"])
check(icons == expected_icons, f"icons: {icons}")

# The same version again.
before = state(data)
again = run()
check(again.returncode == 0 and "nothing changed" in again.stdout, f"again: {again.stdout}{again.stderr}")
check(state(data) == before, "installing the same version again changed something")

# An older version than the one in use.
newer = versions / "9.9.9/bin/pellcove-desktop"
newer.parent.mkdir(parents=True)
newer.write_text("#!/bin/sh\necho 9.9.9\n")
newer.chmod(0o755)
(versions / "current").unlink()
(versions / "current").symlink_to("9.9.9")
older = run()
check(older.returncode == 1 and "older" in older.stderr, f"older: {older.returncode} {older.stderr}")
check(os.readlink(versions / "current") == "9.9.9", "an older version was installed without --downgrade")
back = run("--downgrade")
check(back.returncode == 0 and os.readlink(versions / "current") == version, f"--downgrade: {back.stderr}")

# Uninstall keeps the user's own files.
settings = home / ".config/com.pellcove.desktop/settings.json"
settings.parent.mkdir(parents=True)
settings.write_text("{}")
gone = run("--uninstall")
check(gone.returncode == 0, f"uninstall: {gone.stderr}")
check(str(settings.parent) in gone.stdout, f"uninstall does not say what it left: {gone.stdout}")
check(files_under(data) == [], f"left behind: {files_under(data)}")
check(settings.read_text() == "{}", "the settings are gone")

# Anywhere but in an unpacked package the installer does nothing.
stray = run(program=build / "pellcove-install")
check(stray.returncode == 1 and "unpacked package" in stray.stderr, f"from the build tree: {stray.stderr}")

for failure in failures:
    print("FAIL:", failure)
if not failures:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failures else 0)
