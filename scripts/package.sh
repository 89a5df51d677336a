#!/usr/bin/env bash
# Makes the Debian package tolvo_<version>_<arch>.deb from a Release build and checks it with
# lintian:
#   scripts/package.sh [BUILD_DIR]      (default build-package; the package is written there)
# The last line printed is the package's path. scripts/package-test.sh tries the package out.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build-package}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac
cd "$ROOT"
"$ROOT/scripts/install-deps.sh" package
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true

# Debian's hardening flags (stack protector, fortified calls, read-only relocations, immediate
# binding), as a package built by dpkg-buildpackage gets them. The build type picks the
# optimisation level, and the symbols would be stripped anyway.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
flags() { dpkg-buildflags --get "$1" | tr ' ' '\n' | grep -v -E '^(-g|-O[0-9s]?)$' | tr '\n' ' '; }
CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)"
LD_FLAGS="$(flags LDFLAGS)"

# A release build: no -Werror (a newer compiler's new or false warnings must not stop someone
# building a release), no tests, no sanitizers. The flags are given on every run, so a tree left
# configured otherwise cannot leak into the package.
GEN=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then GEN=(-G Ninja); fi
cmake -S "$ROOT" -B "$BUILD_DIR" "${GEN[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$CXX_FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LD_FLAGS" \
  -DTOLVO_WERROR=OFF -DTOLVO_TESTS=OFF -DTOLVO_SANITIZE=OFF -DTOLVO_TSAN=OFF -DTOLVO_FUZZ=OFF \
  >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")"
DEB="$BUILD_DIR/tolvo_${VERSION}_$(dpkg --print-architecture).deb"
rm -f "$DEB"
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
if [ ! -f "$DEB" ]; then
  echo "package.sh: cpack did not write $DEB" >&2
  exit 1
fi

# Errors and warnings fail the package; informational tags are shown (README.md, "Packaging",
# explains the ones that stay).
echo "== lintian"
lintian --display-info --fail-on error,warning "$DEB"
echo "$DEB"
