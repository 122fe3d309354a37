#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# apt is skipped entirely when every package is already present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev ca-certificates
  libsecret-1-dev libicu-dev libglib2.0-dev
  # the desktop's proxy setting, as GIO reads it (GNOME's, or libproxy's),
  # and libproxy's runner of automatic configuration scripts (PAC files)
  glib-networking gsettings-desktop-schemas libproxy1-plugin-webkit
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libcpp-httplib-dev libbrotli-dev libarchive-dev
  # the virtual printer: CUPS with its PDF filters, and pkexec for its set-up
  libcups2-dev cups cups-daemon cups-client cups-filters pkexec
  # the program's icon is drawn as SVG and rendered at each size when built
  librsvg2-bin
  # update packages are signed with minisign; its tests sign with the real program
  minisign
  # test peers: a real Secret Service, a display, a session bus and D-Bus mocks
  gnome-keyring libsecret-tools dbus dbus-x11 xvfb xauth python3-dbusmock
  # a locked keyring: its unlock prompter, answered by typing into its window
  gcr xdotool
  bubblewrap
  # the desktop end-to-end test reads and closes windows on the display
  python3-xlib
  # ... and runs again on GNOME's compositor as a headless Wayland server
  mutter
  # GNOME's gvfs, present on every GNOME desktop: the tests' private sessions
  # must leave its daemons and mounts out, and a test checks that they do
  gvfs gvfs-fuse gvfs-backends
  # a network share that fails or hangs, as a FUSE file system of the tests' own
  libfuse3-dev fuse3
  # the install tree's test checks the desktop entry
  desktop-file-utils
  # the Debian package's test checks it (CPack finds its dependencies with
  # dpkg-shlibdeps, from build-essential's dpkg-dev)
  lintian
  # the whole program driven through its pages by WebDriver
  webkit2gtk-driver python3-selenium
  # a test reads the core sources with clang, as sanitizer and fuzzing tools build them
  clang
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js runs the page tests (npm installs their pinned jsdom). A Node.js
# installed otherwise than from Debian, with its own npm, serves as well.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 update -q
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${missing[@]}"
