#!/usr/bin/env bash
# Builds a release, packs its install tree, signs the package with minisign
# and writes the release manifest, ready to be put on the update host; then
# packs the same build as a Debian package, for system-wide installs:
#
#   tools/release.sh --secret-key release.key --public-key release.pub \
#       --host https://downloads.pellcove.com [--notes "..."] [--out dist]
#       [--ca-bundle /etc/ssl/certs/ca-certificates.crt] [--build build-release]
#       [--configure-only]
#
# The program is built with the public key, the manifest address
# <host>/desktop/latest.json and the CA bundle it trusts (the machine's store
# unless --ca-bundle names another); the package is meant to lie beside the
# manifest at <host>/desktop/<package>. Put both files on the host, the
# package first. minisign asks for the secret key's password when it has one.
# The Debian package (pellcove-desktop_<version>_<arch>.deb) is left in the
# same folder. The build folder is configured afresh from these settings alone
# each time; --configure-only stops there (no --secret-key needed).
set -euo pipefail

usage() {
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

root="$(cd "$(dirname "$0")/.." && pwd)"
secret_key="" public_key="" host="" notes="" out="dist" build="$root/build-release"
ca_bundle="/etc/ssl/certs/ca-certificates.crt" configure_only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --secret-key) secret_key="$2"; shift 2 ;;
    --public-key) public_key="$2"; shift 2 ;;
    --host) host="${2%/}"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --ca-bundle) ca_bundle="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --configure-only) configure_only=1; shift ;;
    *) usage ;;
  esac
done
[ -n "$public_key" ] && [ -n "$host" ] && { [ -n "$secret_key" ] || [ -n "$configure_only" ]; } || usage
case "$host" in https://*) ;; *) echo "release: --host must be an https address" >&2; exit 2 ;; esac

platform="linux-x86_64"
endpoint="$host/desktop/latest.json"
pubkey_base64="$(base64 -w0 "$public_key")"
[ -f "$ca_bundle" ] || { echo "release: no CA bundle at $ca_bundle" >&2; exit 2; }
ca_bundle="$(realpath "$ca_bundle")"

# The compiler, its flags and CMake's own settings in the environment (a
# toolchain file, a compiler launcher, an install mode that lays out links)
# reach no step of a release: not the configure, the build, the install nor
# the packing.
unset CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
for name in $(compgen -e); do
  case "$name" in CMAKE_*) unset "$name" ;; esac
done

# Every setting a release takes, and nothing else: --fresh drops what the
# build folder was configured with before (a test CA bundle, another print
# folder, the sanitizers, tests). Configured for /usr, where the Debian
# package puts the tree, so that the paths built into the programs and the
# polkit action name where it lies.
cmake --fresh -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DPELLCOVE_TESTS=OFF -DPELLCOVE_BENCH=OFF -DPELLCOVE_SANITIZE=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DPELLCOVE_CA_BUNDLE="$ca_bundle" -DPELLCOVE_PRINT_FOLDER=/var/lib/Pellcove/Print \
  -DPELLCOVE_UPDATE_ENDPOINT="$endpoint" -DPELLCOVE_UPDATE_PUBKEY="$pubkey_base64"
[ -z "$configure_only" ] || exit 0
# The default target: `cmake --install` lays out every program (the desktop
# program and the printer's two), every rendered icon size and the files
# beside them, and expects all of them built. Everything is built again, so
# that nothing a reused build folder made before reaches a release.
cmake --build "$build" -j3 --clean-first

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" --strip
version="$("$stage/bin/pellcove-desktop" --version)"

mkdir -p "$out"
package="pellcove-desktop-$version-$platform.tar.gz"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-$(date +%s)}" \
  -C "$stage" -czf "$out/$package" .
rm -f "$out/$package.minisig"
minisign -S -s "$secret_key" -m "$out/$package" -t "pellcove-desktop $version $platform"
minisign -V -q -p "$public_key" -m "$out/$package"

python3 - "$out/latest.json" "$version" "$notes" "$host/desktop/$package" "$out/$package.minisig" "$platform" <<'PY'
import datetime, json, sys
path, version, notes, url, signature_file, platform = sys.argv[1:]
manifest = {"version": version}
if notes:
    manifest["notes"] = notes
manifest["pub_date"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
with open(signature_file, encoding="utf-8") as f:
    manifest["platforms"] = {platform: {"url": url, "signature": f.read()}}
with open(path, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY

# The same install rules through CPack's DEB generator (cmake/package.cmake).
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage/deb"
debs=("$stage"/deb/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "release: CPack made no single .deb" >&2; exit 1; }
deb="$(basename "${debs[0]}")"
mv -f "${debs[0]}" "$out/$deb"
echo "release $version: $out/$package, $out/latest.json (manifest for $endpoint), $out/$deb"
