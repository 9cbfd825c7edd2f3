#!/usr/bin/env bash
# Installs the Debian packages a step needs when any is missing: `deps.sh build` for the library
# and demo host, `deps.sh test` for the test suite as well. Does nothing when all are present.
set -euo pipefail
want=(cmake g++ make pkg-config)
if [ "${1:-build}" = test ]; then
  want+=(ninja-build libgtest-dev curl wget clang libclang-rt-dev binutils)
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >/dev/null
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
