#!/usr/bin/env bash
# Installs what is missing, builds, and runs tolvo-daemon with the given arguments.
#   scripts/run.sh [daemon arguments…]
#   scripts/run.sh --virtual-device [daemon arguments…]   (a virtual desk device on a pseudo-terminal)
# Only the packages and programs the daemon needs: the tests have their own (scripts/test.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="$ROOT/build"

virtual=0
if [ "${1:-}" = "--virtual-device" ]; then
  virtual=1
  shift
fi

"$ROOT/scripts/install-deps.sh"

# The daemon, and the virtual device when asked for.
PROGRAMS=(tolvo-daemon)
[ $virtual -eq 1 ] && PROGRAMS+=(tolvo-devsim)
TARGETS=()
for t in "${PROGRAMS[@]}"; do TARGETS+=(--target "$t"); done

# Says what is happening once there is something to build, with ninja's own progress lines
# ("[12/103] Building CXX object …") below it; a run with nothing to build says nothing (ninja's
# look for added source files and its "no work to do" are left out).
names="${PROGRAMS[*]}"
names="${names// / and }"
header="Building $names…"
if [ ! -x "$BIN/tolvo-daemon" ]; then
  echo "Building $names (first time: a few minutes)…"
  header=""
fi
"$ROOT/scripts/build.sh" "$BIN" "${TARGETS[@]}" 2>&1 | "$ROOT/scripts/build-progress.sh" "$header"
# The data files the daemon reads next to itself (the script for remote hosts, the icons): a
# copy, every time, without a word.
cmake --build "$BIN" --target tolvo_assets >/dev/null

if [ $virtual -eq 1 ]; then
  PTY_FILE="$(mktemp)"
  "$BIN/tolvo-devsim" --path-file "$PTY_FILE" &
  SIM_PID=$!
  trap 'kill $SIM_PID 2>/dev/null || true; rm -f "$PTY_FILE"' EXIT
  for _ in $(seq 1 50); do
    [ -s "$PTY_FILE" ] && break
    sleep 0.1
  done
  PTY="$(cat "$PTY_FILE")"
  "$BIN/tolvo-daemon" --headless --serial "$PTY" "$@"
  exit $?
fi

exec "$BIN/tolvo-daemon" "$@"
