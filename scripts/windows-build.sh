#!/usr/bin/env bash
# The Windows cross build: MinGW-w64 against the Windows kit (Qt, libcurl, simdjson's source, built
# for Windows once and kept beside the checkout in ../shared/windows, or where TOLVO_WINDOWS_KIT
# names). The kit is unpacked once into a cache folder (TOLVO_WINDOWS_CACHE, default
# ~/.cache/tolvo/windows-kit-<digest of the archives>).
#
#   scripts/windows-build.sh [BUILD_DIR]     (default build-windows)
#
# Builds BUILD_DIR/tolvo-daemon.exe, BUILD_DIR/tolvo-stats.exe, BUILD_DIR/tolvo-hook.exe and the
# test programs that run on Windows (BUILD_DIR/tests/test_*.exe), each runnable where it lies:
# the Qt, libcurl and GCC runtime DLLs and the platform plugin are copied beside them. Then what
# a user downloads: BUILD_DIR/tolvo-<version>-setup.exe (the per-user installer) and
# BUILD_DIR/tolvo-<version>-portable.zip (the same files in a folder Tolvo). Exits 3 when the kit
# is missing, 2 when the cross compiler, makensis or zip is (scripts/install-deps.sh windows).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="$(realpath -m "${1:-$ROOT/build-windows}")"  # absolute: the packaging steps change folder
KIT="${TOLVO_WINDOWS_KIT:-$ROOT/../shared/windows}"
MINGW=x86_64-w64-mingw32
CXX="$MINGW-g++-posix"

if [ ! -f "$KIT/qt6.4.2-mingw-w64-x86_64.tar.xz" ]; then
  echo "windows-build: no Windows kit at $KIT" >&2
  exit 3
fi
for tool in "$CXX" makensis zip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "windows-build: $tool is missing; run scripts/install-deps.sh windows" >&2
    exit 2
  fi
done

archives=("$KIT"/qt6.4.2-mingw-w64-x86_64.tar.xz "$KIT"/curl7.88.1-mingw-w64-x86_64.tar.xz
  "$KIT"/simdjson3.0.1-singleheader.tar.xz)
digest="$(cat "${archives[@]}" | sha256sum | cut -c1-16)"
CACHE="${TOLVO_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvo/windows-kit-$digest}"
if [ ! -f "$CACHE/.unpacked" ]; then
  echo "windows-build: unpacking the kit into $CACHE"
  rm -rf "$CACHE.partial"
  mkdir -p "$CACHE.partial/include"
  for a in "${archives[@]}"; do tar -xJf "$a" -C "$CACHE.partial"; done
  # nlohmann/json is header-only: Debian's headers, through a folder of their own so that the
  # Linux system headers beside them never stand in for MinGW's.
  ln -s /usr/include/nlohmann "$CACHE.partial/include/nlohmann"
  touch "$CACHE.partial/.unpacked"
  rm -rf "$CACHE"
  mv "$CACHE.partial" "$CACHE"
fi
QT="$CACHE/qt6-mingw"
CURL="$CACHE/curl-mingw"

# Let build trees of different checkouts share compiled objects.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DTOLVO_WINDOWS_PREFIXES="$QT;$CURL" -DCMAKE_PREFIX_PATH="$QT;$CURL" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCURL_DIR="$CURL/lib/cmake/CURL" \
    -DSIMDJSON_SOURCE_DIR="$(echo "$CACHE"/simdjson-*)" \
    -DNLOHMANN_JSON_INCLUDE_DIR="$CACHE/include" \
    -DGTEST_SOURCE_DIR=/usr/src/googletest \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTOLVO_WERROR=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target tolvo-daemon tolvo-stats tolvo-hook tolvo_assets tolvo_windows_tests

