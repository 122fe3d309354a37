#!/usr/bin/env bash
# Installs what is missing, builds and runs every test headless.
# Tests that need a desktop session run under their own private D-Bus session
# (with a real gnome-keyring) and a virtual X display, both started here.
set -euo pipefail
cd "$(dirname "$0")"

./tools/install-deps.sh

jobs=$(nproc)
build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DPELLCOVE_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ./tools/with-session.sh ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

echo "== build and test"
build_and_test build
echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
build_and_test build-asan -DPELLCOVE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
