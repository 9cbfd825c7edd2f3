// Every control a person taps on a phone, on every page the server shows a browser: the roots,
// a listing, the player and the 404, in the light and the dark scheme. Each control is at least
// 44 CSS px high (a listing's row counts as its name's target, the whole row being its link),
// its text at 4.5:1 or more against the page; the sizes are printed, the screenshots kept.
import { main, withBrowserAndServer, screenshotTo, check, fs, path } from './harness.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true,
                hasTouch: true };

function build(root) {
  const show = path.join(root, 'Show');
  fs.mkdirSync(path.join(show, 'Extras'), { recursive: true });
  for (const name of ['Episode 1.mp4', 'Episode 2.mp4', 'Episode 10.mp4', 'Theme.mp3'])
    fs.writeFileSync(path.join(show, name), Buffer.alloc(2048, 1));
  fs.writeFileSync(path.join(show, 'Episode 1.srt'), '1\n00:00:01,000 --> 00:00:02,000\nHi\n');
  fs.writeFileSync(path.join(show, 'Poster.jpg'), Buffer.alloc(512, 2));
}

// Every control shown: its kind, text and height; a listing's name link by its row's height.
const controls = (page) => page.evaluate(() => {
  const luminance = (rgb) => {
    const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const bg = luminance(getComputedStyle(document.body).backgroundColor);
  return [...document.querySelectorAll('a, button, input:not([type=hidden])')]
    .filter((e) => e.getClientRects().length && getComputedStyle(e).visibility !== 'hidden')
    .map((e) => {
      const row = e.closest('#index tbody tr');
      const own = e.getBoundingClientRect();
      const inRow = row && e.matches('td.name a:first-child');
      const fg = luminance(getComputedStyle(e).color);
      const contrast = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
      return { kind: e.tagName.toLowerCase() + (e.className ? '.' + e.className : ''),
               text: (e.textContent || e.value || e.placeholder || '').trim().slice(0, 24),
               h: Math.round((inRow ? row.getBoundingClientRect().height : own.height) * 10) / 10,
               contrast: Math.round(contrast * 10) / 10 };
    });
});

async function test(serve, buildDir, tmp) {
  const root = path.join(tmp, 'Films');
  fs.mkdirSync(root);
  build(root);
  const failures = [];
  await withBrowserAndServer(serve, ['Films=' + root], async ({ page, srv }) => {
    const pages = [
      ['roots', new URL('/', srv.urls.Films).href],
      ['listing', srv.urls.Films + 'Show/'],
      ['player', srv.urls.Films + 'Show/?view=play'],
      ['404', srv.urls.Films + 'Show/Gone.mp4'],
    ];
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, url] of pages) {
        const resp = await page.goto(url);
        const want = name === '404' ? 404 : 200;
        if (!resp || resp.status() !== want) failures.push(`${name}: ${resp && resp.status()}`);
        const seen = await controls(page);
        const small = seen.filter((c) => c.h < 44);
        const faint = seen.filter((c) => c.contrast < 4.5);
        if (!seen.length) failures.push(`${name} ${scheme}: no controls`);
        if (small.length) failures.push(`${name} ${scheme}: under 44 px ${JSON.stringify(small)}`);
        if (faint.length) failures.push(`${name} ${scheme}: under 4.5:1 ${JSON.stringify(faint)}`);
        if (scheme === 'light') {
          const byKind = {};
          for (const c of seen) (byKind[c.kind] ||= []).push(c.h);
          console.log(`${name}: ` + Object.entries(byKind).map(([k, hs]) =>
            `${k} ${Math.min(...hs)}-${Math.max(...hs)} px (${hs.length})`).join(', '));
        }
        await screenshotTo(page, buildDir, `phone-${name}-${scheme}.png`);
      }
    }
  }, [], PHONE);
  check(failures.length === 0, `controls:\n  ${failures.join('\n  ')}`);
  console.log('every control of the roots, a listing, the player and the 404 is 44 px or more ' +
              'and reads at 4.5:1, light and dark');
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
