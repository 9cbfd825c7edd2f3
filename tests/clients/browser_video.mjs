// A video in the browser: a page in the root holds a <video> element that points at a WebM next
// to it by its relative name. Chromium must read the clip's metadata (its duration), then seek to
// the middle and finish the seek; the media stack fetches the clip in byte ranges, so the
// server's 206 answers are what it plays from.
import { main, need, withBrowserAndServer, check, execFileSync, fs, path } from './harness.mjs';

const SECONDS = 4;
const CLIP = 'test clip.webm';

const PAGE = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>player</title></head>
<body><video id="v" src="test%20clip.webm" preload="metadata" muted playsinline></video></body>
</html>
`;

async function test(serve, buildDir, tmp) {
  const ffmpeg = need('ffmpeg', 'ffmpeg');
  const root = path.join(tmp, 'clips');
  fs.mkdirSync(root);
  const clip = path.join(root, CLIP);
  // VP8 with a key frame every second. The noise keeps the clip big (about 11 MiB), far more than
  // the browser reads ahead for its metadata, so the index at the end and the middle are reached
  // by seeking with new ranges rather than read from what is already buffered.
  execFileSync(ffmpeg, ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i',
    `testsrc=duration=${SECONDS}:size=640x360:rate=25,noise=alls=60:allf=t`, '-c:v', 'libvpx',
    '-b:v', '24M', '-minrate', '24M', '-maxrate', '24M', '-deadline', 'realtime', '-cpu-used', '8',
    '-g', '25', '-auto-alt-ref', '0', clip], { timeout: 120000, stdio: ['ignore', 'ignore', 'pipe'] });
  fs.writeFileSync(path.join(root, 'player.html'), PAGE);
  const size = fs.statSync(clip).size;

  await withBrowserAndServer(serve, ['clips=' + root], async ({ page, srv }) => {
    const media = [];
    page.on('response', (r) => {
      if (r.url().endsWith('.webm')) {
        media.push(`${r.status()} ${r.request().headers().range || '(no range)'} -> ` +
                   `${r.headers()['content-range'] || '(no content-range)'}`);
      }
    });
    // A page served from the root runs sandboxed, without script, so the player the test drives
    // is the same page handed to the browser at the same address: the clip is still fetched from
    // the server by its relative name, in the page's own origin.
    const url = srv.urls.clips + 'player.html';
    let resp = await page.goto(url);
    check(resp && resp.status() === 200, `GET ${url}: ${resp && resp.status()}`);
    check(resp.headers()['content-security-policy'] === 'sandbox',
          `served page without the sandbox: ${JSON.stringify(resp.headers())}`);
    await page.route(url, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: PAGE }));
    resp = await page.goto(url);
    check(resp && resp.status() === 200, `player at ${url}: ${resp && resp.status()}`);

    // Waits in the page are bounded: each resolves on its event, an error, or 20 s.
    const meta = await page.evaluate(() => new Promise((resolve) => {
      const v = document.getElementById('v');
      const done = (how) => resolve({ how, duration: v.duration, ready: v.readyState,
                                      error: v.error && `${v.error.code} ${v.error.message}` });
      if (v.readyState >= 1) return done('already');
      v.addEventListener('loadedmetadata', () => done('loadedmetadata'), { once: true });
      v.addEventListener('error', () => done('error'), { once: true });
      setTimeout(() => done('timeout'), 20000);
    }));
    check(meta.how === 'loadedmetadata' || meta.how === 'already',
          `no metadata: ${JSON.stringify(meta)}\nmedia responses: ${media.join('; ')}`);
    check(Math.abs(meta.duration - SECONDS) < 0.1,
          `duration ${meta.duration} s, want ${SECONDS}\nmedia responses: ${media.join('; ')}`);

    const seek = await page.evaluate((to) => new Promise((resolve) => {
      const v = document.getElementById('v');
      const done = (how) => resolve({ how, at: v.currentTime, seeking: v.seeking,
                                      error: v.error && `${v.error.code} ${v.error.message}` });
      v.addEventListener('seeked', () => done('seeked'), { once: true });
      v.addEventListener('error', () => done('error'), { once: true });
      setTimeout(() => done('timeout'), 20000);
      v.currentTime = to;
    }), SECONDS / 2);
    check(seek.how === 'seeked' && Math.abs(seek.at - SECONDS / 2) < 0.05,
          `seek to ${SECONDS / 2} s: ${JSON.stringify(seek)}\nmedia responses: ${media.join('; ')}`);

    // The media stack asks for ranges even from the start; every answer must be a range of the clip.
    const ranged = media.filter((m) => m.startsWith('206 bytes=') && m.endsWith(`/${size}`));
    check(ranged.length > 0 && ranged.length === media.length,
          `media answers other than ranges of the ${size}-byte clip: ${media.join('; ') || 'none seen'}`);
    // On a fast loopback the first range may bring the whole clip before the seek, which is then
    // served from the browser's buffer; a later range is reported when there is one, not required.
    if (!ranged.some((m) => !m.startsWith('206 bytes=0-')))
      console.log(`note: the whole clip came with the first range: ${media.join('; ')}`);
    console.log(`clip of ${size} bytes: duration ${meta.duration} s, seeked to ${seek.at} s; ` +
                `media responses seen: ${media.length ? media.join('; ') : 'none reported'}`);
  });
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
