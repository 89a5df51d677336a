#!/usr/bin/env bash
# Installs what is missing, builds, and runs tolvo-daemon with the given arguments.
#   scripts/run.sh [daemon arguments…]
#   scripts/run.sh --virtual-device [daemon arguments…]   (a virtual desk device on a pseudo-terminal)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh" "$ROOT/build" >/dev/null
BIN="$ROOT/build"

if [ "${1:-}" = "--virtual-device" ]; then
  shift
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
