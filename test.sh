#!/usr/bin/env bash
# Builds and runs every test of tovls, installing what is missing first:
#   plain    g++, warnings as errors, the whole suite
#   clang    clang++, warnings as errors, the whole suite
#   asan     address + undefined-behaviour sanitizers, the whole suite
#   tsan     thread sanitizer, the whole suite
#   poll     the connection loops over poll(2) instead of epoll, the HTTP suites
#   arm64    cross build for 64-bit ARM, unit and HTTP tests under qemu-user
#   fuzz     every libFuzzer target replays its seeds and kept inputs, then fuzzes for
#            TOVLS_FUZZ_SECONDS (default 60) seconds, all targets at once
#   size     stripped size, needed libraries and exports of the library on both architectures
# The real-client tests (browser, ffmpeg, wget, curl) run in the plain and asan stages; the
# valgrind check in the plain stage only (valgrind reads neither clang's debug info nor a
# sanitized binary). The Java binding (label java) is built and tested in the plain and clang
# stages; the sanitized and cross builds leave it out (TOVLS_JAVA defaults off there).
# TOVLS_STAGES="plain asan" runs a subset. Exits non-zero on the first failure.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
"$here/scripts/deps.sh" test
"$here/scripts/clients-deps.sh"
jobs="$(nproc)"
stages="${TOVLS_STAGES:-plain clang asan tsan poll arm64 size fuzz}"

configure_build() {  # name, then cmake options
  local name="$1"; shift
  echo "=== build $name"
  cmake -S "$here" -B "$here/build-$name" -G Ninja -DTOVLS_WERROR=ON "$@" >/dev/null
  cmake --build "$here/build-$name" -j "$jobs"
}

run_ctest() {  # name, then ctest options
  local name="$1"; shift
  echo "=== test $name"
  ctest --test-dir "$here/build-$name" --output-on-failure -j "$jobs" "$@"
}

fuzz_stage() {
  configure_build fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTOVLS_BUILD_FUZZ=ON -DTOVLS_BUILD_TESTS=OFF -DTOVLS_BUILD_TOOLS=OFF
  run_ctest fuzz/fuzz -L fuzz
  local pids=() t rc=0
  for t in head range decode resolve render soap ssdp probe gena subtitle; do
    TOVLS_FUZZ_BUILD="$here/build-fuzz" "$here/fuzz/run.sh" "${TOVLS_FUZZ_SECONDS:-60}" "$t" &
    pids+=($!)
  done
  for t in "${pids[@]}"; do wait "$t" || rc=1; done
  return $rc
}

t0=$(date +%s)
for stage in $stages; do
  ts=$(date +%s)
  case "$stage" in
    plain) configure_build plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
           run_ctest plain ;;
    clang) configure_build clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
           run_ctest clang -LE 'clients|consumer|valgrind' ;;
    asan)  configure_build asan -DCMAKE_BUILD_TYPE=Debug -DTOVLS_SANITIZE=address,undefined
           ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
             run_ctest asan -LE 'consumer|valgrind' ;;
    tsan)  configure_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVLS_SANITIZE=thread \
             -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
           TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan -LE 'clients|consumer|valgrind' ;;
    poll)  configure_build poll -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVLS_POLLER=poll
           run_ctest poll -L http ;;
    arm64) "$here/scripts/arm64-test.sh" ;;
    size)  "$here/scripts/size-check.sh" ;;
    fuzz)  fuzz_stage ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
  echo "=== stage $stage took $(( $(date +%s) - ts )) s"
done
echo "=== all stages passed in $(( $(date +%s) - t0 )) s: $stages"
