#!/usr/bin/env bash
# Installs what the "clients" test label drives against a running tovls-serve: headless
# Chromium, ffmpeg/ffprobe, mpv (the player handed a playlist), wget, curl, unzip, bsdtar and 7z
# (the archive readers), GSSDP's resource browser, GUPnP's control point with GUPnP-AV's
# DIDL-Lite parser, VLC and minidlna (the discovery, browse and play peers),
# python3, Node.js with npm, and the locked npm packages of tests/clients (playwright-core,
# which uses the Chromium installed here, never a download of its own, node-ssdp's client and
# upnp-device-client, the control point that browses the media server). Does only what is
# missing, so a second run costs a few checks.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export DEBIAN_FRONTEND=noninteractive

# fonts-ipafont-gothic: Japanese names in the page tests show as glyphs in the screenshots.
want=(chromium ffmpeg mpv wget curl python3 fonts-dejavu-core fonts-ipafont-gothic ca-certificates unzip
  libarchive-tools p7zip-full)
# A Node.js that came from elsewhere (with its own npm) is kept; Debian's otherwise.
command -v node >/dev/null || want+=(nodejs)
command -v npm >/dev/null || want+=(npm)

"$here/scripts/apt-need.sh" "${want[@]}"

# The discovery tests' peers: GSSDP's resource browser and minidlna, each run by a test in its own
# network namespace. minidlna's package would start its daemon on this machine's network, so it
# is installed under a policy that refuses service starts wherever none is in place, and its
# service is left disabled for the boots that follow.
if ! dpkg-query -W -f='${Status}' minidlna 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  "$here/scripts/apt-need.sh" minidlna
  if command -v systemctl >/dev/null; then $SUDO systemctl disable minidlna >/dev/null 2>&1 || true; fi
  if command -v update-rc.d >/dev/null; then $SUDO update-rc.d minidlna disable >/dev/null 2>&1 || true; fi
fi
# Debian 12's gssdp-tools ships no gssdp-discover: the tests drive the same GSSDP resource
# browser it wraps through GObject introspection, and GUPnP's control point and GUPnP-AV's
# parser the same way. VLC 3 without its desktop interface: cvlc, the upnp discovery and the
# dummy outputs are in vlc-bin and vlc-plugin-base.
"$here/scripts/apt-need.sh" gir1.2-gssdp-1.6 gir1.2-gupnp-1.6 gir1.2-gupnp-av-1.0 python3-gi \
  vlc-bin vlc-plugin-base

# playwright-core downloads nothing on install; the variable keeps it that way should a later
# version change its mind.
cd "$here/tests/clients"
# The stamp is the lock file that the last `npm ci` installed.
if ! cmp -s package-lock.json node_modules/.tovls-lock 2>/dev/null; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.tovls-lock
fi
