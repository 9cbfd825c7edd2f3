#!/usr/bin/env python3
"""curl over roots named in Japanese, Russian (a name the demo host made from its folder) and with
an emoji: the page at / links to each by its percent-encoded name and shows the name itself;
every link of every listing, followed as curl is handed it, answers, each file byte for byte;
/api/folders and the JSON pages name what is on disk exactly; and curl handed the raw UTF-8
address (which it sends in lower-case hex) reaches the same root."""
import html
import json
import os
import re
import sys
import urllib.parse

import harness
from harness import Failure

LINK = re.compile(r'<a href="([^"]*)">([^<]*)</a>')


def test(serve, build_dir, tmp):
    curl = harness.need("curl", "curl")
    args, trees = harness.named_roots(tmp)
    base = [curl, "--silent", "--show-error", "--fail", "--max-time", "20", "--connect-timeout", "5"]

    def get(url):
        return harness.run(base + [url]).stdout

    with harness.Server(serve, args) as srv:
        names = list(trees)
        if sorted(srv.urls) != sorted(names):
            raise Failure(f"tovls-serve announced {sorted(srv.urls)}, want {sorted(names)}")
        top = get(srv.base + "/").decode()
        want = [("/" + urllib.parse.quote(n, safe="") + "/", n + "/") for n in names]
        got = [(h, html.unescape(t)) for h, t in LINK.findall(top)]
        if got != want:
            raise Failure(f"the links of /: {got}, want {want}\n{top}")
        folders = json.loads(get(srv.base + "/api/folders"))
        if list(folders) != names:
            raise Failure(f"/api/folders names {list(folders)}, want {names}")

        fetched = 0
        for (href, _), name in zip(got, names):
            files = trees[name]
            # Every link of every listing below the root, from its top; each folder once.
            todo, seen = [srv.base + href], set()
            while todo and len(seen) < 20:
                url = todo.pop()
                if url in seen:
                    continue
                seen.add(url)
                page = get(url).decode()
                rel = urllib.parse.unquote(url[len(srv.base + href):]).rstrip("/")
                title = f"<title>Index of /{html.escape(name, quote=True)}{'/' + rel if rel else ''}</title>"
                if title not in page:
                    raise Failure(f"{url}: no {title}\n{page[:1500]}")
                for link, text in LINK.findall(page):
                    target = urllib.parse.urljoin(url, link)
                    if link.startswith("/"):
                        # The heading's path: the roots and the folders above, each answering.
                        get(target)
                        continue
                    if link == "../":
                        get(target)  # the parent answers
                    elif link.endswith("/"):
                        todo.append(target)
                    else:
                        path = urllib.parse.unquote(target[len(srv.base + href):])
                        if path not in files:
                            raise Failure(f"{url} links {link} ({path}), which is not on disk")
                        harness.check_bytes(f"{target}", get(target), files[path])
                        fetched += 1
            listed = json.loads(get(srv.base + href + "?format=json"))
            on_disk = sorted({p.split("/")[0] for p in files})
            if sorted(e["name"] for e in listed["items"]) != on_disk:
                raise Failure(f"{href}?format=json names {listed}, want {on_disk}")
        if fetched != sum(len(f) for f in trees.values()):
            raise Failure(f"{fetched} files reached through the links, want every one")

        kana = harness.KANA
        text = next(p for p in trees[kana] if p.endswith(".txt") and "/" not in p)
        raw = f"{srv.base}/{kana}/{text}"
        harness.check_bytes(f"the raw address {raw}", get(raw), trees[kana][text])
        print(f"curl: / links {len(names)} roots; {fetched} files through the listings' links; "
              f"{raw} by its raw bytes")


if __name__ == "__main__":
    sys.exit(harness.main(test, sys.argv))
