// A folder played in the browser, on a phone's screen and a laptop's: the player page, started
// by a click (no autoplay allowed), plays its first video past a second, shows the WebVTT track
// made from the video's Windows-1252 .srt with every good cue's text and times, moves on to the
// next video at the end and by the Next button; without script the page plays its one file.
// The screenshots stay in clients-artifacts.
import { main, need, withBrowserAndServer, startBrowser, screenshotTo, check, execFileSync,
  fs, path } from './harness.mjs';

const SRT = Buffer.from(
  '1\r\n00:00:00,200 --> 00:00:01,500\r\nCaf\xE9 au lait\r\n\r\n' +
  '2\r\n00:00:01,600 --> 00:00:02,400\r\n<i>Na\xEFve</i> & <font color="red">red</font>\r\n\r\n' +
  '3\r\n00:00:02,500 -> 00:00:02,800\r\nmalformed, left out\r\n', 'latin1');
const CUES = [
  { start: 0.2, end: 1.5, text: 'Caf\u00E9 au lait' },
  { start: 1.6, end: 2.4, text: 'Na\u00EFve & red' },
];

function build(ffmpeg, show) {
  fs.mkdirSync(show, { recursive: true });
  const clip = (name, seconds) => execFileSync(ffmpeg, ['-nostdin', '-v', 'error', '-y', '-f',
    'lavfi', '-i', `testsrc=duration=${seconds}:size=320x240:rate=25`, '-c:v', 'libx264',
    '-pix_fmt', 'yuv420p', '-movflags', '+faststart', name],
  { cwd: show, timeout: 60000, stdio: ['ignore', 'ignore', 'pipe'] });
  clip('Episode 1.mp4', 3);
  clip('Episode 2.mp4', 2);
  fs.writeFileSync(path.join(show, 'Episode 1.srt'), SRT);
  fs.writeFileSync(path.join(show, 'notes.txt'), 'not played\n');
}

// The media element's state, once cond(state) holds or 20 s passed.
async function waitPlayer(page, cond, what) {
  const deadline = Date.now() + 20000;
  let st;
  while (Date.now() < deadline) {
    st = await page.evaluate(() => {
      const v = document.getElementById('player');
      return { src: v.currentSrc, time: v.currentTime, ready: v.readyState, ended: v.ended,
               paused: v.paused, title: document.getElementById('title').textContent };
    });
    if (cond(st)) return st;
    await page.waitForTimeout(100);
  }
  throw new Error(`${what}: the player stayed at ${JSON.stringify(st)}`);
}

// The cues of the player's first track once it has loaded.
const cuesOf = (page) => page.evaluate(() => new Promise((resolve) => {
  const v = document.getElementById('player');
  const t = v.textTracks[0];
  const read = () => resolve({ mode: t.mode, cues: Array.from(t.cues || [], (c) => ({
    start: c.startTime, end: c.endTime, text: c.getCueAsHTML().textContent })) });
  const el = v.querySelector('track');
  if (!t) return resolve(null);
  if (t.cues && t.cues.length) return read();
  if (el) el.addEventListener('load', read, { once: true });
  setTimeout(read, 10000);
}));

async function test(serve, buildDir, tmp) {
  const ffmpeg = need('ffmpeg', 'ffmpeg');
  const root = path.join(tmp, 'Films');
  build(ffmpeg, path.join(root, 'Show'));
  const failures = [];

  await withBrowserAndServer(serve, ['Films=' + root], async ({ page, srv }) => {
    const show = srv.urls.Films + 'Show/';
    for (const [width, height] of [[390, 844], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      // Play all leads to the player.
      await page.goto(show);
      await Promise.all([page.waitForURL(/view=play/),
        page.getByRole('link', { name: 'Play all', exact: true }).click()]);
      const items = await page.$$eval('#queue a.item', (as) => as.map((a) => a.textContent));
      if (items.join('|') !== 'Episode 1.mp4|Episode 2.mp4') failures.push(`${width}: ${items}`);
      await page.locator('#queue a.item').first().click();  // the click lets it play
      const first = await waitPlayer(page, (s) => s.time > 1 && s.ready >= 3, `${width}: the first`);
      if (!first.src.endsWith('/Episode%201.mp4')) failures.push(`${width}: first ${first.src}`);
      const track = await cuesOf(page);
      const want = JSON.stringify(CUES);
      const got = JSON.stringify(track && track.cues.map((c) => ({
        start: Math.round(c.start * 1000) / 1000, end: Math.round(c.end * 1000) / 1000, text: c.text })));
      if (!track || track.mode !== 'showing' || got !== want)
        failures.push(`${width}: the track ${JSON.stringify(track)}, want ${want}`);
      await screenshotTo(page, buildDir, `player-${width}x${height}.png`);
      // At its end the next one plays.
      const next = await waitPlayer(page, (s) => s.src.endsWith('/Episode%202.mp4') && s.time > 0.5,
        `${width}: on to the next at the end`);
      if (next.title !== 'Episode 2.mp4') failures.push(`${width}: title ${next.title}`);
      // And by the button, from the first again.
      await page.locator('#queue a.item').first().click();
      await waitPlayer(page, (s) => s.src.endsWith('/Episode%201.mp4') && s.time > 0.2, `${width}: back`);
      await page.getByRole('button', { name: 'Next' }).click();
      await waitPlayer(page, (s) => s.src.endsWith('/Episode%202.mp4') && s.time > 0.2,
        `${width}: Next`);
      // Every control of the page at least 44 px high.
      const small = await page.$$eval('#tools button, #queue a, h1 a', (es) => es
        .map((e) => ({ text: e.textContent, h: e.getBoundingClientRect().height }))
        .filter((e) => e.h < 44));
      if (small.length) failures.push(`${width}: controls under 44 px ${JSON.stringify(small)}`);
    }
  });

  // Without script: the one file, its metadata read, its subtitles a track of the element.
  const plain = await startBrowser({ javaScriptEnabled: false });
  try {
    await withBrowserAndServer(serve, ['Films=' + root], async ({ srv }) => {
      const page = await plain.context.newPage();
      const [media] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/Episode%201.mp4')),
        page.goto(srv.urls.Films + 'Show/?view=play')]);
      if (![200, 206].includes(media.status())) failures.push(`no script: the file ${media.status()}`);
      const track = await page.getAttribute('#player track', 'src');
      if (track !== './Episode%201.srt?format=vtt') failures.push(`no script: track ${track}`);
      if (await page.isVisible('#tools')) failures.push('no script: Previous and Next shown');
    });
  } finally {
    await plain.close();
  }
  check(failures.length === 0, `the player:\n  ${failures.join('\n  ')}`);
  console.log('the player played, showed the WebVTT cues, moved on at the end and by Next, at ' +
              '390 and 1280 px; without script its one file');
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
