#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the normal build, then the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
status=0

echo "== build (normal)"
scripts/build.sh "$ROOT/build"
echo "== build (address + undefined sanitizers)"
scripts/build.sh "$ROOT/build-asan" -DTOLVO_SANITIZE=ON

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== tests (address + undefined sanitizers)"
(cd build-asan && ctest --output-on-failure -j2 --timeout 600) || status=1

echo "== tests (normal)"
(cd build && ctest --output-on-failure -j2 --timeout 600) || status=1

exit $status
