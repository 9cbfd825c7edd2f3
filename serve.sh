#!/usr/bin/env bash
# Builds the library and the demo host (release), then serves the given roots over HTTP:
#   ./serve.sh [--lan] [--port N] [--key-file FILE] [--qr-key] [--upnp] ... [NAME=]PATH...
# (./serve.sh --help lists every option.) With no PATH it serves the current folder under the
# name "files". Needs cmake, a C++ compiler and make or ninja, and root or sudo only to install
# one of them that is missing; without libqrencode-dev it serves without the QR code and says
# how to add it. TOVLS_QRENCODE=OFF builds without the QR code even where the library is.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/deps.sh" build
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
[ -f "$here/build/CMakeCache.txt" ] && gen=()
cmake -S "$here" -B "$here/build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DTOVLS_BUILD_TESTS=OFF \
  -DTOVLS_QRENCODE="${TOVLS_QRENCODE:-ON}" >/dev/null
cmake --build "$here/build" --target tovls-serve -j "$(nproc)" >/dev/null
if ! grep -q '^TOVLS_QR_FOUND:INTERNAL=ON$' "$here/build/CMakeCache.txt"; then
  echo "serve.sh: no QR code (libqrencode-dev is missing): to add it, run apt-get install" \
    "libqrencode-dev as root (or with sudo), then ./serve.sh again" >&2
fi
exec "$here/build/tovls-serve" "$@"
