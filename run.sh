#!/usr/bin/env bash
# Installs what is missing, builds and starts Pellcove Desktop: by default as
# a demo against a local stand-in of the service, so that the whole road
# (pairing, a watched folder, a scan sent, the Binder) can be seen on this
# machine. ./run.sh --help tells the other way.
set -euo pipefail
cd "$(dirname "$0")"
here=$PWD

usage() {
  cat <<'EOF'
Usage: ./run.sh [--configured [PROGRAM ARGUMENTS...] | --help]

  ./run.sh               Builds the program and shows it at work against a
                         local stand-in of the Pellcove service with a demo
                         practice (loopback only). It prints the pairing code
                         and where to drop a scan. Everything of the run lives
                         in build-run/demo: your own settings and pairing are
                         neither read nor changed. Quitting the program (tray
                         menu, or Ctrl+C here) stops the stand-in service.

  ./run.sh --configured  Builds and starts the program as a user runs it: your
                         own settings ($XDG_CONFIG_HOME/com.pellcove.desktop),
                         your pairing in the desktop's keyring, and the service
                         those settings name (the Pellcove cloud by default).

  ./run.sh --help        Prints this.
EOF
}

mode=demo
case "${1:-}" in
  "") ;;
  --configured) mode=configured; shift ;;
  --help | -h) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

./tools/install-deps.sh
# A build folder of its own: ./test.sh builds build/ with the tests, and
# sharing it would rebuild the program at every switch.
cmake -S . -B build-run -DPELLCOVE_TESTS=OFF >/dev/null
# The whole default build: beside the program and the local service, what
# `cmake --install build-run` lays out (the printer's programs, every icon size).
cmake --build build-run -j"$(nproc)"
if [ "$mode" = configured ]; then
  exec ./build-run/pellcove-desktop "$@"
fi

# One demo at a time: a second one would wipe the folder the first one uses.
run=$here/build-run/demo
exec 9>"$run.lock"
if ! flock -n 9; then
  echo "The demo already runs (another ./run.sh); quit it first." >&2
  exit 1
fi
# Its folders, a Documents folder of its own included (see the script).
documents_note=$(./tools/demo-folders.sh "$run")

service_pid=
stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}
trap stop_service EXIT

./build-run/pellcove-local-service --port 0 >"$run/service.log" 2>&1 &
service_pid=$!
# Its first line names its address and the pairing code.
for _ in $(seq 1 100); do
  grep -q '^Pellcove local service at ' "$run/service.log" 2>/dev/null && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "The local service did not start:" >&2
    cat "$run/service.log" >&2
    exit 1
  fi
  sleep 0.1
done
first_line=$(head -n 1 "$run/service.log")
server=$(sed -n 's/^Pellcove local service at \(http:\/\/127\.0\.0\.1:[0-9]*\).*/\1/p' <<<"$first_line")
code=$(sed -n 's/.*(pairing code \(.*\)).*/\1/p' <<<"$first_line")
if [ -z "$server" ] || [ -z "$code" ]; then
  echo "The local service said something unexpected: $first_line" >&2
  exit 1
fi

# The demo runs under an application name of its own (PELLCOVE_DEMO=1), so
# its settings live in config/com.pellcove.desktop.demo.
app_dir=$run/config/com.pellcove.desktop.demo
mkdir -p "$app_dir"
printf '{\n  "server": "%s"\n}\n' "$server" >"$app_dir/settings.json"

# A one-page PDF to drop into the watched folder.
cat >"$run/sample-scan.pdf" <<'EOF'
%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
  /Resources << /Font << /F1 5 0 R >> >> >> endobj
4 0 obj << /Length 50 >> stream
BT /F1 24 Tf 72 700 Td (T4 slip - demo scan) Tj ET
endstream endobj
5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj
trailer << /Root 1 0 R >>
%%EOF
EOF

# WebKit runs the pages in a sandbox; where this machine cannot make the
# namespaces it needs, the demo goes without it (and says so).
if ! bwrap --ro-bind / / --unshare-all true >/dev/null 2>&1; then
  export PELLCOVE_NO_WEB_SANDBOX=1
  sandbox_note="  (This machine cannot start WebKit's sandbox: the pages run without it.)"
fi

cat <<EOF

Pellcove Desktop: demo against a local stand-in service
  service        $server   (its log: build-run/demo/service.log)
  pairing code   $code

  1. In the window, type the pairing code and connect.
  2. Add a watched folder: $run/scans, for any client.
  3. Drop a scan into it:
       cp build-run/demo/sample-scan.pdf build-run/demo/scans/
     3.5 seconds after the file appears the program looks and notes its
     size; it sends the file at its next look, once the size has stayed the
     same: on its regular round 15 seconds later (about 20 seconds in all),
     or 3.5 seconds after "Check now". Then come a notification, a "sent"
     line under the activity, and the file filed under
     scans/Sent to Pellcove/<month>.
  4. Open the Binder from the window or the tray menu: the demo practice's
     clients have slips for 2024 and 2023 to review and hand off; the
     hand-offs go to build-run/demo/Documents/Pellcove for TaxCycle.
  A printed document arrives the same way:
       cp build-run/demo/sample-scan.pdf build-run/demo/programdata/Pellcove/Print/$(id -un)/pellcove-print.pdf

  Everything of this run lives in build-run/demo; the device token stays in the
  program's memory. Quit from the tray menu, or press Ctrl+C here.
${sandbox_note:-}
${documents_note:-}
EOF

# In the background so that Ctrl+C and kill reach this script, which then
# ends the program; the service stops when the script ends.
env XDG_CONFIG_HOME="$run/config" XDG_CACHE_HOME="$run/cache" XDG_DATA_HOME="$run/data" \
    ProgramData="$run/programdata" PELLCOVE_DEMO=1 \
    ./build-run/pellcove-desktop &
program_pid=$!
trap 'kill "$program_pid" 2>/dev/null || true' INT TERM
status=0
while kill -0 "$program_pid" 2>/dev/null; do
  wait "$program_pid" || status=$?
done
exit "$status"
