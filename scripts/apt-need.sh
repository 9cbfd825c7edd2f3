#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet; does nothing (no
# package list refresh either) when all are present.   scripts/apt-need.sh PKG...
# Installing takes root, or sudo; without either it names the packages and the command to give
# as root, and fails.
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "missing: ${missing[*]}; installing them needs root (there is no sudo): as root, run" \
      "apt-get install ${missing[*]}, then this again" >&2
    exit 1
  fi
  SUDO="sudo"
fi
if ! command -v apt-get >/dev/null; then
  echo "missing: ${missing[*]}; there is no apt-get: install them with this system's package" \
    "manager, then run this again" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >/dev/null
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
