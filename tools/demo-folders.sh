#!/usr/bin/env bash
# Lays out the folder of one demo run (./run.sh): the program's settings,
# cache and data, the watched folder, the print folder and a Documents folder
# of the run's own, named in the run's user-dirs.dirs, so that the hand-offs
# to TaxCycle stay inside the run too. Prints a note when the folder's path
# cannot be named there.
#
# Usage: tools/demo-folders.sh RUN-FOLDER   (an absolute path; made afresh)
set -euo pipefail
run=${1:?usage: tools/demo-folders.sh RUN-FOLDER}
case "$run" in
  /*) ;;
  *) echo "tools/demo-folders.sh: the run folder must be an absolute path" >&2; exit 2 ;;
esac

rm -rf "$run"
mkdir -p "$run/config" "$run/cache" "$run/data" "$run/scans" "$run/programdata/Pellcove/Print" \
         "$run/Documents"
# The printer delivers into the printing account's own folder, closed to others.
mkdir -m 700 "$run/programdata/Pellcove/Print/$(id -un)"

# The file's double-quoted form cannot hold every character a path may.
case "$run" in
  *[\"\\\$\`]* | *$'\n'*)
    echo "  (This folder's path cannot be written in user-dirs.dirs: hand-offs go to"
    echo "   the temporary folder.)" ;;
  *) printf 'XDG_DOCUMENTS_DIR="%s"\n' "$run/Documents" >"$run/config/user-dirs.dirs" ;;
esac
