#!/usr/bin/env bash
# Installs what the "clients" test label drives against a running tovls-serve: headless
# Chromium, ffmpeg/ffprobe, mpv (the player handed a playlist), wget, curl, unzip and bsdtar (the
# archive readers), python3, Node.js with npm, and the locked npm packages of tests/clients
# (playwright-core only; it uses the Chromium installed here, never a download of its own). Does
# only what is missing, so a second run costs a few checks.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export DEBIAN_FRONTEND=noninteractive

# fonts-ipafont-gothic: Japanese names in the page tests show as glyphs in the screenshots.
want=(chromium ffmpeg mpv wget curl python3 fonts-dejavu-core fonts-ipafont-gothic ca-certificates unzip
  libarchive-tools)
# A Node.js that came from elsewhere (with its own npm) is kept; Debian's otherwise.
command -v node >/dev/null || want+=(nodejs)
command -v npm >/dev/null || want+=(npm)

"$here/scripts/apt-need.sh" "${want[@]}"

# playwright-core downloads nothing on install; the variable keeps it that way should a later
# version change its mind.
cd "$here/tests/clients"
# The stamp is the lock file that the last `npm ci` installed.
if ! cmp -s package-lock.json node_modules/.tovls-lock 2>/dev/null; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.tovls-lock
fi
