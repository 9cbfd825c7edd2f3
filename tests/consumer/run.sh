#!/usr/bin/env bash
# Builds the host of this folder against tovls the three ways an application does, each in a
# fresh temporary folder, and runs it against a real server:
#   1. a fresh build of the source tree installed to a prefix, then find_package(tovls CONFIG)
#   2. add_subdirectory of the source tree (which must add the library and nothing else)
#   3. pkg-config and a plain cc command, through Makefile, against the same prefix
# Usage: run.sh SOURCE_DIR CMAKE VERSION, VERSION the project's (the installed file names and
# pkg-config carry it). CC and CXX choose the compilers. Without pkg-config step 3 is skipped,
# unless CI=true: then its absence fails the run.
set -euo pipefail
src="$(cd "$1" && pwd)"
cmake="$2"
ver="$3"
here="$src/tests/consumer"
work="$(mktemp -d /tmp/tovls-consumer-XXXXXX)"
trap 'rm -rf "$work"' EXIT
jobs="$(nproc 2>/dev/null || echo 2)"
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; echo "consumer: failed: $*" >&2; exit 1; }; }

echo "== installed package, find_package(tovls CONFIG)"
# Configured for one prefix, installed to another: nothing may keep the first.
quiet "$cmake" -S "$src" -B "$work/lib" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DTOVLS_BUILD_TESTS=OFF -DTOVLS_BUILD_TOOLS=OFF -DCMAKE_INSTALL_PREFIX="$work/elsewhere"
quiet "$cmake" --build "$work/lib" -j "$jobs"
quiet "$cmake" --install "$work/lib" --prefix "$work/prefix"
rm -rf "$work/lib"  # the hosts below see the prefix only
pc="$(find "$work/prefix" -name tovls.pc -path '*/pkgconfig/*' | head -n 1)"
[ -n "$pc" ] || { echo "consumer: no tovls.pc installed" >&2; exit 1; }
libdir="$(dirname "$(dirname "$pc")")"
for f in include/tovls.h; do [ -f "$work/prefix/$f" ] || { echo "consumer: no $f" >&2; exit 1; }; done
[ -f "$libdir/libtovls.so.$ver" ] && [ "$(readlink "$libdir/libtovls.so.${ver%%.*}")" = "libtovls.so.$ver" ] \
  && [ "$(readlink "$libdir/libtovls.so")" = "libtovls.so.${ver%%.*}" ] \
  || { ls -l "$libdir" >&2; echo "consumer: library or soname links missing" >&2; exit 1; }
[ -f "$libdir/cmake/tovls/tovlsConfig.cmake" ] && [ -f "$libdir/cmake/tovls/tovlsConfigVersion.cmake" ] \
  || { echo "consumer: no package configuration under $libdir/cmake/tovls" >&2; exit 1; }
quiet "$cmake" -S "$here/find_package" -B "$work/find" "${gen[@]}" -DCMAKE_PREFIX_PATH="$work/prefix"
quiet "$cmake" --build "$work/find" -j "$jobs"
"$work/find/host"

echo "== add_subdirectory(tovls)"
quiet "$cmake" -S "$here/add_subdirectory" -B "$work/sub" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DTOVLS_DIR="$src"
quiet "$cmake" --build "$work/sub" -j "$jobs"
"$work/sub/host"

echo "== pkg-config tovls, make and cc"
if ! command -v pkg-config >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then echo "consumer: pkg-config is missing" >&2; exit 1; fi
  echo "consumer: pkg-config is missing, this way is skipped"
  exit 0
fi
export PKG_CONFIG_PATH="$libdir/pkgconfig"
version="$(pkg-config --modversion tovls)"
[ "$version" = "$ver" ] || { echo "consumer: pkg-config says version $version" >&2; exit 1; }
case " $(pkg-config --cflags tovls) " in
  *" -I$work/prefix/include "*) ;;
  *) echo "consumer: --cflags $(pkg-config --cflags tovls) misses the prefix" >&2; exit 1 ;;
esac
mkdir "$work/pc"
quiet make -C "$work/pc" -f "$here/Makefile"
"$work/pc/host"
echo "consumer: all three ways built and served"
