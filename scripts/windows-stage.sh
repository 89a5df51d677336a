#!/usr/bin/env bash
# The windows stage of scripts/test.sh --full: builds the Windows programs and test programs
# (scripts/windows-build.sh, ccache on) and runs them under Wine in a private prefix kept in the
# build tree (tests/windows/stage.py says what is checked). Headless; only the window check gets
# an Xvfb display of its own.
#
#   scripts/windows-stage.sh [BUILD_DIR]     (default build-windows; output in BUILD_DIR/stage)
#
# Exits 0 and says so when the Windows kit (../shared/windows) is absent: there is nothing to
# build against.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="$(realpath -m "${1:-$ROOT/build-windows}")"
OUT="$BUILD_DIR/stage"
KIT="${TOLVO_WINDOWS_KIT:-$ROOT/../shared/windows}"

if [ ! -d "$KIT" ]; then
  echo "windows: skipped — no Windows kit at $KIT"
  exit 0
fi
for tool in wine wineserver Xvfb; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "windows: $tool is missing; run scripts/install-deps.sh windows" >&2
    exit 2
  fi
done

started=$(date +%s)
"$ROOT/scripts/windows-build.sh" "$BUILD_DIR"
built=$(date +%s)
echo "windows: build took $((built - started)) s"

export WINEPREFIX="$BUILD_DIR/wine-prefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs .NET or the HTML engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Environment values reach the programs as UTF-8 text.
export LANG=C.UTF-8
unset DISPLAY
rm -rf "$OUT"
mkdir -p "$OUT" "$WINEPREFIX"
# One server for every run, kept alive between them (each run would otherwise start one and wait
# for Wine's services), and one run that brings the prefix up before the first real one.
wineserver -p 2>/dev/null || true  # one may be running already for this prefix
trap 'wineserver -k || true' EXIT
timeout 600 wine cmd /c exit >"$OUT/wine-start.out" 2>&1 </dev/null
echo "windows: Wine ready after $(($(date +%s) - built)) s"

python3 "$ROOT/tests/windows/stage.py" "$BUILD_DIR" "$OUT"
