#!/usr/bin/env bash
# Builds the library and the demo host (release), then serves the given roots over HTTP:
#   ./serve.sh [--lan] [--bind IP]... [--port N] [--threads N] [--key-file FILE] [--poll S] [NAME=]PATH...
# With no PATH it serves the current folder under the name "files".
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/deps.sh" build
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
[ -f "$here/build/CMakeCache.txt" ] && gen=()
cmake -S "$here" -B "$here/build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DTOVLS_BUILD_TESTS=OFF >/dev/null
cmake --build "$here/build" --target tovls-serve -j "$(nproc)" >/dev/null
exec "$here/build/tovls-serve" "$@"
