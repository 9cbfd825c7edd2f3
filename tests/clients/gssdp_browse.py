"""Looks for SSDP resources the way gssdp-discover does, with the same GSSDP resource browser
(Debian 12's gssdp-tools ships no gssdp-discover): gssdp_browse.py INTERFACE TARGET SECONDS
[ADDRESS]. With ADDRESS (an IPv6 link-local address of INTERFACE, say) the client is made on
that address, and so on its family's group. Prints one line per resource found, "available USN LOCATION...", and one per resource that
said goodbye, "unavailable USN", then exits 0; 1 when the client cannot be made on that
interface.
"""
import sys

import gi

gi.require_version("GSSDP", "1.6")
from gi.repository import Gio, GLib, GSSDP  # noqa: E402


def main():
    iface, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    try:
        if len(sys.argv) > 4:
            client = GSSDP.Client.new_full(iface, Gio.InetAddress.new_from_string(sys.argv[4]), 0,
                                           GSSDP.UDAVersion.VERSION_1_0)
        else:
            client = GSSDP.Client.new(iface)
    except GLib.Error as e:
        print(f"no client on {iface}: {e.message}", flush=True)
        return 1
    browser = GSSDP.ResourceBrowser.new(client, target)

    def available(_browser, usn, locations):
        print("available", usn, *locations, flush=True)

    def unavailable(_browser, usn):
        print("unavailable", usn, flush=True)

    browser.connect("resource-available", available)
    browser.connect("resource-unavailable", unavailable)
    browser.set_active(True)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
