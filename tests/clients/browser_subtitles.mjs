// Subtitles in the browser: a SubRip file in Windows-1252 (with CR LF lines, markup, escapes and
// a cue whose times are malformed) and one in UTF-16 with its mark, each as the <track> of a
// <video> by its ?format=vtt address. Chromium must load both tracks as WebVTT and hold every
// cue that has good times, with its text (markup gone, escapes read back) and its times.
import { main, withBrowserAndServer, check, fs, path } from './harness.mjs';

const CP1252 = Buffer.from(
  '1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>Caf\xE9</i> & \x93tea\x94\r\n\r\n' +
  '2\r\n00:00:03,000 --> 00:00:04,000\r\n{\\an8}<font color="red">a < b --> c</font>\r\nsecond line\r\n\r\n' +
  '3\r\n00:00:05,000 -> 00:00:06,000\r\nmalformed, left out\r\n\r\n' +
  '4\r\n01:02:03.004 --> 01:02:05.000\r\n<b>bold</b> \x80 5\r\n', 'latin1');
const CP1252_CUES = [
  { start: 1, end: 2.5, text: 'Caf\u00E9 & \u201Ctea\u201D' },
  { start: 3, end: 4, text: 'a < b --> c\nsecond line' },
  { start: 3723.004, end: 3725, text: 'bold \u20AC 5' },
];
const UTF16_TEXT = '1\n00:00:00,500 --> 00:00:01,000\n\u00DCber \u65E5\u672C\n\n2\n00:00:02,000 --> 00:00:03,000\n<u>end</u>';
const UTF16 = Buffer.concat([Buffer.from([0xFF, 0xFE]), Buffer.from(UTF16_TEXT, 'utf16le')]);
const UTF16_CUES = [
  { start: 0.5, end: 1, text: '\u00DCber \u65E5\u672C' },
  { start: 2, end: 3, text: 'end' },
];

const PAGE = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>tracks</title></head>
<body><video id="v" muted playsinline>
<track id="a" kind="subtitles" srclang="fr" src="Film.srt?format=vtt" default>
<track id="b" kind="subtitles" srclang="de" src="Film.de.srt?format=vtt">
</video></body></html>
`;

async function test(serve, buildDir, tmp) {
  const root = path.join(tmp, 'subs');
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'Film.srt'), CP1252);
  fs.writeFileSync(path.join(root, 'Film.de.srt'), UTF16);

  await withBrowserAndServer(serve, ['subs=' + root], async ({ page, srv }) => {
    const seen = [];
    page.on('response', (r) => {
      if (r.url().includes('format=vtt'))
        seen.push(`${r.status()} ${r.headers()['content-type']} ${r.headers()['content-length']}`);
    });
    // The page is handed to the browser at the root's address (pages served from a root run
    // sandboxed), so the tracks are fetched from the server in the page's own origin.
    const url = srv.urls.subs + 'tracks.html';
    await page.route(url, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: PAGE }));
    const resp = await page.goto(url);
    check(resp && resp.status() === 200, `page at ${url}: ${resp && resp.status()}`);

    // Each track loads once its mode asks for cues; the wait ends on load, error, or 20 s.
    const tracks = await page.evaluate(() => Promise.all(['a', 'b'].map((id) => new Promise((resolve) => {
      const el = document.getElementById(id);
      const done = (how) => resolve({
        id, how, ready: el.readyState,
        cues: Array.from(el.track.cues || [], (c) => ({
          start: c.startTime, end: c.endTime, text: c.getCueAsHTML().textContent })),
      });
      if (el.readyState === 2) return done('already');
      el.addEventListener('load', () => done('load'), { once: true });
      el.addEventListener('error', () => done('error'), { once: true });
      el.track.mode = 'hidden';
      setTimeout(() => done('timeout'), 20000);
    }))));
    const want = { a: CP1252_CUES, b: UTF16_CUES };
    for (const t of tracks) {
      check(t.how === 'load' || t.how === 'already',
            `track ${t.id} did not load: ${JSON.stringify(t)}; answers: ${seen.join('; ')}`);
      const w = want[t.id];
      check(t.cues.length === w.length,
            `track ${t.id}: ${t.cues.length} cues, want ${w.length}: ${JSON.stringify(t.cues)}`);
      w.forEach((c, i) => {
        const g = t.cues[i];
        check(Math.abs(g.start - c.start) < 0.0005 && Math.abs(g.end - c.end) < 0.0005 && g.text === c.text,
              `track ${t.id} cue ${i}: ${JSON.stringify(g)}, want ${JSON.stringify(c)}`);
      });
    }
    check(seen.length >= 2 && seen.every((s) => s.startsWith('200 text/vtt; charset=utf-8 ')),
          `track answers: ${seen.join('; ')}`);
    console.log(`tracks loaded: ${tracks.map((t) => `${t.id} ${t.cues.length} cues`).join(', ')}; ` +
                `answers: ${seen.join('; ')}`);
  });
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
