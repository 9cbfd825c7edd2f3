"""GUPnP's control point walks the media server as a desktop client built on it does, on a
home network of the test's own: tovls-serve --lan --upnp --name "Living room" in one network
namespace, the control point (Python's GObject bindings of GUPnP 1.6 and GUPnP-AV 1.0) in a
second one.

It finds the device named "Living room", browses every container in pages of PAGE and parses
each Result with GUPnP-AV's DIDL-Lite parser: every item has a res with a protocolInfo and a
size, and every container a childCount (in its own BrowseMetadata and in its parent's listing,
the roots at the top among them) equal to the TotalMatches its Browse gives and to the objects
its pages return, and says it is searchable; every media file of the fixture is found once, with its size. Then one Search
for upnp:class derivedfrom "object.item.videoItem" from the top, in pages and parsed the same
way, returns the fixture's videos exactly. The test runs this file again as the control
point (--client) in the TV's namespace, with Debian's python3, which has the bindings.
"""
import os
import subprocess
import sys

PAGE = 2
PY = "/usr/bin/python3"  # Debian's, which has the GObject bindings
MS = "urn:schemas-upnp-org:device:MediaServer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
VIDEOS = 'upnp:class derivedfrom "object.item.videoItem"'


def client(iface, want_files, seconds):
    """The control point: finds "Living room" on iface, walks it and searches it; prints what
    it found and returns 0, or 1 with a line saying what was wrong. want_files: {title: size}
    of every file served, videos' titles starting with "clip"."""
    import gi
    gi.require_version("GUPnP", "1.6")
    gi.require_version("GSSDP", "1.6")
    gi.require_version("GUPnPAV", "1.0")
    from gi.repository import GLib, GObject, GSSDP, GUPnP, GUPnPAV

    context = GUPnP.Context.new_full(iface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
    cp = GUPnP.ControlPoint.new(context, MS)
    loop = GLib.MainLoop()
    found = {}

    def available(_cp, device):
        if device.get_friendly_name() == "Living room" and "cds" not in found:
            found["cds"] = device.get_service(CDS)
            found["location"] = device.get_location()
            loop.quit()

    cp.connect("device-proxy-available", available)
    cp.set_active(True)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    if "cds" not in found or found["cds"] is None:
        print("no device named Living room with a ContentDirectory found", flush=True)
        return 1
    cds = found["cds"]
    print("found Living room at", found["location"], flush=True)
    problems = []

    def call(action, args):
        """One action by GUPnP's own call; (Result, NumberReturned, TotalMatches)."""
        act = GUPnP.ServiceProxyAction.new_from_list(action, [k for k, _ in args], [v for _, v in args])
        cds.call_action(act, None)
        ok, values = act.get_result_list(["Result", "NumberReturned", "TotalMatches"],
                                         [GObject.TYPE_STRING, GObject.TYPE_UINT, GObject.TYPE_UINT])
        if not ok:
            raise RuntimeError(f"{action} {args} gave no result")
        return values[0], int(values[1]), int(values[2])

    def parse(didl, what):
        """The DIDL-Lite document's objects as GUPnP-AV's parser hands them over, each as
        (kind, object)."""
        objects = []
        parser = GUPnPAV.DIDLLiteParser.new()
        parser.connect("container-available", lambda _p, c: objects.append(("container", c)))
        parser.connect("item-available", lambda _p, i: objects.append(("item", i)))
        try:
            parser.parse_didl(didl)
        except GLib.Error as e:
            problems.append(f"{what}: GUPnP-AV cannot parse the Result: {e.message}: {didl[:300]}")
        return objects

    def empty(didl, what):
        """No objects: GUPnP-AV's parser takes an empty DIDL-Lite for an error, so its clients
        look at NumberReturned first; the document must still be an empty DIDL-Lite."""
        import xml.etree.ElementTree as ET
        try:
            root = ET.fromstring(didl)
        except ET.ParseError as e:
            problems.append(f"{what}: the empty Result does not parse: {e}: {didl[:300]}")
            return []
        if root.tag != "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}DIDL-Lite" or len(root):
            problems.append(f"{what}: NumberReturned 0 but the Result is {didl[:300]}")
        return []

    def pages(action, first, criteria_name, criteria, what):
        """Every object of a Browse or Search in pages of PAGE, the TotalMatches of each page."""
        out, totals, start = [], set(), 0
        while True:
            result, returned, total = call(action, [
                ("ObjectID" if action == "Browse" else "ContainerID", first),
                (criteria_name, criteria), ("Filter", "*"), ("StartingIndex", str(start)),
                ("RequestedCount", str(PAGE)), ("SortCriteria", "")])
            got = parse(result, f"{what} from {start}") if returned else empty(result, f"{what} from {start}")
            if len(got) != returned:
                problems.append(f"{what} from {start}: NumberReturned {returned}, {len(got)} objects parsed")
            out += got
            totals.add(total)
            start += returned
            if returned == 0 or start >= total:
                return out, totals

    def check_item(item, what):
        res = item.get_resources()
        if not res:
            problems.append(f"{what}: item {item.get_id()} has no res")
            return None
        for r in res:
            if r.get_protocol_info() is None:
                problems.append(f"{what}: a res of {item.get_id()} has no protocolInfo")
            if r.get_size64() < 0:
                problems.append(f"{what}: a res of {item.get_id()} has no size")
        return res[0].get_size64()

    def metadata_count(cid):
        """The childCount of a container's own BrowseMetadata, -1 when it has none."""
        result, returned, _ = call("Browse", [("ObjectID", cid), ("BrowseFlag", "BrowseMetadata"),
                                             ("Filter", "*"), ("StartingIndex", "0"),
                                             ("RequestedCount", "0"), ("SortCriteria", "")])
        got = parse(result, f"BrowseMetadata {cid}")
        if returned != 1 or len(got) != 1 or got[0][0] != "container" or got[0][1].get_id() != cid:
            problems.append(f"BrowseMetadata {cid}: {returned} returned, {len(got)} parsed")
            return -1
        return got[0][1].get_child_count()

    # Every container breadth first, each with the childCount its parent's listing gave.
    queue = [("0", None)]
    seen_files, containers, videos = {}, 0, set()
    while queue:
        cid, listed = queue.pop(0)
        containers += 1
        children, totals = pages("Browse", cid, "BrowseFlag", "BrowseDirectChildren", f"Browse {cid}")
        own = metadata_count(cid)
        if totals != {len(children)} or own != len(children) or listed not in (None, own):
            problems.append(f"container {cid}: childCount {own} in its metadata, {listed} in its "
                            f"parent's listing, TotalMatches {sorted(totals)}, {len(children)} returned")
        for kind, obj in children:
            if obj.get_parent_id() != cid:
                problems.append(f"{obj.get_id()} under {cid} names parent {obj.get_parent_id()}")
            if kind == "container":
                count = obj.get_child_count()
                if count < 0:
                    problems.append(f"container {obj.get_id()} listed under {cid} without a childCount")
                if not obj.get_searchable():
                    problems.append(f"container {obj.get_id()} says it is not searchable")
                queue.append((obj.get_id(), None if count < 0 else count))
            else:
                title = obj.get_title()
                if title in seen_files:
                    problems.append(f"{title} listed twice")
                seen_files[title] = check_item(obj, f"Browse {cid}")
                if obj.get_upnp_class().startswith("object.item.videoItem"):
                    videos.add(obj.get_id())
    print(f"browsed {containers} containers, {len(seen_files)} items", flush=True)
    if seen_files != want_files:
        problems.append(f"items found {sorted(seen_files.items())}, want {sorted(want_files.items())}")

    matches, totals = pages("Search", "0", "SearchCriteria", VIDEOS, "Search")
    for kind, obj in matches:
        if kind != "item" or not obj.get_upnp_class().startswith("object.item.videoItem"):
            problems.append(f"Search returned {kind} {obj.get_id()} of class {obj.get_upnp_class()}")
        else:
            check_item(obj, "Search")
    found_ids = sorted(obj.get_id() for _, obj in matches)
    print(f"search found {len(found_ids)} videos", flush=True)
    if found_ids != sorted(videos) or totals != {len(found_ids)}:
        problems.append(f"Search found {found_ids} (TotalMatches {sorted(totals)}), the browse's "
                        f"videos are {sorted(videos)}")
    if not any(t.startswith("clip") for t in want_files) or len(videos) != sum(
            t.startswith("clip") for t in want_files):
        problems.append(f"the browse's videos {sorted(videos)} are not the fixture's clips")
    for p in problems:
        print("problem:", p, flush=True)
    return 1 if problems else 0


def fixture(tmp, ffmpeg):
    """The served folders under tmp (a root with videos two levels down, a root of tones and
    notes, an empty folder, enough of each for several pages); the tovls-serve root arguments
    and {title: size} of every file."""
    import harness
    files = {
        "Media/Films/clip one.mp4": None, "Media/Films/Series/clip two.mp4": None,
        "Media/Films/Series/clip three.mkv": None, "Media/cover.jpg": None,
        "Music/tone a.wav": harness.tone(440), "Music/tone b.wav": harness.tone(550),
        "Music/tone c.wav": harness.tone(660), "Music/Notes/read me.txt": b"notes\n",
    }
    media = [rel for rel in files if not rel.endswith(".txt")]  # text is not offered to TVs
    for rel, data in files.items():
        path = os.path.join(tmp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        elif rel.endswith(".jpg"):
            harness.run([ffmpeg, "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32",
                         "-frames:v", "1", path], timeout=60)
        else:
            harness.run([ffmpeg, "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=64x48:rate=5:duration=1", "-pix_fmt", "yuv420p", path], timeout=60)
    os.makedirs(os.path.join(tmp, "Music", "Empty"))
    want = {os.path.splitext(os.path.basename(rel))[0]: os.path.getsize(os.path.join(tmp, rel))
            for rel in media}
    return [f"Media={os.path.join(tmp, 'Media')}", f"Music={os.path.join(tmp, 'Music')}"], want


def test(serve, build_dir, tmp):
    import harness
    from harness import Failure
    import json
    import signal
    ffmpeg = harness.need("ffmpeg", "ffmpeg")
    harness.need(PY, "python3")
    probe = subprocess.run([PY, "-c", "import gi; gi.require_version('GUPnP', '1.6'); "
                            "gi.require_version('GUPnPAV', '1.0')"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        harness.need("GUPnP-AV 1.0 for python3", "gir1.2-gupnp-av-1.0 (and gir1.2-gupnp-1.6, python3-gi)")
    roots, want = fixture(os.path.join(tmp, "served"), ffmpeg)
    net = harness.HomeNet()
    srv = None
    try:
        srv = subprocess.Popen([serve, "--lan", "--upnp", "--name", "Living room", "--port", "0", *roots],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = srv.stdout.readline().decode(errors="replace")
        if not first.startswith("serving http://10.252.0.1:"):
            raise Failure(f"tovls-serve's first line {first!r}, want serving http://10.252.0.1:PORT/")
        p = harness.run(net.enter + [PY, os.path.abspath(__file__), "--client", "vs1", json.dumps(want), "15"],
                        timeout=120, check=False)
        out = p.stdout.decode(errors="replace")
        print(out.strip(), flush=True)
        if p.returncode != 0:
            raise Failure(f"GUPnP's control point exited {p.returncode}\n"
                          f"stderr: {p.stderr[-3000:].decode(errors='replace')}")
    finally:
        if srv is not None:
            harness.end_process(srv)
            harness.close_server(srv)
        net.stop()
    if srv.returncode not in (0, -signal.SIGTERM):
        raise Failure(f"tovls-serve exited {srv.returncode}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        import json
        sys.exit(client(sys.argv[2], json.loads(sys.argv[3]), float(sys.argv[4])))
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import harness
    if os.environ.get("TOVLS_IN_NETNS") != "1":
        sys.exit(harness.enter_netns(sys.argv))
    sys.exit(harness.main(test, sys.argv))
