#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests, one stage after another.
#
#   scripts/test.sh          stage "normal": the layer check of the #include lines
#                            (scripts/check-layers.py), the normal build (build/) and every test
#                            in it — the unit and end-to-end test programs and the Python tests of
#                            the aggregation script, all run by CTest.
#   scripts/test.sh --full   "normal", then
#                            "asan+ubsan"  the same tests under AddressSanitizer +
#                                          UndefinedBehaviorSanitizer (build-asan/),
#                            "tsan"        the test programs labelled "threads"
#                                          (tests/CMakeLists.txt) under ThreadSanitizer (build-tsan/),
#                            "package"     the Debian package from a Release build (build-package/,
#                                          scripts/package.sh, lintian included) tried out by
#                                          scripts/package-test.sh --install,
#                            "windows"     the MinGW-w64 build run under Wine
#                                          (scripts/windows-stage.sh, build-windows/; skipped
#                                          with a message without the Windows kit).
#
# Every stage runs even when an earlier one failed; each prints its time, a summary ends the run,
# and the exit status is non-zero when any stage failed. .ci/run runs --full.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

full=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    *) echo "usage: scripts/test.sh [--full]" >&2; exit 2 ;;
  esac
done

if [ $full -eq 1 ]; then
  scripts/install-deps.sh test package windows || exit 1
else
  scripts/install-deps.sh test || exit 1
fi

export QT_QPA_PLATFORM=offscreen

stage_normal() {
  python3 scripts/check-layers.py
  # A tree that scripts/run.sh configured before the test packages were installed has no tests
  # yet: configuring it again finds them.
  if [ -f "$ROOT/build/CMakeCache.txt" ] && [ ! -f "$ROOT/build/tests/CTestTestfile.cmake" ]; then
    cmake "$ROOT/build" >/dev/null
  fi
  scripts/build.sh "$ROOT/build"
  cd "$ROOT/build"
  ctest --output-on-failure -j"$(nproc)" --timeout 600
}

stage_asan() {
  scripts/build.sh "$ROOT/build-asan" -DTOLVO_SANITIZE=ON
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
  export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  cd "$ROOT/build-asan"
  ctest --output-on-failure -j"$(nproc)" --timeout 600
}

# GCC 12's ThreadSanitizer runtime aborts with "FATAL: ThreadSanitizer: unexpected memory
# mapping" on kernels that randomise mappings more widely than it expects (high
# vm.mmap_rnd_bits). With address randomisation turned off for these programs (setarch -R, no
# root needed) it always finds its layout. The build runs under it as well, since the build
# lists the tests of each program by running it. Where the personality cannot be changed (some
# container sandboxes refuse it), the programs run as they are.
stage_tsan() {
  local tsan_run=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then tsan_run=(setarch "$(uname -m)" -R); fi
  "${tsan_run[@]}" scripts/build.sh "$ROOT/build-tsan" -DTOLVO_TSAN=ON --target tolvo_thread_tests
  export TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp:second_deadlock_stack=1"
  cd "$ROOT/build-tsan"
  "${tsan_run[@]}" ctest -L threads --output-on-failure -j"$(nproc)" --timeout 600
}

stage_package() {
  scripts/package.sh "$ROOT/build-package"
  scripts/package-test.sh --install
}

stage_windows() {
  bash scripts/windows-stage.sh "$ROOT/build-windows"
}

names=()
results=()
times=()
failed=0

# Runs one stage in a subshell with errexit on, so that a failed build ends its stage (and only
# its stage). The subshell must not sit in a condition: there bash would ignore errexit inside it.
run_stage() {
  local name="$1" fn="$2" start=$SECONDS rc
  echo "== stage $name"
  (
    set -e
    "$fn"
  )
  rc=$?
  local took=$((SECONDS - start))
  names+=("$name")
  times+=("$took")
  if [ $rc -eq 0 ]; then
    results+=("passed")
    echo "== stage $name: $took s, passed"
  else
    results+=("FAILED")
    failed=1
    echo "== stage $name: $took s, FAILED (status $rc)"
  fi
}

skip_stage() {
  echo "== stage $1: skipped — $2"
  names+=("$1")
  times+=("-")
  results+=("skipped ($2)")
}

run_stage normal stage_normal
if [ $full -eq 1 ]; then
  run_stage asan+ubsan stage_asan
  run_stage tsan stage_tsan
  run_stage package stage_package
  if [ -d "${TOLVO_WINDOWS_KIT:-$ROOT/../shared/windows}" ]; then
    run_stage windows stage_windows
  else
    skip_stage windows "no Windows kit at ../shared/windows"
  fi
fi

echo
echo "== summary"
for i in "${!names[@]}"; do
  if [ "${times[$i]}" = "-" ]; then t="-"; else t="${times[$i]} s"; fi
  printf '  %-12s %8s  %s\n' "${names[$i]}" "$t" "${results[$i]}"
done
printf '  %-12s %8s\n' total "$SECONDS s"
if [ $full -eq 0 ]; then
  echo "  (sanitizers, package and Windows check: scripts/test.sh --full)"
fi
exit $failed
