#!/bin/sh
# Runs every fuzz target for the given number of seconds (default 60) on a throw-away copy of
# its seed corpus, with the inputs that once failed as extra seeds; the repository's corpus is
# never grown. Builds build-fuzz first when needed. Exits non-zero when any target stops on a
# crash, a sanitizer report, a leak or a slow input; what it found is kept under
# build-fuzz/fuzz-artifacts/<target>/ (copy it into fuzz/regress/<target>/ once understood).
#   fuzz/run.sh [seconds-per-target] [target...]    targets: head range decode resolve render soap ssdp probe subtitle
set -u
secs=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-head range decode resolve render soap ssdp probe subtitle}

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${TOVLS_FUZZ_BUILD:-$repo/build-fuzz}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTOVLS_BUILD_FUZZ=ON -DTOVLS_BUILD_TESTS=OFF -DTOVLS_BUILD_TOOLS=OFF >/dev/null || exit 1
fi
cmake --build "$build" || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/tovls-fuzz.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM

# Largest input per target: a head just past the 32768-byte limit, Range values, decoder
# inputs past the largest output buffer, paths past the 4096-byte limit, a page of 20 names, a
# control body past its 16384-byte limit, a datagram past its 2048-byte limit, a media file
# past two of its reads of 65536 bytes.
max_len() {
  case $1 in
    head) echo 40000 ;; range) echo 256 ;; decode) echo 4096 ;;
    resolve) echo 4400 ;; render) echo 8192 ;; soap) echo 17000 ;; ssdp) echo 2100 ;;
    probe) echo 140000 ;; subtitle) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

status=0
for t in $targets; do
  bin=$build/fuzz/fuzz_$t
  if [ ! -x "$bin" ]; then echo "fuzz_$t: not built"; status=1; continue; fi
  art=$build/fuzz-artifacts/$t
  mkdir -p "$work/$t" "$art"
  cp "$here/corpus/$t/"* "$work/$t/" 2>/dev/null
  set -- "$work/$t"
  [ -d "$here/regress/$t" ] && set -- "$@" "$here/regress/$t"
  start=$(date +%s)
  "$bin" -max_total_time="$secs" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$art/" "$@" >"$work/$t.log" 2>&1
  rc=$?
  took=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$work/$t.log" | tail -n 1)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz_$t: ok, ${execs:-?} executions in ${took}s, $cov"
  else
    echo "fuzz_$t: FAILED (exit $rc) after ${execs:-?} executions in ${took}s; inputs in $art"
    grep -v '^INFO:\|^#[0-9]' "$work/$t.log" | tail -n 60
    status=1
  fi
done
exit $status
