"""Keeps a view of a media server fresh the way an evented control point does, with GUPnP's
own control point: gupnp_events.py INTERFACE FOLDER SECONDS. Finds the ContentDirectory,
subscribes to its events and prints "initial ID" for the first SystemUpdateID it is told;
then writes a new file into FOLDER (a shared folder of that server) and prints "change ID" for
the first larger one, which must come within 3 s of the write; then unsubscribes, prints
"unsubscribed" and exits 0. Exits 1 when the service is not found, the subscription is lost or
an event does not come in time (SECONDS in all, 3 s after the write).
"""
import os
import sys
import time

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
CHANGE_WITHIN_S = 3.0


def value_of(value):
    """The number an event carried, whichever way the bindings hand it over."""
    if isinstance(value, GObject.Value):
        value = value.get_value()
    return int(value)


def main():
    iface, folder, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    context = GUPnP.Context.new_full(iface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
    cp = GUPnP.ControlPoint.new(context, CDS)
    loop = GLib.MainLoop()
    st = {"proxy": None, "initial": None, "written": None, "rc": 1}

    def too_late():
        print("no change event within %.0f s of the write" % CHANGE_WITHIN_S, flush=True)
        loop.quit()
        return False

    def on_update_id(proxy, variable, value, *user):
        v = value_of(value)
        if st["initial"] is None:
            st["initial"] = v
            print("initial", v, flush=True)
            with open(os.path.join(folder, "added by the control point.mp3"), "wb") as f:
                f.write(b"new")
            st["written"] = time.monotonic()
            st["late"] = GLib.timeout_add(int(CHANGE_WITHIN_S * 1000), too_late)
        elif v > st["initial"] and st["rc"] != 0:
            GLib.source_remove(st["late"])
            print("change", v, flush=True)
            st["rc"] = 0
            proxy.set_subscribed(False)
            print("unsubscribed", flush=True)
            GLib.timeout_add(500, loop.quit)  # the UNSUBSCRIBE leaves meanwhile

    def lost(proxy, error):
        print("subscription lost:", error.message, flush=True)
        loop.quit()

    def available(_cp, proxy):
        if st["proxy"] is not None:
            return
        st["proxy"] = proxy
        print("found", proxy.get_location(), flush=True)
        proxy.connect("subscription-lost", lost)
        proxy.add_notify("SystemUpdateID", GObject.TYPE_UINT, on_update_id, None)
        proxy.set_subscribed(True)

    cp.connect("service-proxy-available", available)
    cp.set_active(True)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    return st["rc"]


if __name__ == "__main__":
    sys.exit(main())
