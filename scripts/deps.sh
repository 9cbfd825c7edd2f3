#!/usr/bin/env bash
# Installs the Debian packages a step needs when any is missing: `deps.sh build` for the library
# and demo host, `deps.sh test` for the test suite as well. Does nothing when all are present.
set -euo pipefail
want=(cmake g++ make pkg-config libqrencode-dev)
if [ "${1:-build}" = test ]; then
  want+=(ninja-build libgtest-dev googletest curl wget clang libclang-rt-dev binutils valgrind
    default-jdk-headless kotlin iproute2)
fi
exec "$(dirname "$0")/apt-need.sh" "${want[@]}"
