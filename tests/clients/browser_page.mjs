// The folder page as a person uses it, in Chromium: on phones of 390x844 and 320x640 with
// 255-byte names (one Latin, one Japanese) the page never scrolls sideways, every row is at least
// 44 CSS px high and a tap anywhere on it hits the row's link; text and links read at a contrast
// of 4.5:1 or more against the page in the light and the dark scheme (screenshots of each kept).
// On a desktop the column heads sort by clicks, the search form filters, the natural-order link
// puts track 2 before track 10, and Play all offers the playlist in that order with the filter
// carried. A UTF-8 text file with Japanese in it shows as written.
import { main, withBrowserAndServer, check, measurePng, screenshotTo, fs, path } from './harness.mjs';

const LYRICS = '\u6625\u306f\u3042\u3051\u307c\u306e\n';  // "haru wa akebono"
const LONG_LATIN = 'x'.repeat(251) + '.mp4';                // 255 bytes
const LONG_JAPANESE = '\u97f3'.repeat(83) + '10.mp3';       // 83 x 3 + 6 = 255 bytes
const PHONES = [{ width: 390, height: 844 }, { width: 320, height: 640 }];

function build(root) {
  const dir = path.join(root, 'Album');
  fs.mkdirSync(path.join(dir, 'Disc 10'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'Disc 2'));
  const file = (name, size, mtime) => {
    const p = path.join(dir, name);
    fs.writeFileSync(p, Buffer.alloc(size, 1));
    fs.utimesSync(p, mtime, mtime);
  };
  file('Track 1.mp3', 3000, 1700000300);
  file('Track 2.mp3', 1000, 1700000100);
  file('Track 10.mp3', 2000, 1700000400);
  file('Track 11.mp3', 5000, 1700000200);
  file(LONG_LATIN, 31457280, 1700000000);
  file(LONG_JAPANESE, 10, 1700000000);
  fs.writeFileSync(path.join(dir, '\u6b4c\u8a5e.txt'), LYRICS);  // "kashi" (lyrics)
  return dir;
}

