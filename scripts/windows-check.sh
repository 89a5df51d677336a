#!/usr/bin/env bash
# The Windows compile check: every translation unit a Windows build compiles is put through
# MinGW-w64's g++ (-fsyntax-only), against the Qt, libcurl, nlohmann/json, simdjson and
# QtKeychain headers of the Debian packages. Nothing is linked or run; what this catches is code
# that only builds on POSIX systems (headers, calls, types) and Windows branches that no longer
# compile.
#
#   scripts/windows-check.sh [FILE…]     (default: every file of the Windows build)
#
# Prints one line per file (ok, or FAILED with its first errors), then a summary; exits 1 when any
# file fails, 2 when the compiler is missing (scripts/install-deps.sh windows installs it).
#
# Checked: src/**/*.cpp (a Windows build compiles them all; the files for other systems guard
# themselves with #if), tolvo-daemon's src/daemon/main.cpp, and tools/tolvo-stats. Not checked:
# tools/tolvo-devsim, a Linux pseudo-terminal tool with no Windows build; the tests, benchmarks
# and fuzz targets, which are built and run on Linux.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

CXX=x86_64-w64-mingw32-g++-posix
JOBS=2
QT=/usr/include/x86_64-linux-gnu/qt6

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "windows-check: $CXX is missing; run scripts/install-deps.sh windows" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find src -name '*.cpp' | LC_ALL=C sort)
  files+=(tools/tolvo-stats/*.cpp)
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Third-party headers, one link each, so that the Linux system headers around them in
# /usr/include never stand in for MinGW's own.
inc="$work/include"
mkdir -p "$inc"
ln -s /usr/include/nlohmann "$inc/nlohmann"
ln -s /usr/include/simdjson.h "$inc/simdjson.h"
ln -s /usr/include/x86_64-linux-gnu/curl "$inc/curl"
ln -s /usr/include/qt6keychain "$inc/qt6keychain"

# Qt's headers are the same for every system but for its configuration (qconfig.h,
# qtcore-config.h), which Debian's package records for Linux. They serve as they are: the public
# headers pick the system from _WIN32, and the Linux-only features (glib, inotify, eventfd) are
# read only by Qt's private headers, which nothing here includes.
flags=(
  -std=c++20 -fsyntax-only -Wall -Wextra -Werror
  -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE
  # What the build defines (src/CMakeLists.txt and Qt's CMake targets).
  -DQT_NO_KEYWORDS -DTOLVO_VERSION='"0.0.0"' -DTOLVO_SOURCE_DIR='"."' -DSIMDJSON_THREADS_ENABLED=1
  -DQT_CORE_LIB -DQT_GUI_LIB -DQT_WIDGETS_LIB -DQT_SERIALPORT_LIB -DQT_BLUETOOTH_LIB
  -DQT_NETWORK_LIB
  -I"$ROOT/src"
  -isystem "$QT/QtCore" -isystem "$QT"
  -isystem "$QT/QtGui" -isystem "$QT/QtWidgets" -isystem "$QT/QtSerialPort"
  -isystem "$QT/QtBluetooth" -isystem "$QT/QtNetwork"
  -isystem "$inc"
)
# A response file, one argument a line in single quotes (g++ reads them like a shell would).
for f in "${flags[@]}"; do printf "'%s'\n" "${f//\'/\'\\\'\'}"; done >"$work/flags"

# One file: its result goes to a file of its own, printed in order once all have run.
check_one() {
  local index="$1" file="$2" out
  out="$work/result.$index"
  if "$CXX" @"$work/flags" "$file" >"$out.log" 2>&1; then
    echo "ok      $file" >"$out"
  else
    {
      echo "FAILED  $file"
      # The first errors, or the end of the output when the compiler itself gave up.
      { grep -E 'error:' "$out.log" || tail -n 3 "$out.log"; } | head -n 3 | sed 's/^/          /'
    } >"$out"
  fi
}
export -f check_one
export CXX work

echo "windows-check: ${#files[@]} files, $JOBS at a time"
for i in "${!files[@]}"; do printf '%s\0%s\0' "$i" "${files[$i]}"; done |
  xargs -0 -n 2 -P "$JOBS" bash -c 'check_one "$0" "$1"'

failed=0
for i in "${!files[@]}"; do
  cat "$work/result.$i"
  if grep -q '^FAILED' "$work/result.$i"; then failed=$((failed + 1)); fi
done
echo "windows-check: ${#files[@]} files, $((${#files[@]} - failed)) ok, $failed failed ($CXX)"
[ "$failed" -eq 0 ]
