// A UPnP control point (npm's upnp-device-client) against tovls-serve --upnp: it reads the
// description at http://127.0.0.1:PORT/upnp/device.xml, walks the whole tree through Browse in
// pages of 7 and in one page each, and finds every folder and media file of the shares, other
// files left out, with names in Japanese and with '&', '<', quotes and spaces exact; every
// item's URL downloads byte-exact and as a range, a subtitle beside a video comes with it, and
// an object that does not exist or leaves a share is fault 701.
import http from 'node:http';
import { main, startServer, check, checkBytes, Failure, SKIP, fs, path } from './harness.mjs';
import { loadClient, description, browse, walk, call } from './upnp_walk.mjs';

const NAME = '\u30ea\u30d3\u30f3\u30b0 & <TV> "2"';
const pattern = (n, seed) => {
  const b = Buffer.alloc(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; b[i] = x & 0xff; }
  return b;
};

// The shares: a folder of films and music, and a file root (its item titled by its file).
function fixture(tmp) {
  const files = {};  // path inside the share -> bytes, media files only
  const media = path.join(tmp, 'Media');
  const put = (rel, n, isMedia = true) => {
    const p = path.join(media, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    const b = pattern(n, Object.keys(files).length + 7);
    fs.writeFileSync(p, b);
    if (isMedia) files[rel] = b;
  };
  put('\u6620\u753b & <\u591c> "\u5f15\u7528" \'x\'.mp4', 300000);
  put('a b.mkv', 70000);
  fs.writeFileSync(path.join(media, 'a b.srt'), '1\n00:00:01,000 --> 00:00:02,000\nhi\n');
  put('notes.txt', 100, false);
  for (let i = 1; i <= 17; i++) put(`Many/Track ${String(i).padStart(2, '0')}.mp3`, 1000 + i);
  put('Many/cover.txt', 10, false);
  put('\u30b5\u30d6 \u30d5\u30a9\u30eb\u30c0/photo <1>.jpg', 5000);
  fs.mkdirSync(path.join(media, 'Empty'));
  const song = path.join(tmp, 'song.flac');
  fs.writeFileSync(song, pattern(12345, 99));
  return { media, song, files };
}

function fetchBytes(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { headers }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.setTimeout(10000, () => req.destroy(new Failure(`${url}: no answer within 10 s`)));
    req.on('error', reject);
  });
}

const CLASSES = { '.mp4': 'object.item.videoItem', '.mkv': 'object.item.videoItem',
                  '.mp3': 'object.item.audioItem.musicTrack', '.flac': 'object.item.audioItem.musicTrack',
                  '.jpg': 'object.item.imageItem.photo' };

