#!/usr/bin/env bash
# The host of the README's "A host in a few lines", as the README shows it: its C block saved as
# host.c in a folder laid out as the source folder is after ./serve.sh (include/, and build/ with
# the library), then the lines of the shell block after it run there, word for word. The host
# serves that folder and prints its link and a JSON page listing host.c.
# Usage: readme_host.sh SOURCE_DIR LIBRARY_DIR
set -euo pipefail
src="$(cd "$1" && pwd)"
lib="$(cd "$2" && pwd)"
work="$(mktemp -d /tmp/tovls-readme-XXXXXX)"
trap 'rm -rf "$work"' EXIT

section="$(awk '/^## A host in a few lines/ { on = 1; next } /^## / { on = 0 } on' \
  "$src/README.md")"
block() {  # the first fenced block of the given language in the section
  printf '%s\n' "$section" |
    awk -v fence="\`\`\`$1" '$0 == fence { on = 1; next } on && /^```/ { exit } on'
}
block c > "$work/host.c"
commands="$(block sh)"
[ -s "$work/host.c" ] && [ -n "$commands" ] \
  || { echo "readme: no C block or no shell block under 'A host in a few lines'" >&2; exit 1; }
ln -s "$src/include" "$work/include"
ln -s "$lib" "$work/build"

cd "$work"
echo "$commands"
out="$(bash -euo pipefail -c "$commands" 2>&1)" \
  || { echo "$out" >&2; echo "readme: the lines failed" >&2; exit 1; }
echo "$out"
printf '%s\n' "$out" | grep -Eq '^http://127\.0\.0\.1:[0-9]+/files/$' \
  || { echo "readme: no link line" >&2; exit 1; }
printf '%s\n' "$out" | grep -Fq '{"name":"host.c","kind":"file"' \
  || { echo "readme: the JSON page does not list host.c" >&2; exit 1; }
echo "readme: the host example built and served as written"
