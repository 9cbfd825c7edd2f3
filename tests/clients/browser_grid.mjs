// The grid of a folder of photos shows each photo's EXIF thumbnail at its own size, its room
// set before it loads, on a phone's screen and a laptop's; a music folder's list shows each
// song's duration, artist and title. The screenshots stay in clients-artifacts.
import { main, need, withBrowserAndServer, screenshotTo, measurePng, check, execFileSync,
  fs, path } from './harness.mjs';

const PHOTOS = ['beach', 'garden', 'harbour', 'market', 'snow', 'tower'];
const SONGS = [  // name, seconds, title, artist
  ['01 Morning.mp3', 5, 'Morning', 'The Quartet'],
  ['02 Long Walk.mp3', 65, 'Long Walk', 'The Quartet'],
];
const THUMB = { width: 160, height: 120 };

const be16 = (v) => Buffer.from([(v >> 8) & 255, v & 255]);
const be32 = (v) => Buffer.from([(v >>> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255]);

// The photo with an EXIF block holding thumb as its thumbnail, as a camera writes it.
function withExifThumbnail(photo, thumb) {
  const ifd1 = 8 + 2 + 12 + 4;
  const at = ifd1 + 2 + 2 * 12 + 4;  // the thumbnail right after the second directory
  const tiff = Buffer.concat([Buffer.from('MM'), be16(42), be32(8),
    be16(1), be16(0x0112), be16(3), be32(1), be16(1), be16(0), be32(ifd1),
    be16(2), be16(0x0201), be16(4), be32(1), be32(at),
    be16(0x0202), be16(4), be32(1), be32(thumb.length), be32(0), thumb]);
  const app1 = Buffer.concat([Buffer.from('Exif\0\0', 'binary'), tiff]);
  return Buffer.concat([photo.subarray(0, 2), Buffer.from([0xff, 0xe1]), be16(app1.length + 2),
    app1, photo.subarray(2)]);
}

function build(ffmpeg, root) {
  const photos = path.join(root, 'Photos'), music = path.join(root, 'Music');
  fs.mkdirSync(photos);
  fs.mkdirSync(music);
  const ff = (cwd, ...args) => execFileSync(ffmpeg, ['-nostdin', '-v', 'error', '-y', ...args],
    { cwd, timeout: 60000, stdio: ['ignore', 'ignore', 'pipe'] });
  PHOTOS.forEach((name, i) => {
    // Noise keeps the photo large, as a camera's is: too large to stand for its own picture.
    const src = `testsrc2=size=1280x960:rate=1,noise=alls=60:allf=t,hue=h=${i * 60}`;
    ff(photos, '-f', 'lavfi', '-i', src, '-frames:v', '1', '-q:v', '2', 'big.jpg');
    ff(photos, '-f', 'lavfi', '-i', src, '-frames:v', '1', '-vf',
       `scale=${THUMB.width}:${THUMB.height}`, 'small.jpg');
    fs.writeFileSync(path.join(photos, `${name}.jpg`),
      withExifThumbnail(fs.readFileSync(path.join(photos, 'big.jpg')),
                        fs.readFileSync(path.join(photos, 'small.jpg'))));
  });
  fs.rmSync(path.join(photos, 'big.jpg'));
  fs.rmSync(path.join(photos, 'small.jpg'));
  for (const [name, seconds, title, artist] of SONGS)
    ff(music, '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-c:a', 'libmp3lame',
       '-b:a', '64k', '-metadata', `title=${title}`, '-metadata', `artist=${artist}`, name);
}

// Asks for the folder's JSON page until every entry's facts are known (the reader reads them
// off the loops once a listing wished for them): 20 s at most.
async function factsKnown(url, count) {
  for (let i = 0; i < 80; i++) {
    const items = (await (await fetch(url + '?format=json')).json()).items;
    if (items.filter((e) => e.media).length === count) return true;
    await new Promise((r) => setTimeout(r, 250));
  }
  return false;
}

// Every picture of the page once loaded (or failed): its own and its shown size, its attributes.
const pictures = (page) => page.evaluate(() => Promise.all([...document.querySelectorAll('img.pic')]
  .map((e) => new Promise((resolve) => {
    const done = () => {
      const box = e.getBoundingClientRect();
      resolve({ src: e.getAttribute('src'), natural: [e.naturalWidth, e.naturalHeight],
                shown: [Math.round(box.width), Math.round(box.height)],
                attrs: [e.getAttribute('width'), e.getAttribute('height')] });
    };
    e.loading = 'eager';  // the check looks at all of them, in view or not
    if (e.complete && e.naturalWidth) done(); else { e.onload = e.onerror = done; }
  }))));

async function test(serve, buildDir, tmp) {
  const ffmpeg = need('ffmpeg', 'ffmpeg');
  const root = path.join(tmp, 'Home');
  fs.mkdirSync(root);
  build(ffmpeg, root);
  for (const name of PHOTOS) {
    const size = fs.statSync(path.join(root, 'Photos', `${name}.jpg`)).size;
    check(size > 262144, `${name}.jpg is ${size} bytes: too small to stand for a camera's`);
  }

  await withBrowserAndServer(serve, ['Home=' + root], async ({ page, srv }) => {
    const photos = srv.urls.Home + 'Photos/';
    const music = new URL('../Music/', photos).href;
    check(await factsKnown(photos, PHOTOS.length), 'the photos\' facts never became known');
    check(await factsKnown(music, SONGS.length), 'the songs\' facts never became known');
    const failures = [];

    // The list offers the grid.
    await page.goto(photos);
    await page.getByRole('link', { name: 'Grid', exact: true }).click();
    await page.waitForLoadState();
    if (!page.url().includes('view=grid')) failures.push(`the Grid link led to ${page.url()}`);

    for (const [width, height] of [[390, 844], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      await page.goto(photos + '?view=grid');
      const seen = await pictures(page);
      if (seen.length !== PHOTOS.length) failures.push(`${width}: ${seen.length} pictures`);
      for (const p of seen) {
        const want = [THUMB.width, THUMB.height];
        if (p.natural.join() !== want.join() || p.shown.join() !== want.join() ||
            p.attrs.join() !== want.join() || !p.src.endsWith('?thumb'))
          failures.push(`${width}: ${JSON.stringify(p)}`);
      }
      // The tiles sit side by side: two or more in a row on the phone, more on the laptop.
      const tops = await page.evaluate(() => [...document.querySelectorAll('#index tbody tr')]
        .map((tr) => Math.round(tr.getBoundingClientRect().top)));
      const inFirstRow = tops.filter((t) => t === tops[0]).length;
      if (inFirstRow < (width < 600 ? 2 : 4)) failures.push(`${width}: ${inFirstRow} tiles a row`);
      const { png } = await screenshotTo(page, buildDir, `grid-photos-${width}x${height}.png`);
      const m = await measurePng(page.context(), png);
      if (m.colours < 1000) failures.push(`${width}: the screenshot holds ${m.colours} colours`);
    }

    // The music folder: durations, artists and titles after the names, on the phone.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(music);
    const facts = await page.evaluate(() => [...document.querySelectorAll('.facts')]
      .map((e) => e.textContent));
    const want = SONGS.map(([, s, title, artist]) =>
      `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')} \u00b7 ${artist} \u2013 ${title}`);
    if (facts.join('|') !== want.join('|')) failures.push(`music facts ${JSON.stringify(facts)}`);
    await screenshotTo(page, buildDir, 'list-music-390x844.png');
    check(failures.length === 0, `grid and facts:\n  ${failures.join('\n  ')}`);
    console.log(`${PHOTOS.length} EXIF thumbnails in the grid at 390 and 1280 px, ` +
                `${SONGS.length} songs with their facts`);
  });
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
