// Every file Chromium shows itself still shows as the server sends it: video, audio and an HLS
// playlist play in the media viewer, images, a PDF (in the PDF viewer, which headless Chromium
// has too), text, a page and XML show, each opened at its address and by its link in the
// listing; files other than media are sent sandboxed and open in an origin of their own,
// media without it. The same media and
// images also load inside pages, a sandboxed one from the share and one of another origin.
// Run by hand with TOVLS_HEADFUL=1 under xvfb-run, the same checks drive a headful browser.
import { main, need, withBrowserAndServer, startPageServer, measurePng, check, execFileSync,
  fs, path } from './harness.mjs';

const SECONDS = 2;  // each clip and song; the HLS playlist holds two of them

// A one-page PDF: a line of text over a blue bar, which a rendered page shows and the viewer's
// own frame never does.
function pdf() {
  const content = 'BT /F1 36 Tf 20 90 Td (PDF SHOWN) Tj ET 0 0 1 rg 20 20 260 40 re f';
  const objs = ['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R ' +
    '/Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
  let out = '%PDF-1.4\n';
  const at = objs.map((o, i) => { const here = out.length; out += `${i + 1} 0 obj\n${o}\nendobj\n`; return here; });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n` +
         at.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('') +
         `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

// name, whether it is sent sandboxed, and what it shows: a duration in seconds, an image's
// width, the blue bar, or a text.
const ROWS = [
  { name: 'clip.mp4', sandboxed: false, media: SECONDS },
  { name: 'clip.webm', sandboxed: false, media: SECONDS },
  { name: 'song.mp3', sandboxed: false, media: SECONDS },
  { name: 'song.opus', sandboxed: false, media: SECONDS },
  { name: 'live.m3u8', sandboxed: false, media: 2 * SECONDS },
  { name: 'pic.png', sandboxed: true, width: 320 },
  { name: 'pic.jpg', sandboxed: true, width: 320 },
  { name: 'doc.pdf', sandboxed: true, pdf: true },
  { name: 'notes.txt', sandboxed: true, text: 'TEXT SHOWN' },
  { name: 'page.html', sandboxed: true, text: 'PAGE SHOWN' },
  { name: 'data.xml', sandboxed: true, text: 'XML SHOWN' },
];

// The media and images of the table inside one page, by names relative to base.
const gallery = (base) => `<!DOCTYPE html><html><head><meta charset="utf-8"><base href="${base}">
<title>gallery</title></head><body><img src="pic.png"><img src="pic.jpg">
<video src="clip.mp4" muted></video><video src="clip.webm" muted></video>
<audio src="song.mp3" preload="metadata"></audio><audio src="song.opus" preload="metadata"></audio>
</body></html>
`;

function build(ffmpeg, root) {
  const ff = (...args) => execFileSync(ffmpeg, ['-nostdin', '-v', 'error', '-y', ...args],
    { cwd: root, timeout: 60000, stdio: ['ignore', 'ignore', 'pipe'] });
  const video = ['-f', 'lavfi', '-i', `testsrc=duration=${SECONDS}:size=320x240:rate=25`];
  const tone = ['-f', 'lavfi', '-i', `sine=frequency=440:duration=${SECONDS}`];
  ff(...video, '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', 'clip.mp4');
  ff(...video, '-c:v', 'libvpx', '-b:v', '1M', 'clip.webm');
  ff(...tone, '-c:a', 'libmp3lame', 'song.mp3');
  ff(...tone, '-c:a', 'libopus', 'song.opus');
  ff('-f', 'lavfi', '-i', `testsrc=duration=${2 * SECONDS}:size=320x240:rate=25`, '-c:v', 'libx264',
     '-pix_fmt', 'yuv420p', '-f', 'hls', '-hls_time', `${SECONDS}`, '-hls_list_size', '0', 'live.m3u8');
  ff('-f', 'lavfi', '-i', 'testsrc=size=320x240', '-frames:v', '1', 'pic.png');
  ff('-f', 'lavfi', '-i', 'testsrc=size=320x240', '-frames:v', '1', 'pic.jpg');
  const file = (name, body) => fs.writeFileSync(path.join(root, name), body);
  file('doc.pdf', pdf());
  file('notes.txt', 'TEXT SHOWN\n');
  file('page.html', '<!DOCTYPE html><title>page</title><h1>PAGE SHOWN</h1>');
  file('data.xml', '<?xml version="1.0"?>\n<library><book>XML SHOWN</book></library>\n');
}

// What the page's media elements have read (each waited for until its metadata, an error or
// 20 s) and its images' widths.
const readMedia = (page) => page.evaluate(() => Promise.all([...document.querySelectorAll('video,audio,img')]
  .map((e) => new Promise((resolve) => {
    const done = () => resolve(e.tagName === 'IMG' ? { src: e.src, width: e.naturalWidth }
      : { src: e.src, duration: e.duration, ready: e.readyState, network: e.networkState });
    if (e.tagName === 'IMG') return e.complete ? done() : (e.onload = e.onerror = done);
    if (e.readyState >= 1 || e.networkState === 3) return done();
    e.addEventListener('loadedmetadata', done, { once: true });
    e.addEventListener('error', done, { once: true });
    setTimeout(done, 20000);
  }))));

// A problem with what page shows for row, or null.
async function shown(page, row, context) {
  if (row.media) {
    const [m] = await readMedia(page);
    // A clip without metadata has a duration of NaN, which no comparison passes.
    if (!m || !(Math.abs(m.duration - row.media) <= 0.1)) return `media ${JSON.stringify(m)}`;
  } else if (row.width) {
    const [m] = await readMedia(page);
    if (!m || m.width !== row.width) return `image ${JSON.stringify(m)}`;
  } else if (row.text) {
    const text = await page.evaluate(() => document.documentElement.textContent);
    if (!text.includes(row.text)) return `text ${JSON.stringify(text.slice(0, 200))}`;
  } else {
    // The viewer draws the page when it is ready: photographed until the bar shows, 20 s at most.
    let m;
    for (let i = 0; i < 40; i++) {
      m = await measurePng(context, await page.screenshot());
      if (m.blue > 5000) return null;
      await page.waitForTimeout(500);
    }
    return `no page drawn: ${JSON.stringify(m)}`;
  }
  return null;
}

async function test(serve, buildDir, tmp) {
  const ffmpeg = need('ffmpeg', 'ffmpeg');
  const root = path.join(tmp, 'Shelf');
  fs.mkdirSync(root);
  build(ffmpeg, root);
  const headful = process.env.TOVLS_HEADFUL === '1' ? { headless: false } : {};

  await withBrowserAndServer(serve, ['Shelf=' + root], async ({ page, srv, browser }) => {
    const top = srv.urls.Shelf;
    const failures = [];
    const notes = new Set();
    for (const row of ROWS) {
      const url = top + row.name;
      const head = await fetch(url, { method: 'HEAD' });
      const policy = head.headers.get('content-security-policy');
      if ((policy === 'sandbox') !== row.sandboxed) failures.push(`${row.name}: policy ${policy}`);
      for (const how of ['address', 'listing']) {
        let resp;
        if (how === 'address') {
          resp = await page.goto(url);
        } else {
          await page.goto(top);
          [resp] = await Promise.all([page.waitForResponse((r) => r.url() === url),
            page.getByRole('link', { name: row.name, exact: true }).click()]);
          await page.waitForLoadState();
        }
        if (!resp || resp.status() !== 200) failures.push(`${row.name} by ${how}: ${resp && resp.status()}`);
        // What the browser made of the policy: a sandboxed document's origin is opaque. The PDF
        // viewer shows the file in a document of the server's origin, the policy sent or not.
        const origin = await page.evaluate(() => self.origin);
        if (row.pdf) notes.add(`the PDF viewer's document has the origin ${origin}`);
        else if ((origin === 'null') !== row.sandboxed) failures.push(`${row.name} by ${how}: origin ${origin}`);
        const wrong = await shown(page, row, browser.context);
        if (wrong) failures.push(`${row.name} by ${how}: ${wrong}`);
      }
    }

    // Inside pages: the share's own (sandboxed, an origin of its own) and another origin's.
    fs.writeFileSync(path.join(root, 'gallery.html'), gallery(top));
    const other = await startPageServer({ '/gallery.html': gallery(top) });
    try {
      for (const url of [top + 'gallery.html', other.origin + '/gallery.html']) {
        await page.goto(url);
        const seen = await readMedia(page);
        const bad = seen.filter((m) => (m.width !== undefined ? m.width !== 320
                                                              : !(Math.abs(m.duration - SECONDS) <= 0.1)));
        if (seen.length !== 6 || bad.length) failures.push(`in ${url}: ${JSON.stringify(seen)}`);
      }
    } finally {
      await other.close();
    }
    for (const n of notes) console.log(`note: ${n}`);
    check(failures.length === 0, `not shown as sent:\n  ${failures.join('\n  ')}`);
    console.log(`${ROWS.length} types shown at their address and from the listing, ` +
                `media and images inside both pages${headful.headless === false ? ' (headful)' : ''}`);
  }, [], headful);
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
