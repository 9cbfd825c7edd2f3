"""The vendors' extensions side by side with Debian's minidlna, in a network namespace of this
test's own holding only loopback (minidlna listens on every address and announces itself).

Both serve the same folder (a video with a subtitle of its stem, a tone, a picture, made by
ffmpeg). Each gets the same request bytes, but for its own path and Host: the registrar's three
actions and its faults, Samsung's X_GetFeatureList, and a file request with getCaptionInfo.sec
and getcontentFeatures.dlna.org for a file of each kind; their answers are compared field by
field (status, type, the answer's elements and values, the fault's code, the caption's
subtitle bytes, the DLNA flags of each kind) and printed as a table. Where the two must differ
(each names its own UDN, object IDs and addresses) each is held to its own: the registration
answers its own UDN, a feature's container browses on its own server, the caption's URL is at
the address asked. Skipped, saying why, only where minidlna or a namespace cannot be had.
"""
import os
import shutil
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import harness
from harness import Failure

MRR = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
DEVICE_NS = "{urn:schemas-upnp-org:device-1-0}"
SCPD_NS = "{urn:schemas-upnp-org:service-1-0}"
SOAP_NS = "{http://schemas.xmlsoap.org/soap/envelope/}"
CONTROL_NS = "{urn:schemas-upnp-org:control-1-0}"
DIDL_NS = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
           "dc": "http://purl.org/dc/elements/1.1/", "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/"}
SRT = b"1\n00:00:00,000 --> 00:00:01,000\nhello\n"


