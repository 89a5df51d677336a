#!/usr/bin/env bash
# Coverage-guided fuzzing of the daemon's input readers with clang 14 and libFuzzer.
#
#   scripts/fuzz.sh [SECONDS] [TARGET…]   # run each target SECONDS (default 60), one at a time
#   scripts/fuzz.sh --differential        # log scan vs assets/claude_logs.py on the found inputs
#   scripts/fuzz.sh --merge [TARGET…]     # minimise the found inputs into fuzz/corpus (deliberate)
#
# Targets are fuzz/<name>_fuzz.cpp, built in build-fuzz with -DTOLVO_FUZZ=ON. Each one runs on
# its own working corpus in fuzz-out/<name>/corpus (seeded from fuzz/corpus/<name>, kept between
# runs, never written back unless --merge); crash inputs land in fuzz-out/<name>/crashes/.
# Exits non-zero when any target crashed. See fuzz/README.md.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD_DIR="$ROOT/build-fuzz"
OUT="$ROOT/fuzz-out"

mode=run
seconds=60
targets=()
for arg in "$@"; do
  case "$arg" in
    --differential) mode=differential ;;
    --merge) mode=merge ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *[!0-9]*) targets+=("${arg%_fuzz}") ;;
    *) seconds="$arg" ;;
  esac
done

scripts/install-deps.sh fuzz

# Share compiled objects between checkouts, as scripts/build.sh does.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVO_FUZZ=ON -DTOLVO_TESTS=OFF >/dev/null
fi

if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name%_fuzz}")
  done
fi

if [ "$mode" = differential ]; then
  cmake --build "$BUILD_DIR" -j2 --target tolvo-stats
  corpora=(fuzz/corpus/claude_logs)
  [ -d "$OUT/claude_logs/corpus" ] && corpora+=("$OUT/claude_logs/corpus")
  exec python3 fuzz/differential.py --stats "$BUILD_DIR/tolvo-stats" "${corpora[@]}"
fi

build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
cmake --build "$BUILD_DIR" -j2 --target "${build_targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ "$mode" = merge ]; then
  for t in "${targets[@]}"; do
    [ -d "$OUT/$t/corpus" ] || continue
    mkdir -p "fuzz/corpus/$t"
    "$BUILD_DIR/fuzz/${t}_fuzz" -merge=1 "fuzz/corpus/$t" "$OUT/$t/corpus" 2>&1 | grep -E "MERGE-OUTER: [0-9]+ new files" || true
  done
  exit 0
fi

failed=0
summary=()
for t in "${targets[@]}"; do
  work="$OUT/$t"
  mkdir -p "$work/corpus" "$work/crashes"
  [ -d "fuzz/corpus/$t" ] && cp -n fuzz/corpus/"$t"/* "$work/corpus/" 2>/dev/null || true
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  echo "== $t ($seconds s)"
  touch "$work/started"
  status=0
  "$BUILD_DIR/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$work/crashes/" "${dict[@]}" "$work/corpus" \
    >"$work/last.log" 2>&1 || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/last.log" | tail -1)"
  line="$(grep -E '^#[0-9]+.*cov: ' "$work/last.log" | tail -1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")"
  corpus="$(find "$work/corpus" -type f | wc -l)"
  crashes="$(find "$work/crashes" -type f -newer "$work/started" | wc -l)"  # of this run
  if [ "$status" -ne 0 ]; then
    failed=1
    grep -E "ERROR: |invariant broken|SUMMARY: " "$work/last.log" | head -5 || true
    echo "   log: $work/last.log"
  fi
  execs="${execs:-0}"
  summary+=("$(printf '%-16s %5s s %10s execs %7s/s  cov %5s  ft %6s  corpus %5s  crashes %s%s' \
    "$t" "$seconds" "$execs" "$((execs / (seconds > 0 ? seconds : 1)))" "${cov:-?}" "${ft:-?}" \
    "$corpus" "$crashes" "$([ "$status" -ne 0 ] && echo "  (exit $status)")")")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $failed
