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


# The package's tarball unpacked where it lies: the folder holds more than
# the package, so nothing is installed.
tarball = package / f"pellcove-desktop-{version}-linux-x86_64.tar.gz"
tarball.write_bytes(b"\x1f\x8b\x08\x00")
beside = run()
check(beside.returncode == 1 and f"holds {tarball.name}, which is not part of the package" in beside.stderr,
      f"tarball beside the package: {beside.returncode} {beside.stdout}{beside.stderr}")
check(not (home / ".local").exists(), f"installed beside a tarball: {files_under(home)}")
tarball.unlink()

# The install rules lay out exactly what the installer takes for the package.
listed = (build / "generated/package_files.txt").read_text().split()
check(files_under(package) == sorted(listed), f"installed {files_under(package)}, listed {sorted(listed)}")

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
for left in (settings.parent, home / ".cache/com.pellcove.desktop"):
    check(str(left) in gone.stdout, f"uninstall does not say it left {left}: {gone.stdout}")
check(files_under(data) == [], f"left behind: {files_under(data)}")
check(settings.read_text() == "{}", "the settings are gone")

# A link of the user's own where the install's folders go, in a data home of
# its own: neither installing nor uninstalling changes what the link leads to.
for linked, text in (("pellcove-desktop/versions", "../../Own"), ("pellcove-desktop", "../Own")):
    for args in ((), ("--uninstall",)):
        label = f"{linked} -> {text} {' '.join(args)}"
        base = work / "linked" / f"{linked.replace('/', '-')}{'-'.join(args)}"
        own = base / "Own"
        for name, text_in in (("report.pdf", "%PDF-1.4"), ("2024/ledger.csv", "a,b"),
                              ("versions/notes.txt", "mine"), ("0.2.0/notes.txt", "mine")):
            (own / name).parent.mkdir(parents=True, exist_ok=True)
            (own / name).write_text(text_in)
        link = base / "data" / linked
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(text)
        before = state(own)
        env["XDG_DATA_HOME"] = str(base / "data")
        refused = run(*args)
        del env["XDG_DATA_HOME"]
        check(refused.returncode == 1 and "is a link" in refused.stderr,
              f"{label}: {refused.returncode} {refused.stdout}{refused.stderr}")
        check(state(own) == before, f"{label}: the link's folder changed: {files_under(own)}")
        check(link.is_symlink(), f"{label}: the link is gone")
        written = [name for name in ("applications", "icons") if (base / "data" / name).exists()]
        check(not written, f"{label}: written: {written}")

# Anywhere but in an unpacked package the installer does nothing.
stray = run(program=build / "pellcove-install")
check(stray.returncode == 1 and "unpacked package" in stray.stderr, f"from the build tree: {stray.stderr}")

for failure in failures:
    print("FAIL:", failure)
if not failures:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failures else 0)