def exchange(port, request):
    """Sends request (bytes) to 127.0.0.1:port and reads to the close: status, headers (names in
    lower case), body."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ")[1]), headers, body


class Peer:
    """One server as the test sees it: its port, its description's UDN and services."""

    def __init__(self, label, port, description):
        self.label, self.port = label, port
        status, _, body = self.get(description)
        if status != 200:
            raise Failure(f"{label}: its description {description} answered {status}")
        root = ET.fromstring(body)
        self.udn = root.find(f"{DEVICE_NS}device/{DEVICE_NS}UDN").text
        self.services = {s.find(f"{DEVICE_NS}serviceType").text:
                         (s.find(f"{DEVICE_NS}controlURL").text, s.find(f"{DEVICE_NS}SCPDURL").text)
                         for s in root.iter(f"{DEVICE_NS}service")}

    def get(self, path, extra=""):
        return exchange(self.port, (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                                    f"Connection: close\r\n{extra}\r\n").encode())

    def control(self, service, action, args):
        """The same envelope and SOAPACTION to this server's control URL of service."""
        if service not in self.services:
            raise Failure(f"{self.label} names no {service} in its description: {self.services}")
        inner = "".join(f"<{k}>{v}</{k}>" for k, v in args)
        body = ('<?xml version="1.0" encoding="utf-8"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                f'<u:{action} xmlns:u="{service}">{inner}</u:{action}></s:Body></s:Envelope>').encode()
        head = (f"POST {self.services[service][0]} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                'Content-Type: text/xml; charset="utf-8"\r\n'
                f'SOAPACTION: "{service}#{action}"\r\nContent-Length: {len(body)}\r\n'
                "Connection: close\r\n\r\n").encode()
        return exchange(self.port, head + body)


def answer_fields(status, headers, body):
    """What a control answer says, as {field: value}: status, type, the answer element and each
    of its arguments, or the fault's fields."""
    f = {"status": status, "type": headers.get("content-type", "").replace(" ", ""),
         "EXT": "ext" in headers}
    try:
        top = ET.fromstring(body).find(f"{SOAP_NS}Body")[0]
    except (ET.ParseError, TypeError, IndexError):
        f["body"] = body[:200]
        return f
    if top.tag == f"{SOAP_NS}Fault":
        for name in ("faultcode", "faultstring"):
            f[name] = top.findtext(name)
        err = top.find(f"detail/{CONTROL_NS}UPnPError")
        f["errorCode"] = err.findtext(f"{CONTROL_NS}errorCode")
        f["errorDescription"] = err.findtext(f"{CONTROL_NS}errorDescription")
    else:
        f["answer"] = top.tag
        for arg in top:
            f[arg.tag] = arg.text or ""
    return f


def scpd_fields(peer, service):
    """The registrar's description as comparable sets: each action's arguments, each variable."""
    status, _, body = peer.get(peer.services[service][1])
    if status != 200:
        raise Failure(f"{peer.label}: the registrar's description answered {status}")
    root = ET.fromstring(body)
    actions = {a.findtext(f"{SCPD_NS}name"): [(g.findtext(f"{SCPD_NS}name"), g.findtext(f"{SCPD_NS}direction"),
                                                g.findtext(f"{SCPD_NS}relatedStateVariable"))
                                               for g in a.iter(f"{SCPD_NS}argument")]
               for a in root.iter(f"{SCPD_NS}action")}
    variables = {(v.findtext(f"{SCPD_NS}name"), v.findtext(f"{SCPD_NS}dataType"), v.get("sendEvents"))
                 for v in root.iter(f"{SCPD_NS}stateVariable")}
    return actions, variables


def items(peer, container):
    """{title: (class, first res URL, its protocolInfo)} of a container's children."""
    status, _, body = peer.control(CDS, "Browse", [
        ("ObjectID", container), ("BrowseFlag", "BrowseDirectChildren"), ("Filter", "*"),
        ("StartingIndex", "0"), ("RequestedCount", "0"), ("SortCriteria", "")])
    if status != 200:
        raise Failure(f"{peer.label}: Browse of {container} answered {status}: {body[:300]}")
    didl = ET.fromstring(ET.fromstring(body).find(f"{SOAP_NS}Body")[0].findtext("Result"))
    out = {}
    for it in didl.findall("d:item", DIDL_NS):
        res = it.find("d:res", DIDL_NS)
        out[it.findtext("dc:title", namespaces=DIDL_NS)] = (
            it.findtext("upnp:class", namespaces=DIDL_NS), res.text, res.get("protocolInfo"))
    return out


def dlna_fields(value):
    """The OP, CI and FLAGS of a protocolInfo's fourth field or a contentFeatures value."""
    parts = dict(p.split("=", 1) for p in value.split(":")[-1].split(";") if "=" in p)
    return {k: parts.get(k) for k in ("DLNA.ORG_OP", "DLNA.ORG_CI", "DLNA.ORG_FLAGS")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_minidlna(binary, tmp, media):
    """minidlnad over media with its own configuration, database and log; its process and port
    once its scan finished."""
    port = free_port()
    for d in ("db", "log"):
        os.makedirs(os.path.join(tmp, d))
    conf = os.path.join(tmp, "minidlna.conf")
    with open(conf, "w") as f:
        f.write(f"media_dir={media}\ndb_dir={tmp}/db\nlog_dir={tmp}/log\nport={port}\n"
                "network_interface=lo\nfriendly_name=peer\ninotify=no\nroot_container=B\n"
                "notify_interval=900\n")
    proc = subprocess.Popen([binary, "-f", conf, "-P", os.path.join(tmp, "minidlna.pid"), "-S"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = os.path.join(tmp, "log", "minidlna.log")
    for _ in range(300):  # its scan runs after the start: 30 s at most
        text = open(log, errors="replace").read() if os.path.exists(log) else ""
        if "Scanning" in text and "finished" in text:
            return proc, port
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    stop(proc)
    raise Failure(f"minidlnad did not finish its scan within 30 s: {text[-2000:]}")


def stop(proc):
    harness.end_process(proc)


def test(serve, build_dir, tmp):
    ffmpeg = harness.need("ffmpeg", "ffmpeg")
    binary = next((p for p in ("/usr/sbin/minidlnad", "/usr/bin/minidlnad") if os.path.exists(p)), None)
    binary = binary or harness.need("minidlnad", "minidlna")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=20)
    media = os.path.join(tmp, "media")
    os.makedirs(media)
    for name, args in (("clip.mp4", ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-pix_fmt", "yuv420p"]),
                       ("tone.mp3", ["-f", "lavfi", "-i", "sine=frequency=440:duration=1"]),
                       ("pic.jpg", ["-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1"])):
        harness.run([ffmpeg, "-loglevel", "error", "-y", *args, os.path.join(media, name)])
    with open(os.path.join(media, "clip.srt"), "wb") as f:
        f.write(SRT)
    peer_proc, peer_port = start_minidlna(binary, os.path.join(tmp, "peer"), media)
    try:
        with harness.Server(serve, [f"Media={media}"], ["--upnp", "--name", "ours"]) as srv:
            compare(Peer("tovls", int(srv.base.rsplit(":", 1)[1]), "/upnp/device.xml"),
                    Peer("minidlna", peer_port, "/rootDesc.xml"))
    finally:
        stop(peer_proc)


def compare(ours, theirs):
    rows, differ = [], []

    def field(request, name, a, b, same=None):
        same = (a == b) if same is None else same
        rows.append(f"| {request} | {name} | {a} | {b} | {'yes' if same else 'NO'} |")
        if not same:
            differ.append(f"{request} {name}")

    # The registrar's description: the same actions with the same arguments, the same variables.
    a_actions, a_vars = scpd_fields(ours, MRR)
    b_actions, b_vars = scpd_fields(theirs, MRR)
    for name in sorted(set(a_actions) | set(b_actions)):
        field("registrar description", name, a_actions.get(name), b_actions.get(name))
    field("registrar description", "variables", sorted(a_vars), sorted(b_vars))

    calls = [(MRR, "IsAuthorized", [("DeviceID", "")]),
             (MRR, "IsAuthorized", [("DeviceID", "uuid:5a3b1c2d-0000-4000-8000-00000000cafe")]),
             (MRR, "IsValidated", [("DeviceID", "uuid:5a3b1c2d-0000-4000-8000-00000000cafe")]),
             (MRR, "RegisterDevice", [("RegistrationReqMsg", "AAECAwQ=")]),
             (MRR, "IsValidated", []),
             (MRR, "Frobnicate", [])]
    for service, action, args in calls:
        label = f"{action}({', '.join(f'{k}={v[:9]!r}' for k, v in args)})"
        a, b = answer_fields(*ours.control(service, action, args)), answer_fields(*theirs.control(service, action, args))
        for name in sorted(set(a) | set(b), key=str):
            if name == "RegistrationRespMsg":  # each registers as itself
                field(label, name, a.get(name), b.get(name),
                      a.get(name) == ours.udn and b.get(name) == theirs.udn)
            else:
                field(label, name, a.get(name), b.get(name))

    # Samsung's feature list: the same document but for the IDs, each of which browses.
    lists = []
    for peer in (ours, theirs):
        status, headers, body = peer.control(CDS, "X_GetFeatureList", [])
        f = answer_fields(status, headers, body)
        doc = ET.fromstring(f.get("FeatureList") or "<none/>")
        feats = [(x.get("name"), x.get("version"), [c.get("type") for c in x]) for x in doc]
        ids = [c.get("id") for x in doc for c in x]
        browsable = all(peer.control(CDS, "Browse", [("ObjectID", i), ("BrowseFlag", "BrowseMetadata"),
                                                     ("Filter", "*"), ("StartingIndex", "0"),
                                                     ("RequestedCount", "0"), ("SortCriteria", "")])[0] == 200
                        for i in ids)
        lists.append((f["status"], f["type"], f.get("answer"), doc.tag, sorted(doc.attrib.items()), feats,
                      bool(ids) and browsable))
    for i, name in enumerate(("status", "type", "answer", "document", "attributes", "features",
                              "containers browse")):
        field("X_GetFeatureList", name, lists[0][i], lists[1][i])

    # A file of each kind, found by each one's Browse, asked for as a Samsung TV asks.
    a_items, b_items = items(ours, "0/Media"), items(theirs, "0")
    for title in ("clip", "tone", "pic"):
        if title not in a_items or title not in b_items:
            field(title, "listed", title in a_items, title in b_items, False)
            continue
        (a_cls, a_url, a_pi), (b_cls, b_url, b_pi) = a_items[title], b_items[title]
        field(title, "class", a_cls, b_cls, a_cls.split(".")[:3] == b_cls.split(".")[:3])
        field(title, "res flags", dlna_fields(a_pi), dlna_fields(b_pi))
        answers = []
        for peer, url in ((ours, a_url), (theirs, b_url)):
            prefix = f"http://127.0.0.1:{peer.port}/"
            if not url.startswith(prefix):
                raise Failure(f"{peer.label}'s res {url} is not at {prefix}")
            status, headers, body = peer.get("/" + url[len(prefix):],
                                             "getCaptionInfo.sec: 1\r\ngetcontentFeatures.dlna.org: 1\r\n")
            caption = headers.get("captioninfo.sec")
            subtitle = None
            if caption is not None:
                subtitle = peer.get("/" + caption[len(prefix):])[2] if caption.startswith(prefix) else \
                    f"not at {prefix}: {caption}"
            answers.append({"status": status, "type": headers.get("content-type"),
                            "length": headers.get("content-length"),
                            "features": dlna_fields(headers.get("contentfeatures.dlna.org", "")),
                            "CaptionInfo.sec": subtitle})
        for name in answers[0]:
            field(f"GET {title} getCaptionInfo.sec", name, answers[0][name], answers[1][name])
        if title == "clip" and answers[0]["CaptionInfo.sec"] != SRT:
            differ.append("the video's CaptionInfo.sec is not its subtitle")

    print("| request | field | tovls | minidlna | same |\n|---|---|---|---|---|\n" + "\n".join(rows), flush=True)
    if differ:
        raise Failure(f"tovls and minidlna differ at: {'; '.join(differ)}")


if __name__ == "__main__":
    if os.environ.get("TOVLS_IN_NETNS") != "1":
        if not shutil.which("unshare") or not shutil.which("ip"):
            print("SKIP: unshare or ip missing: install the Debian packages util-linux and "
                  "iproute2", flush=True)
            sys.exit(harness.SKIP)
        for cmd in (["unshare", "-n"], ["unshare", "-Urn"]):
            if cmd == ["unshare", "-n"] and os.geteuid() != 0:
                continue
            if subprocess.run(cmd + ["true"], capture_output=True, timeout=20).returncode == 0:
                env = dict(os.environ, TOVLS_IN_NETNS="1")
                sys.exit(subprocess.run(cmd + [sys.executable] + sys.argv, env=env, timeout=170).returncode)
        print("SKIP: no network namespace can be made here (unshare -n and unshare -Urn both "
              "failed); minidlna listens on every address, so it runs only inside one", flush=True)
        sys.exit(harness.SKIP)
    sys.exit(harness.main(test, sys.argv))
