#!/usr/bin/env python3
"""tools/with-session.sh on a machine with GNOME's gvfs: the session ends
with its command's exit status, and leaves no daemon, no mount and no folder
of its own, and nothing in the caller's home.

Inside, a GIO program looks at files and mounts as the tests' programs do,
and the session's bus is then made to start gvfsd and a gvfsd-fuse mount in
the session's runtime folder all the same, as a bus on a GNOME desktop would.

usage: with_session_cleanup_test.py
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

script = Path(__file__).resolve().parents[2] / "tools/with-session.sh"
GVFSD = "/usr/libexec/gvfsd"
GVFSD_FUSE = "/usr/libexec/gvfsd-fuse"

# Run inside the session: says where its runtime folder is, then uses GIO
# and gets gvfs started regardless, and ends with the status it is given.
INSIDE = r"""
echo "$XDG_RUNTIME_DIR"
gio info / >/dev/null 2>&1 || true
gio mount -l >/dev/null 2>&1 || true
gdbus call --session --dest org.gtk.vfs.Daemon --object-path /org/gtk/vfs/Daemon \
  --method org.gtk.vfs.Daemon.ListMountTypes >/dev/null 2>&1 || true
mkdir -p "$XDG_RUNTIME_DIR/forced"
{fuse} "$XDG_RUNTIME_DIR/forced" >/dev/null 2>&1 || true
exit "$1"
"""


def processes_naming(folder):
    """Processes whose environment names `folder`, with their command lines."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes()
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if folder.encode() in environ:
            found.append(f"{entry.name}: {command.strip()}")
    return found


def mounts_under(folder):
    with open("/proc/self/mountinfo") as table:
        return [line.split()[4] for line in table if line.split()[4].startswith(folder + "/")]


def check_run(status, home, failures):
    env = {k: v for k, v in os.environ.items() if k not in ("PELLCOVE_IN_SESSION", "PELLCOVE_SESSION_SCRATCH")}
    env["HOME"] = home
    # A caller without a runtime folder of its own, as over ssh: gvfs's FUSE
    # daemon would then mount itself in the caller's ~/.cache/gvfs.
    env.pop("XDG_RUNTIME_DIR", None)
    env.pop("XDG_CACHE_HOME", None)
    run = subprocess.run([str(script), "sh", "-c", INSIDE.format(fuse=GVFSD_FUSE), "inside", str(status)],
                         env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    label = f"a command ending with {status}"
    if run.returncode != status:
        failures.append(f"{label}: the session ended with {run.returncode}")
    runtime = run.stdout.strip()
    if not runtime.startswith("/"):
        failures.append(f"{label}: the command said nothing of its runtime folder ({run.stdout!r})")
        return
    session = str(Path(runtime).parent)
    if left := processes_naming(session):
        failures.append(f"{label}: processes of the session are left: {left}")
    if left := mounts_under(session):
        failures.append(f"{label}: mounts of the session are left: {left}")
    if os.path.exists(session):
        failures.append(f"{label}: the session's folder {session} is left")
    if written := sorted(str(p.relative_to(home)) for p in Path(home).rglob("*")):
        failures.append(f"{label}: the session wrote into the caller's home: {written}")


# A session inside the session, killed (as a test's time-out kills it) before
# it could end what it started: the outer session ends it all the same.
def check_killed_inner_session(home, failures):
    env = {k: v for k, v in os.environ.items() if k not in ("PELLCOVE_IN_SESSION", "PELLCOVE_SESSION_SCRATCH")}
    env["HOME"] = home
    inside = (
        'env -u PELLCOVE_IN_SESSION "$0" sh -c \'echo "$XDG_RUNTIME_DIR" >"$1"; sleep 600 & exec sleep 600\' '
        'inner "$XDG_RUNTIME_DIR/inner" & inner=$!; '
        'until [ -s "$XDG_RUNTIME_DIR/inner" ]; do sleep 0.1; done; '
        'cat "$XDG_RUNTIME_DIR/inner"; echo "$XDG_RUNTIME_DIR"; kill -KILL "$inner"; exit 3'
    )
    label = "a session whose inner session was killed"
    try:
        # What the inner session left holds the output open until it ends.
        run = subprocess.run([str(script), "sh", "-c", inside, str(script)], env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        failures.append(f"{label}: what it started outlived it")
        return
    if run.returncode != 3:
        failures.append(f"{label}: ended with {run.returncode}")
    lines = run.stdout.split()
    if len(lines) != 2 or not all(line.startswith("/") for line in lines):
        failures.append(f"{label}: the runtime folders were not told ({run.stdout!r})")
        return
    for runtime in lines:
        session = str(Path(runtime).parent)
        if left := processes_naming(session):
            failures.append(f"{label}: processes of {session} are left: {left}")
        if os.path.exists(session):
            failures.append(f"{label}: the folder {session} is left")


def main():
    if not (os.access(GVFSD, os.X_OK) and os.access(GVFSD_FUSE, os.X_OK)):
        print("gvfs is not installed (tools/install-deps.sh installs it)")
        return 77
    if shutil.which("gio") is None or shutil.which("gdbus") is None:
        print("gio or gdbus is missing")
        return 77
    failures = []
    for status in (0, 7):
        with tempfile.TemporaryDirectory(prefix="pellcove-home.") as home:
            check_run(status, home, failures)
    with tempfile.TemporaryDirectory(prefix="pellcove-home.") as home:
        check_killed_inner_session(home, failures)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
