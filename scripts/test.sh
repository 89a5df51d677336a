#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the normal build, then the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer, and last the test programs labelled
# "threads" (tests/CMakeLists.txt) under ThreadSanitizer.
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

# GCC 12's ThreadSanitizer runtime aborts with "FATAL: ThreadSanitizer: unexpected memory
# mapping" on kernels that randomise mappings more widely than it expects (high
# vm.mmap_rnd_bits). With address randomisation turned off for these programs (setarch -R, no
# root needed) it always finds its layout. The build runs under it as well, since the build
# lists the tests of each program by running it. Where the personality cannot be changed (some
# container sandboxes refuse it), the programs run as they are.
tsan_run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then tsan_run=(setarch "$(uname -m)" -R); fi
echo "== build (thread sanitizer, thread tests only)"
"${tsan_run[@]}" scripts/build.sh "$ROOT/build-tsan" -DTOLVO_TSAN=ON --target tolvo_thread_tests
export TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp:second_deadlock_stack=1"
echo "== tests (thread sanitizer)"
(cd build-tsan && "${tsan_run[@]}" ctest -L threads --output-on-failure -j2 --timeout 600) ||
  status=1

exit $status
