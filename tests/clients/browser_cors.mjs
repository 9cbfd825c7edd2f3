// A web player served from another origin: a page on a loopback port of the test's own reads
// tovls-serve's JSON listing and byte ranges of a clip with fetch. With --cors naming the
// page's origin the browser lets the script read them, the key going as a bearer header (so the
// browser asks first with a preflight) and as the key parameter beside a suffix Range (asked
// first too); without --cors the same fetch fails in the page although the server answers it.
import { main, withBrowserAndServer, startServer, startPageServer, check, checkBytes, fs, path }
  from './harness.mjs';

const CLIP_BYTES = Buffer.alloc(200000);
for (let i = 0, x = 7; i < CLIP_BYTES.length; i++) {
  x = (x * 1103515245 + 12345) >>> 0;
  CLIP_BYTES[i] = x >>> 24;
}

// The player: reads where tovls is (base) and the key from its own address, fetches, and leaves
// what it saw in window.seen; a fetch the browser refuses leaves its error there.
const PLAYER = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>player</title></head><body>
<script>
async function look(url, headers) {
  const r = await fetch(url, { headers });
  const h = (n) => r.headers.get(n);
  const bytes = new Uint8Array(await r.arrayBuffer());
  return { status: r.status, contentRange: h('Content-Range'), length: h('Content-Length'),
           acceptRanges: h('Accept-Ranges'), etag: h('ETag'), body: Array.from(bytes) };
}
window.seen = (async () => {
  const q = new URLSearchParams(location.search);
  const base = q.get('base'), key = q.get('key');
  const auth = key ? { Authorization: 'Bearer ' + key } : {};
  try {
    const list = await look(base + '?format=json', auth);
    list.body = JSON.parse(new TextDecoder().decode(new Uint8Array(list.body)));
    if (!key) return { list };
    const range = await look(base + 'clip.bin', { ...auth, Range: 'bytes=1000-1999' });
    const tail = await look(base + 'clip.bin?key=' + encodeURIComponent(key),
                            { Range: 'bytes=-100' });
    return { list, range, tail };
  } catch (e) {
    return { error: String(e) };
  }
})();
</script></body></html>
`;

async function openPlayer(page, origin, base, key) {
  const q = new URLSearchParams({ base });
  if (key) q.set('key', key);
  const resp = await page.goto(`${origin}/player.html?${q}`);
  check(resp && resp.status() === 200, `player page: ${resp && resp.status()}`);
  return page.evaluate(() => window.seen);
}

function checkRange(what, got, first, last) {
  check(got.status === 206, `${what}: status ${got.status}, want 206`);
  check(got.contentRange === `bytes ${first}-${last}/${CLIP_BYTES.length}`,
        `${what}: Content-Range ${got.contentRange} not readable or wrong`);
  check(got.length === String(last - first + 1) && got.acceptRanges === 'bytes' &&
        /^"[0-9a-f]+-[0-9a-f]+-[0-9a-f]+"$/.test(got.etag || ''),
        `${what}: exposed headers ${JSON.stringify({ ...got, body: undefined })}`);
  checkBytes(what, Buffer.from(got.body), CLIP_BYTES.subarray(first, last + 1));
}

async function test(serve, buildDir, tmp) {
  const root = path.join(tmp, 'Clips');
  fs.mkdirSync(path.join(root, 'Season 1'), { recursive: true });
  fs.writeFileSync(path.join(root, 'clip.bin'), CLIP_BYTES);
  const key = `k3y/with space&more-${process.pid}`;
  const keyFile = path.join(tmp, 'key');
  fs.writeFileSync(keyFile, key + '\n');
  const pages = await startPageServer({ '/player.html': PLAYER });
  try {
    await withBrowserAndServer(serve, ['Clips=' + root], async ({ page, srv, browser }) => {
      const base = srv.urls.Clips;
      const seen = await openPlayer(page, pages.origin, base, key);
      check(!seen.error, `the player's fetch failed with --cors ${pages.origin}: ${seen.error}`);
      check(seen.list.status === 200, `listing: status ${seen.list.status}`);
      const items = seen.list.body.items.map((i) => `${i.kind} ${i.name} ${i.size ?? ''}`);
      const want = ['dir Season 1 ', `file clip.bin ${CLIP_BYTES.length}`];
      check(JSON.stringify(items) === JSON.stringify(want), `listing items ${JSON.stringify(items)}`);
      checkRange('Range bytes=1000-1999 with the bearer key', seen.range, 1000, 1999);
      checkRange('Range bytes=-100 with the key parameter', seen.tail, CLIP_BYTES.length - 100,
                 CLIP_BYTES.length - 1);

      // The same page against a server without --cors: the server answers, the page reads nothing.
      const plain = await startServer(serve, ['Clips=' + root]);
      try {
        const direct = await fetch(plain.urls.Clips + '?format=json');
        check(direct.status === 200, `listing fetched outside a page: ${direct.status}`);
        const page2 = await browser.context.newPage();
        const refused = await openPlayer(page2, pages.origin, plain.urls.Clips, null);
        check(refused.error && /TypeError/.test(refused.error),
              `without --cors the page read the listing: ${JSON.stringify(refused).slice(0, 300)}`);
        await page2.close();
      } finally {
        await plain.stop();
      }
      console.log(`listing and two ranges read from ${pages.origin}; refused without --cors`);
    }, ['--cors', pages.origin, '--key-file', keyFile]);
  } finally {
    await pages.close();
  }
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