async function test(serve, buildDir, tmp) {
  const Client = loadClient();
  if (!Client) {
    const msg = 'upnp-device-client missing: run scripts/clients-deps.sh (npm ci in tests/clients)';
    if (process.env.CI === 'true') throw new Failure(msg);
    console.log(`SKIP: ${msg}`);
    process.exit(SKIP);
  }
  const fx = fixture(tmp);
  const srv = await startServer(serve, [`Media=${fx.media}`, `Song=${fx.song}`],
                                ['--upnp', '--name', NAME]);
  try {
    const origin = new URL(srv.urls.Media).origin;
    const client = new Client(`${origin}/upnp/device.xml`);
    const d = await description(client);
    check(d.friendlyName === NAME, `friendlyName ${JSON.stringify(d.friendlyName)}`);
    check(d.deviceType === 'urn:schemas-upnp-org:device:MediaServer:1', `deviceType ${d.deviceType}`);
    for (const icon of d.icons) {
      const r = await fetchBytes(icon.url);
      check(r.status === 200 && r.headers['content-type'] === 'image/png' &&
            r.body.subarray(1, 4).toString() === 'PNG', `icon ${icon.url}: ${r.status}`);
    }

    // What the tree must hold: the two shares, every folder, every media file, an item titled
    // by its name without the extension (these files hold no tags).
    const stem = (rel) => rel.replace(/\.[^./]*$/, '');
    const want = new Map();
    want.set('Media', { container: true });
    want.set('song', { container: false, size: 12345, cls: CLASSES['.flac'],
                       bytes: fs.readFileSync(fx.song) });
    const folders = new Set(['Empty']);
    for (const [rel, bytes] of Object.entries(fx.files)) {
      const parts = rel.split('/');
      for (let i = 1; i < parts.length; i++) folders.add(parts.slice(0, i).join('/'));
      want.set(`Media/${stem(rel)}`, { container: false, size: bytes.length,
                                 cls: CLASSES[path.extname(rel)], bytes });
    }
    for (const f of folders) want.set(`Media/${f}`, { container: true });

    const byPage = await walk(client, '0', 7);
    const whole = await walk(client, '0', 0);
    check(JSON.stringify(byPage) === JSON.stringify(whole),
          'the walk in pages of 7 differs from the walk in whole pages');
    const got = new Map(byPage.map((o) => [o.path, o]));
    for (const k of want.keys()) check(got.has(k), `missing from the tree: ${k}`);
    for (const k of got.keys()) check(want.has(k), `in the tree but not a share's folder or media file: ${k}`);
    const many = byPage.filter((o) => o.path.startsWith('Media/Many/')).map((o) => o.title);
    check(many.length === 17 && many.every((t, i) => t === `Track ${String(i + 1).padStart(2, '0')}`),
          `Many in pages of 7: ${many.join(', ')}`);

    let items = 0;
    for (const [p, o] of got) {
      const w = want.get(p);
      check(o.container === w.container, `${p}: container ${o.container}`);
      if (o.container) {
        check(o.cls === 'object.container.storageFolder', `${p}: class ${o.cls}`);
        continue;
      }
      items++;
      check(o.cls === w.cls, `${p}: class ${o.cls}, want ${w.cls}`);
      check(o.size === w.size, `${p}: size ${o.size}, want ${w.size}`);
      check(o.url.startsWith(`${origin}/`), `${p}: url ${o.url} not at ${origin}`);
      check(/^http-get:\*:[a-z]+\/[-+.a-z0-9]+:DLNA\.ORG_OP=01;/.test(o.protocol), `${p}: ${o.protocol}`);
      const whole = await fetchBytes(o.url);
      check(whole.status === 200, `${p}: GET ${o.url} answered ${whole.status}`);
      checkBytes(`${p} whole`, whole.body, w.bytes);
      const part = await fetchBytes(o.url, { Range: 'bytes=100-1099' });
      check(part.status === 206, `${p}: range answered ${part.status}`);
      checkBytes(`${p} range`, part.body, w.bytes.subarray(100, 1100));
      const meta = await browse(client, o.id, 'BrowseMetadata');
      check(meta.total === 1 && meta.returned === 1 && meta.objects[0].title === o.title &&
            meta.objects[0].size === o.size, `${p}: metadata ${JSON.stringify(meta.objects)}`);
    }
    const video = got.get('Media/a b');
    check(video.subs.length === 1, `a b.mkv: subtitles ${JSON.stringify(video.subs)}`);
    const sub = await fetchBytes(video.subs[0]);
    checkBytes('a b.srt', sub.body, fs.readFileSync(path.join(fx.media, 'a b.srt')));

    for (const id of ['0/Nope', '0/Media/..%2F..%2Fetc', '0/Media/%2e%2e/song.flac', '0/Media/notes.txt']) {
      let code = null;
      try { await browse(client, id, 'BrowseMetadata'); } catch (e) { code = e.errorCode; }
      check(code === '701', `${id}: fault ${code}, want 701`);
    }
    const upd = await call(client, 'ContentDirectory', 'GetSystemUpdateID', {});
    check(/^[0-9]+$/.test(upd.Id), `GetSystemUpdateID ${upd.Id}`);
    console.log(`${got.size} objects, ${items} items walked in pages of 7; each downloaded whole and as a range`);
  } finally {
    const ended = await srv.stop();
    if (ended.stderr) console.log(`tovls-serve stderr: ${ended.stderr}`);
  }
}

main(test);
