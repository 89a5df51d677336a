#!/usr/bin/env bash
# Passes a build's output through as it comes, line by line, for scripts/run.sh:
#   BUILD | scripts/build-progress.sh [HEADER]
# HEADER is printed once, before the first line that is passed on; ninja's look for added
# source files and its "no work to do" are left out, so a build with nothing to do says nothing.
# (Read by the shell itself: Debian's awk, mawk, holds piped input back in blocks.)
set -uo pipefail
header="${1:-}"
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    *"Re-checking globbed directories"* | "ninja: no work to do"*) continue ;;
  esac
  if [ -n "$header" ]; then
    printf '%s\n' "$header"
    header=""
  fi
  printf '%s\n' "$line"
done
