#!/usr/bin/env bash
# What a step needs, installed with apt (scripts/apt-need.sh) only where missing.
#   deps.sh build  the library and the demo host: cmake, a C++ compiler, make or ninja; root or
#                  sudo only when one of those is missing. The QR code library is optional: it
#                  is installed where that needs no password (root, or sudo without one) and
#                  TOVLS_QRENCODE is not OFF; otherwise the build goes on without it.
#   deps.sh test   every package the test suite needs, installed or failed on.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${1:-build}" = test ]; then
  exec "$here/apt-need.sh" cmake g++ make pkg-config libqrencode-dev ninja-build libgtest-dev \
    googletest curl wget clang libclang-rt-dev binutils valgrind default-jdk-headless kotlin \
    iproute2
fi
# Tools are looked for by name, not by package: any cmake and compiler on the PATH will do.
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v c++ >/dev/null || command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || command -v ninja >/dev/null || need+=(make)
[ ${#need[@]} -eq 0 ] || "$here/apt-need.sh" "${need[@]}"
if [ "${TOVLS_QRENCODE:-ON}" != OFF ] && command -v dpkg-query >/dev/null &&
   ! dpkg-query -W -f='${Status}' libqrencode-dev 2>/dev/null | grep -q "install ok installed"; then
  if [ "$(id -u)" -eq 0 ] || { command -v sudo >/dev/null && sudo -n true 2>/dev/null; }; then
    "$here/apt-need.sh" libqrencode-dev || echo "libqrencode-dev could not be installed; going on" \
      "without the QR code" >&2
  fi
fi