# What the programs load, beside them: Qt and its plugins (the platform, the native style, the
# .ico reader for the tray and window icon), libcurl, the GCC runtime.
deploy() {
  local dir="$1"
  mkdir -p "$dir/platforms" "$dir/styles" "$dir/imageformats"
  cp -u "$QT"/bin/Qt6{Core,Gui,Widgets,Network,SerialPort}.dll "$CURL/bin/libcurl.dll" "$dir/"
  cp -u "$QT/plugins/platforms/qwindows.dll" "$QT/plugins/platforms/qminimal.dll" \
    "$QT/plugins/platforms/qoffscreen.dll" "$dir/platforms/"
  cp -u "$QT/plugins/styles/qwindowsvistastyle.dll" "$dir/styles/"
  cp -u "$QT/plugins/imageformats/qico.dll" "$dir/imageformats/"
  local gcc_dir
  gcc_dir="$(dirname "$("$CXX" -print-libgcc-file-name)")"
  cp -u "$gcc_dir/libgcc_s_seh-1.dll" "$dir/"
  cp -u "/usr/$MINGW/lib/libwinpthread-1.dll" "$dir/"
  # The runtime carries its debug information (over 20 MB): the copy shipped goes without.
  if [ ! -f "$dir/libstdc++-6.dll" ] || [ "$gcc_dir/libstdc++-6.dll" -nt "$dir/libstdc++-6.dll" ]; then
    "$MINGW-strip" --strip-debug -o "$dir/libstdc++-6.dll" "$gcc_dir/libstdc++-6.dll"
  fi
}
deploy "$BUILD_DIR"
if [ -d "$BUILD_DIR/tests" ]; then deploy "$BUILD_DIR/tests"; fi

# What a user gets: the programs and what they load, in a folder of their own; the portable
# zip holds that folder, and the installer the same files (packaging/windows/tolvo.nsi).
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")"
DIST="$BUILD_DIR/dist/Tolvo"
rm -rf "$BUILD_DIR/dist"
mkdir -p "$DIST"
cp "$BUILD_DIR/tolvo-daemon.exe" "$BUILD_DIR/tolvo-stats.exe" "$BUILD_DIR/tolvo-hook.exe" "$DIST/"
deploy "$DIST"
ZIP="$BUILD_DIR/tolvo-$VERSION-portable.zip"
rm -f "$ZIP"
(cd "$BUILD_DIR/dist" && zip -q -r -X "$ZIP" Tolvo)

# The installer's file list: a File line for each shipped file, and a Delete line for each, so
# that the uninstaller removes what it installed and nothing else the folder may hold.
FILES="$BUILD_DIR/dist/files.nsh"
{
  echo '!macro TOLVO_INSTALL_FILES'
  (cd "$DIST" && find . -type d | sort) | while read -r d; do
    sub="${d#.}"
    echo "  SetOutPath \"\$INSTDIR${sub//\//\\}\""
    find "$DIST$sub" -maxdepth 1 -type f | sort | while read -r f; do echo "  File \"$f\""; done
  done
  echo '!macroend'
  echo '!macro TOLVO_REMOVE_FILES'
  (cd "$DIST" && find . -type f | sort) | while read -r f; do
    f="${f#./}"
    echo "  Delete \"\$INSTDIR\\${f//\//\\}\""
  done
  (cd "$DIST" && find . -mindepth 1 -type d | sort -r) | while read -r d; do
    d="${d#./}"
    echo "  RMDir \"\$INSTDIR\\${d//\//\\}\""
  done
  echo '!macroend'
} >"$FILES"
SETUP="$BUILD_DIR/tolvo-$VERSION-setup.exe"
makensis -V2 -DVERSION="$VERSION" -DFILES="$FILES" -DICON="$ROOT/assets/tolvo.ico" \
  -DOUTFILE="$SETUP" "$ROOT/packaging/windows/tolvo.nsi"
echo "windows-build: $BUILD_DIR/tolvo-daemon.exe, $BUILD_DIR/tolvo-stats.exe, $BUILD_DIR/tolvo-hook.exe and the test programs are ready"
echo "windows-build: $SETUP ($(stat -c %s "$SETUP") bytes) and $ZIP ($(stat -c %s "$ZIP") bytes)"