// WCAG 2 contrast of two CSS colours as Chromium computes them ("rgb(r, g, b)").
function contrast(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// Each text-bearing element's colour and the page's background, and each row's box with the
// element a tap at its right end, halfway down, would hit.
async function measure(page) {
  return page.evaluate(() => {
    const bg = getComputedStyle(document.body).backgroundColor;
    const colours = [...document.querySelectorAll('h1, a, td.length, td.modified, th, label')]
      .filter((e) => e.textContent.trim())
      .map((e) => ({ what: `${e.tagName.toLowerCase()}.${e.className || ''} ${e.textContent.trim().slice(0, 20)}`,
                     colour: getComputedStyle(e).color }));
    const rows = [...document.querySelectorAll('#index tbody tr')].map((tr) => {
      tr.scrollIntoView({ block: 'center' });  // a point off the screen hits nothing
      const r = tr.getBoundingClientRect();
      const hit = document.elementFromPoint(r.right - 4, r.top + r.height / 2);
      const link = tr.querySelector('td.name a');
      return { text: link.textContent.slice(0, 24), height: r.height,
               hitsLink: !!hit && hit.closest('a') === link };
    });
    const doc = document.documentElement;
    window.scrollTo(0, 0);
    return { bg, colours, rows, scrollWidth: doc.scrollWidth, clientWidth: doc.clientWidth,
             bodyScrollWidth: document.body.scrollWidth };
  });
}

async function phones(serve, buildDir, root) {
  for (const vp of PHONES) {
    const options = { viewport: vp, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
    await withBrowserAndServer(serve, ['Music=' + root], async ({ page, srv, browser }) => {
      const url = srv.urls.Music + 'Album/';
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        const resp = await page.goto(url);
        check(resp.status() === 200, `GET ${url}: ${resp.status()}`);
        const m = await measure(page);
        const what = `${vp.width}x${vp.height} ${scheme}`;
        check(m.scrollWidth === m.clientWidth && m.bodyScrollWidth <= m.clientWidth,
              `${what}: the page scrolls sideways: scrollWidth ${m.scrollWidth} ` +
              `(body ${m.bodyScrollWidth}), clientWidth ${m.clientWidth}`);
        check(m.rows.length === 10, `${what}: ${m.rows.length} rows`);
        for (const r of m.rows) {
          check(r.height >= 44, `${what}: row ${JSON.stringify(r.text)} is ${r.height} px high`);
          check(r.hitsLink, `${what}: a tap at the end of row ${JSON.stringify(r.text)} misses its link`);
        }
        let least = Infinity;
        for (const c of m.colours) {
          const k = contrast(c.colour, m.bg);
          least = Math.min(least, k);
          check(k >= 4.5, `${what}: ${c.what} in ${c.colour} on ${m.bg}: contrast ${k.toFixed(2)}`);
        }
        const { shot, png } = await screenshotTo(page, buildDir, `page-${vp.width}x${vp.height}-${scheme}.png`);
        const p = await measurePng(browser.context, png);
        check(p.width === vp.width * 2 && p.colours >= 16 && p.ink > 2000,
              `screenshot ${shot} looks blank: ${JSON.stringify(p)}`);
        console.log(`${what}: width ${m.clientWidth} = scrollWidth, rows ${Math.min(...m.rows.map((r) => r.height)).toFixed(1)}+ px, ` +
                    `least contrast ${least.toFixed(2)}; screenshot ${shot}`);
      }
      // A tap at the end of a folder's row, far from its name, opens the folder.
      await page.emulateMedia({ colorScheme: 'light' });
      await page.goto(url);
      const row = page.locator('#index tbody tr.directory').first();
      const box = await row.boundingBox();
      await Promise.all([page.waitForURL(url + 'Disc%202/'),  // the first folder: natural order
                         page.touchscreen.tap(box.x + box.width - 4, box.y + box.height / 2)]);
    }, [], options);
  }
}

const fileNames = (page) => page.$$eval('#index tbody tr.file td.name a:first-child', (as) => as.map((a) => a.textContent));

async function desktop(serve, root) {
  await withBrowserAndServer(serve, ['Music=' + root], async ({ page, srv }) => {
    const url = srv.urls.Music + 'Album/';
    const txt = await page.goto(url + '%E6%AD%8C%E8%A9%9E.txt');
    const shown = await page.evaluate(() => document.body.innerText);
    check(txt.headers()['content-type'] === 'text/plain; charset=utf-8' && shown.trim() === LYRICS.trim(),
          `the UTF-8 text shows as ${JSON.stringify(shown)} (${txt.headers()['content-type']})`);

    await page.goto(url);
    check(JSON.stringify(await fileNames(page)) === JSON.stringify(
      ['Track 1.mp3', 'Track 2.mp3', 'Track 10.mp3', 'Track 11.mp3', LONG_LATIN, '\u6b4c\u8a5e.txt', LONG_JAPANESE]),
          `natural order by default: ${await fileNames(page)}`);
    const clicks = [
      ['th.length a', 'sort=size&order=desc', ['Track 11.mp3', 'Track 1.mp3', 'Track 10.mp3', 'Track 2.mp3']],
      ['th.length a', 'sort=size', ['Track 2.mp3', 'Track 10.mp3', 'Track 1.mp3', 'Track 11.mp3']],
      ['th.modified a', 'sort=modified&order=desc', ['Track 10.mp3', 'Track 1.mp3', 'Track 11.mp3', 'Track 2.mp3']],
      ['a.natural', 'sort=natural', ['Track 1.mp3', 'Track 2.mp3', 'Track 10.mp3', 'Track 11.mp3']],
      ['th.name a', 'sort=natural&order=desc', ['Track 11.mp3', 'Track 10.mp3', 'Track 2.mp3', 'Track 1.mp3']],
    ];
    for (const [link, query, tracks] of clicks) {
      await Promise.all([page.waitForURL(url + '?' + query), page.locator(link).click()]);
      const got = (await fileNames(page)).filter((n) => n.startsWith('Track'));
      check(JSON.stringify(got) === JSON.stringify(tracks), `after ${link} (${query}): ${got}`);
    }
    // The filter keeps the order asked for; Play all and the playlist carry both.
    await page.locator('input[name=q]').fill('TRACK 1');
    await Promise.all([page.waitForURL(/q=TRACK\+1/), page.getByRole('button', { name: 'Filter' }).click()]);
    const kept = await fileNames(page);
    check(JSON.stringify(kept) === JSON.stringify(['Track 11.mp3', 'Track 10.mp3', 'Track 1.mp3']),
          `filtered: ${kept} at ${page.url()}`);
    const dirs = await page.$$eval('#index tbody tr.directory', (t) => t.length);
    check(dirs === 0, `the filter kept ${dirs} folders`);
    const play = await page.locator('a.play').getAttribute('href');
    check(play === '?view=play&sort=natural&order=desc&q=TRACK%201', `Play all: ${play}`);
    const list = await page.locator('a.playlist').getAttribute('href');
    check(list === '?format=m3u&sort=natural&order=desc&q=TRACK%201', `the playlist: ${list}`);

    await page.goto(url);
    const href = await page.locator('a.playlist').getAttribute('href');
    const m3u = await (await page.request.get(new URL(href, url).href)).text();
    const titles = m3u.split('\n').filter((l) => l.startsWith('#EXTINF')).map((l) => l.replace(/^#EXTINF:-?[0-9]+,/, ''));
    check(JSON.stringify(titles) === JSON.stringify(
      ['Track 1.mp3', 'Track 2.mp3', 'Track 10.mp3', 'Track 11.mp3', LONG_LATIN, LONG_JAPANESE]),
          `the playlist (${href}) plays ${JSON.stringify(titles)}`);
    console.log(`desktop: sorted by clicks, filtered by the form, Play all ${href}; the lyrics read ${shown.trim()}`);
  });
}

async function test(serve, buildDir, tmp) {
  const dir = build(path.join(tmp, 'Music'));
  await phones(serve, buildDir, path.dirname(dir));
  await desktop(serve, path.dirname(dir));
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
