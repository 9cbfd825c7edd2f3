#!/usr/bin/env bash
# Builds tovls for 64-bit ARM with Debian's cross compiler and runs the unit and HTTP tests under
# qemu-user, installing what is missing first. Tests that user-mode emulation cannot carry see
# TOVLS_EMULATED=1 and skip with their reason. Exits non-zero when the build or a test fails.
#   scripts/arm64-test.sh            configure, build, test in build-arm64
#   TOVLS_ARM64_LABELS='unit' ...    a narrower label expression for ctest -L
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-arm64"
jobs="$(nproc)"
labels="${TOVLS_ARM64_LABELS:-unit|http}"

"$root/scripts/deps.sh" test
# googletest: the sources under /usr/src/googletest, built for the target by the test tree.
want=(g++-aarch64-linux-gnu gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user googletest)
"$root/scripts/apt-need.sh" "${want[@]}"

start=$(date +%s)
echo "=== build arm64"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVLS_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
echo "library: $(aarch64-linux-gnu-readelf -h "$build/libtovls.so" | sed -n 's/^ *Machine: *//p')"

echo "=== test arm64 (qemu-user, labels $labels)"
# The emulator sets TOVLS_EMULATED=1 inside each test program (toolchain file); it is exported
# here too, so helper scripts that ctest runs on the host can tell as well.
TOVLS_EMULATED=1 ctest --test-dir "$build" --output-on-failure -j "$jobs" -L "$labels"
echo "=== arm64 passed in $(( $(date +%s) - start )) s"
