#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh [BUILD_DIR] [--target NAME]… [extra cmake args…]
# Without --target every target is built; cmake arguments only apply when the tree is new.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build}"
# Let build trees of different checkouts share compiled objects.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
shift || true
CMAKE_ARGS=()
TARGETS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target)
      TARGETS+=(--target "$2")
      shift 2
      ;;
    *)
      CMAKE_ARGS+=("$1")
      shift
      ;;
  esac
done
GEN=()
if command -v ninja >/dev/null 2>&1; then GEN=(-G Ninja); fi
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVO_WERROR=ON "${CMAKE_ARGS[@]}" >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" "${TARGETS[@]}"
