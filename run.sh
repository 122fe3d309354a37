#!/usr/bin/env bash
# Installs what is missing, builds and starts Pellcove Desktop.
set -euo pipefail
cd "$(dirname "$0")"

./tools/install-deps.sh
cmake -S . -B build -DPELLCOVE_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target pellcove-desktop
exec ./build/pellcove-desktop "$@"
