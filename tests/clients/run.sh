#!/bin/sh
# Starts one client test with its interpreter: run.sh INTERPRETER PACKAGE SCRIPT ARGS...
# Without the interpreter the test is skipped (exit 77) naming the package, or fails under CI.
interp="$1"; pkg="$2"; shift 2
if ! command -v "$interp" >/dev/null 2>&1; then
  msg="$interp not found: install the Debian package $pkg (scripts/clients-deps.sh)"
  if [ "${CI:-}" = true ]; then echo "FAIL: $msg"; exit 1; fi
  echo "SKIP: $msg"; exit 77
fi
exec "$interp" "$@"
