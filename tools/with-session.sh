#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own D-Bus session bus,
# an unlocked gnome-keyring with fresh XDG folders, and a virtual X display
# when none is set. Everything started here ends with the command.
set -euo pipefail

if [ -z "${PELLCOVE_IN_SESSION:-}" ]; then
  export PELLCOVE_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

scratch=$(mktemp -d /tmp/pellcove-session.XXXXXX)
cleanup() {
  [ -n "${keyring_pid:-}" ] && kill "$keyring_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No accessibility bus: a GTK program of the session (the keyring's prompter,
# say) would have the bus start one, whose daemons outlive the command with
# its output still open, so that ctest waits for them until its time-out.
export NO_AT_BRIDGE=1

# A fresh login keyring, created and unlocked without any prompt; a stale or
# locked one would otherwise wait for a prompt forever.
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(printf 'pellcove-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null)" || true
  keyring_pid=${GNOME_KEYRING_PID:-}
  export PELLCOVE_TEST_KEYRING=1
fi

if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$n"
      for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      break
    fi
  done
fi

# WebKit runs web content in a bubblewrap sandbox. Where this machine cannot
# make the namespaces that needs, the program is told to do without.
if ! bwrap --ro-bind / / --unshare-all true >/dev/null 2>&1; then
  export PELLCOVE_NO_WEB_SANDBOX=1
fi

"$@"
