#!/usr/bin/env bash
# Size and hygiene of the shipped library on x86_64 and arm64: builds libtovls.so alone as
# Release and MinSizeRel for each, strips a copy and reports its size, the shared libraries it
# needs, what it takes from the C++ runtime, and checks that only tovls_ names are exported.
# Fails when an export check fails or a stripped library is larger than the limit.
#   scripts/size-check.sh                  all four builds, limit 336 KiB
# The media server (descriptions, control, browse, discovery) brought the code from about 120 KB
# to 154 KB; on arm64 the writable segment starts at the next 64 KiB boundary, so a Release
# build there takes 197 KiB until the code passes 192 KB. Discovery's socket in the listener's
# loop adds 3.6 KB of code, which moves the x86_64 Release build's page-aligned segments one
# page on, to 202 KiB. Since functions and data have sections of their own and the link drops
# what nothing reaches (the tests' hooks among it), the x86_64 Release build takes 202 KiB and
# arm64's 198 KiB. Several ranges as one multipart answer, the playlist and the Browse made in
# pieces within one budget and the archive's list walked in slices add about 12 KB of code: the
# x86_64 Release build takes 205 KiB; arm64's segments are aligned to 16 KiB since (as Android
# asks of 64-bit libraries), and its Release build takes 213 KiB. What a media file's own
# headers say (the readers of MP4, Matroska, MP3, FLAC, Ogg, WAV, JPEG and PNG: about 21 KB of
# code), the host's facts (6 KB), the thread that reads files off the loops and the facts in the
# listings (7 KB) bring the Release builds to 249 KiB on x86_64 and 261 KiB on arm64.
# Then the media server's events (the subscriptions and their notifications, the kernel's
# change notices: 12 KB), its Search and sorted Browse (14 KB), the vendors' services (4 KB) and
# discovery over IPv6 (4 KB), the player page, the subtitles made WebVTT (8 KB), the page's
# pictures and grid, the 404 and key pages and the playlist's absolute entries bring them to
# 321 KiB on x86_64 and 326 KiB on arm64 (282 and 294 KiB built for size).
#   TOVLS_SIZE_LIMIT_KIB=120 ...           another limit
#   TOVLS_SIZE_TYPES="MinSizeRel" ...      fewer build types
#   TOVLS_SIZE_CXXFLAGS=... TOVLS_SIZE_LDFLAGS=...   extra flags to try, for both architectures
# Builds live in build-x86-size/<arch>-<type>; needs the packages that scripts/arm64-test.sh
# installs for the arm64 half.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-x86-size"
limit_kib="${TOVLS_SIZE_LIMIT_KIB:-336}"
types="${TOVLS_SIZE_TYPES:-Release MinSizeRel}"
jobs="$(nproc)"
"$root/scripts/deps.sh" build
mkdir -p "$out"

fail=0
report=()
for arch in x86_64 arm64; do
  if [ "$arch" = arm64 ]; then
    bin=aarch64-linux-gnu-
    tc=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake")
    if ! command -v ${bin}g++ >/dev/null; then
      echo "no ${bin}g++: run scripts/arm64-test.sh once to install the cross tools" >&2
      exit 2
    fi
  else
    bin=""
    tc=()
  fi
  for type in $types; do
    dir="$out/$arch-$type"
    echo "=== $arch $type"
    cmake -S "$root" -B "$dir" -G Ninja "${tc[@]}" -DCMAKE_BUILD_TYPE="$type" \
      -DTOVLS_BUILD_TESTS=OFF -DTOVLS_BUILD_TOOLS=OFF -DTOVLS_WERROR=ON \
      -DCMAKE_CXX_FLAGS="${TOVLS_SIZE_CXXFLAGS:-}" \
      -DCMAKE_SHARED_LINKER_FLAGS="${TOVLS_SIZE_LDFLAGS:-}" >/dev/null
    cmake --build "$dir" -j "$jobs" --target tovls >/dev/null
    lib="$dir/libtovls.so"
    ${bin}strip --strip-all -o "$dir/libtovls.stripped.so" "$lib"
    bytes=$(stat -c %s "$dir/libtovls.stripped.so")
    kib=$(( (bytes + 1023) / 1024 ))
    echo "stripped: $bytes bytes ($kib KiB); unstripped $(stat -c %s "$(readlink -f "$lib")") bytes"
    echo "needed: $(${bin}readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
    echo "from the C++ runtime:"
    ${bin}nm -D --undefined-only "$lib" | grep -E '@(GLIBCXX|CXXABI)' | sed 's/^ *U /  /' || echo "  nothing"
    cmake -DLIB="$lib" -DNM="$(command -v ${bin}nm)" -P "$root/tests/check_symbols.cmake" || fail=1
    if [ "$kib" -gt "$limit_kib" ]; then
      echo "over the limit of $limit_kib KiB" >&2
      fail=1
    fi
    report+=("$arch $type: $bytes bytes stripped")
  done
done
echo "=== sizes (limit $limit_kib KiB)"
printf '%s\n' "${report[@]}"
exit $fail
