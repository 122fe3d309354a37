#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own D-Bus session bus,
# an unlocked gnome-keyring with fresh XDG folders, and a virtual X display of
# its own, whatever display the caller has. Everything started here ends with
# the command, and the script ends with the command's exit status.
#
# With --wayland first, the display is instead GNOME's compositor, mutter, as
# a headless Wayland server with one virtual monitor and no X at all, as on
# GNOME's Wayland session. It has no keyboard or pointer until a test makes
# one (org.gnome.Mutter.RemoteDesktop), so no window has the keyboard focus.
#
# usage: with-session.sh [--wayland] COMMAND [ARGUMENT...]
set -euo pipefail

wayland=
if [ "${1:-}" = "--wayland" ]; then
  wayland=1
  shift
fi

# The outer half: the session's folders, the bus, and whatever is left of the
# session once the bus has ended.
if [ -z "${PELLCOVE_IN_SESSION:-}" ] || [ -z "${PELLCOVE_SESSION_SCRATCH:-}" ]; then
  export PELLCOVE_IN_SESSION=1
  # A session inside another one keeps its folders inside that one's, so
  # that they go with it even if this script is killed before its end.
  base=/tmp
  if [ -n "${PELLCOVE_SESSION_SCRATCH:-}" ] && [ -d "$PELLCOVE_SESSION_SCRATCH" ]; then
    base=$PELLCOVE_SESSION_SCRATCH
  fi
  scratch=$(mktemp -d "$base/pellcove-session.XXXXXX")
  # Every process of the session inherits these, so that what outlives the
  # session can be told from everything else on the machine. The list holds
  # the sessions this one runs in as well: what a session inside it left,
  # ended before it could end it, is this one's too.
  export PELLCOVE_SESSION_SCRATCH="$scratch"
  export PELLCOVE_SESSIONS="${PELLCOVE_SESSIONS:+$PELLCOVE_SESSIONS }$scratch"
  # Set before the bus starts, so that the bus and every program it starts
  # (a keyring prompter, GNOME's gvfs daemons) use the session's folders and
  # never the caller's: gvfs's FUSE daemon, told no runtime folder, mounts
  # itself in ~/.cache/gvfs.
  export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
  export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # GIO's own local file system, with no gvfs: on a GNOME desktop a GIO
  # program (the folder picker, WebKit) would have the bus start gvfsd,
  # its FUSE mount and the volume monitors. Should anything start them all
  # the same, they mount nothing.
  export GIO_USE_VFS=local GIO_USE_VOLUME_MONITOR=unix
  export GVFS_REMOTE_VOLUME_MONITOR_IGNORE=1 GVFS_DISABLE_FUSE=1

  # Ends what is left of the session: processes carrying its mark (daemons
  # the bus started, which may outlive it), then mounts in its folders, then
  # the folders. The last thing any of it decides is the exit status.
  session_processes() {
    # One grep over every process's environment, listed before it starts, so
    # that it never names itself; the rest is the shell's own work.
    local found entry pid
    found=$(grep -lzE -- "^PELLCOVE_SESSIONS=(.* )?${scratch//./\\.}( .*)?\$" /proc/[0-9]*/environ 2>/dev/null) || true
    for entry in $found; do
      pid=${entry#/proc/}
      pid=${pid%/environ}
      [ "$pid" != "$$" ] && echo "$pid"
    done
    return 0
  }
  end_processes() {
    local pids
    pids=$(session_processes)
    [ -z "$pids" ] && return 0
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 50); do
      pids=$(session_processes)
      [ -z "$pids" ] && return 0
      sleep 0.1
    done
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
  }
  unmount_all() {
    local mount
    # Deepest first; mountinfo's fifth field is the mount point.
    while read -r mount; do
      fusermount -u -z "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true
    done < <(awk -v top="$scratch/" 'index($5, top) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
  }
  end_session() {
    # A daemon that was still starting can mount after the first look.
    for _ in 1 2 3 4 5; do
      end_processes
      unmount_all
      rm -rf "$scratch" 2>/dev/null && return 0
      sleep 0.2
    done
    echo "tools/with-session.sh: could not remove $scratch" >&2
    return 0
  }

  # The session runs in the background, so that a signal to this script (a
  # time-out, Ctrl+C) is taken at once and handed on, and the session's end
  # is then cleaned up like any other.
  dbus-run-session -- "$0" ${wayland:+--wayland} "$@" <&0 &
  session_pid=$!
  trap 'kill -TERM "$session_pid" 2>/dev/null || true' TERM INT HUP
  while :; do
    status=0
    wait "$session_pid" || status=$?
    kill -0 "$session_pid" 2>/dev/null || break
  done
  trap - TERM INT HUP
  end_session
  exit "$status"
fi

# The inner half, on the session's bus: the keyring and the display.
scratch=$PELLCOVE_SESSION_SCRATCH
cleanup() {
  [ -n "${keyring_pid:-}" ] && kill "$keyring_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "${mutter_pid:-}" ] && kill "$mutter_pid" 2>/dev/null || true
  return 0
}
trap cleanup EXIT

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

# A display of the session's own even when the caller has one: run from a
# desktop terminal, the tests' windows would otherwise open on the user's
# screen, among the user's windows (and a Wayland socket would be taken
# before any X display).
unset DISPLAY WAYLAND_DISPLAY
if [ -n "$wayland" ]; then
  export GDK_BACKEND=wayland PELLCOVE_SESSION_DISPLAY=wayland
  if ! command -v mutter >/dev/null; then
    echo "tools/with-session.sh: mutter is not installed (tools/install-deps.sh installs it)" >&2
    exit 1
  fi
  # The runtime folder is the session's own, so the socket's name is free.
  mutter --wayland --headless --no-x11 --virtual-monitor 1280x800 \
    --wayland-display=wayland-0 >"$scratch/mutter.log" 2>&1 &
  mutter_pid=$!
  # Ready once its socket takes connections.
  until /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
      "$XDG_RUNTIME_DIR/wayland-0" 2>/dev/null; do
    if ! kill -0 "$mutter_pid" 2>/dev/null; then
      echo "tools/with-session.sh: mutter did not start:" >&2
      cat "$scratch/mutter.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  export WAYLAND_DISPLAY=wayland-0
else
  export GDK_BACKEND=x11
  if ! command -v Xvfb >/dev/null; then
    echo "tools/with-session.sh: Xvfb is not installed (tools/install-deps.sh installs it)" >&2
    exit 1
  fi
  # Xvfb takes a free display number itself and writes it out once it is
  # ready: two sessions started at once never pick the same one, and the
  # first to end never takes the other's display with it.
  display_file=$(mktemp "$scratch/display.XXXXXX")
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  while [ ! -s "$display_file" ] && kill -0 "$xvfb_pid" 2>/dev/null; do
    sleep 0.1
  done
  if [ ! -s "$display_file" ]; then
    echo "tools/with-session.sh: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n 1 "$display_file")"
fi
# Programs the bus starts (the keyring's unlock prompter) open on this
# session's display, without an accessibility bus either.
activation_env=(NO_AT_BRIDGE GDK_BACKEND)
# The bus started with the session's folders and GIO settings, and what it
# starts gets them from it; they are set here as well, so that they hold
# whichever bus this is.
activation_env+=(XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
  GIO_USE_VFS GIO_USE_VOLUME_MONITOR GVFS_REMOTE_VOLUME_MONITOR_IGNORE GVFS_DISABLE_FUSE)
[ -n "${DISPLAY:-}" ] && activation_env+=(DISPLAY)
[ -n "${WAYLAND_DISPLAY:-}" ] && activation_env+=(WAYLAND_DISPLAY)
dbus-update-activation-environment "${activation_env[@]}" >/dev/null 2>&1 || true

# WebKit runs web content in a bubblewrap sandbox. Where this machine cannot
# make the namespaces that needs, the program is told to do without.
if ! bwrap --ro-bind / / --unshare-all true >/dev/null 2>&1; then
  export PELLCOVE_NO_WEB_SANDBOX=1
fi

"$@"
