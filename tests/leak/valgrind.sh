#!/usr/bin/env bash
# Runs one test program under valgrind's leak check; any leak or memory error fails it.
# Without valgrind the check is skipped (exit 77), except in CI, where it must run.
#   valgrind.sh PROGRAM [ARGS...]
set -u
if ! command -v valgrind >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "valgrind is required in CI" >&2
    exit 1
  fi
  echo "valgrind not installed: skipped"
  exit 77
fi
exec valgrind --leak-check=full --errors-for-leak-kinds=definite,possible --error-exitcode=1 \
  --quiet "$@"
