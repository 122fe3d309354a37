#!/bin/sh
# Runs a command on a private session bus on which a process holds the name
# of the Secret Service and never answers a call: the keyring that hangs.
set -eu
if [ -z "${PELLCOVE_SILENT_BUS:-}" ]; then
  export PELLCOVE_SILENT_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

/usr/bin/python3 -c '
import dbus, time
bus = dbus.SessionBus()
bus.request_name("org.freedesktop.secrets")
time.sleep(600)  # no main loop: calls are received and never answered
' &
silent=$!
trap 'kill $silent 2>/dev/null || true' EXIT

for _ in $(seq 1 100); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
       --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    break
  fi
  sleep 0.05
done

PELLCOVE_SILENT_KEYRING=1 "$@"
