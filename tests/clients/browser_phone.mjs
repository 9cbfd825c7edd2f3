// A person on a phone: Chromium as a 390x844 touch screen (three device pixels to the CSS pixel)
// opens a folder's listing below a root's top. The page must be laid out at the phone's width,
// not shrunk from a desktop width: each row's text at least 12 CSS px high as the screen shows
// it (its line height times the visual viewport's scale), no row or cell wider than the page, the
// page no wider than the screen, and "../" the first row. The figures are printed, and the
// screenshot is kept in the build folder and must show a real page. The server's top, the page
// of the roots, is read the same way, and its link is tapped through to the root's listing.
import { main, withBrowserAndServer, check, measurePng, screenshotTo, fs, path } from './harness.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true,
                hasTouch: true };
const MIN_TEXT_PX = 12;

// What a phone's camera folder holds: names with spaces, sizes up to millions of bytes.
function build(root) {
  const dir = path.join(root, 'Holiday 2023');
  fs.mkdirSync(path.join(dir, 'Best of'), { recursive: true });
  const file = (name, size) => fs.writeFileSync(path.join(dir, name), Buffer.alloc(size, 1));
  file('Beach day 1.mp4', 12345678);
  file('Beach day 2.mp4', 2345678);
  file('Sunset over the bay.jpg', 345678);
  file('Voice note 14 August.m4a', 45678);
  file('notes.txt', 567);
}

async function measure(page) {
  return page.evaluate(() => {
    const doc = document.documentElement;
    const scale = window.visualViewport ? window.visualViewport.scale : 1;
    const rows = [...document.querySelectorAll('#index tbody tr')].map((tr) => {
      const a = tr.querySelector('td.name a');
      const line = a.getClientRects()[0];  // the first line of the name as laid out
      const r = tr.getBoundingClientRect();
      const cells = [...tr.cells].map((td) => ({ scroll: td.scrollWidth, client: td.clientWidth }));
      return { text: a.textContent, lineHeight: line.height,
               fontSize: parseFloat(getComputedStyle(a).fontSize), left: r.left, right: r.right,
               width: r.width, cells };
    });
    return { scale, innerWidth: window.innerWidth, clientWidth: doc.clientWidth,
             scrollWidth: doc.scrollWidth, bodyScrollWidth: document.body.scrollWidth,
             tableWidth: document.getElementById('index').getBoundingClientRect().width, rows };
  });
}

async function test(serve, buildDir, tmp) {
  const root = path.join(tmp, 'Camera');
  fs.mkdirSync(root);
  build(root);
  await withBrowserAndServer(serve, ['Camera=' + root], async ({ page, srv, browser }) => {
    const url = srv.urls.Camera + 'Holiday%202023/';
    const resp = await page.goto(url);
    check(resp && resp.status() === 200, `GET ${url}: ${resp && resp.status()}`);
    const m = await measure(page);
    const shown = m.rows.map((r) => ({ ...r, screenText: r.lineHeight * m.scale }));
    const minText = Math.min(...shown.map((r) => r.screenText));
    const widest = Math.max(...shown.map((r) => r.width));
    console.log(`390x844 phone: visual scale ${m.scale}, page width ${m.clientWidth} CSS px ` +
                `(scrollWidth ${m.scrollWidth}, body ${m.bodyScrollWidth}), table ${m.tableWidth.toFixed(1)} px`);
    for (const r of shown)
      console.log(`  row ${JSON.stringify(r.text)}: text ${r.screenText.toFixed(1)} CSS px high ` +
                  `(font ${r.fontSize} px), ${r.width.toFixed(1)} px wide, ${r.left.toFixed(1)}..${r.right.toFixed(1)}`);
    check(m.rows.length === 7 && m.rows[0].text === '../',
          `rows ${JSON.stringify(m.rows.map((r) => r.text))}: want "../" first and 6 entries`);
    check(minText >= MIN_TEXT_PX,
          `a row's text is ${minText.toFixed(1)} CSS px high on the screen, want at least ${MIN_TEXT_PX}`);
    check(m.scrollWidth <= m.clientWidth && m.bodyScrollWidth <= m.clientWidth,
          `the page scrolls sideways: scrollWidth ${m.scrollWidth} (body ${m.bodyScrollWidth}) > clientWidth ${m.clientWidth}`);
    for (const r of shown) {
      check(r.left >= 0 && r.right <= m.clientWidth,
            `row ${JSON.stringify(r.text)} spans ${r.left}..${r.right}, past the page's ${m.clientWidth} px`);
      for (const c of r.cells)
        check(c.scroll <= c.client, `a cell of row ${JSON.stringify(r.text)} overflows: ${c.scroll} > ${c.client}`);
    }

    const { shot, png } = await screenshotTo(page, buildDir, 'listing-phone.png');
    const p = await measurePng(browser.context, png);
    check(p.width === 390 * 3 && p.colours >= 16 && p.ink > 2000 && p.blue > 200,
          `screenshot ${shot} looks blank or broken: ${JSON.stringify(p)}`);
    console.log(`screenshot: ${shot} (${p.width}x${p.height} device px); smallest row text ` +
                `${minText.toFixed(1)} CSS px, widest row ${widest.toFixed(1)} of ${m.clientWidth} px`);

    const top = new URL('/', url).href;
    await page.goto(top);
    const t = await page.evaluate(() => {
      const a = document.querySelector('#roots a');
      return { scale: window.visualViewport ? window.visualViewport.scale : 1,
               clientWidth: document.documentElement.clientWidth,
               scrollWidth: document.documentElement.scrollWidth,
               text: a.textContent, lineHeight: a.getClientRects()[0].height };
    });
    const topText = t.lineHeight * t.scale;
    console.log(`the roots page at ${top}: page width ${t.clientWidth} CSS px (scrollWidth ` +
                `${t.scrollWidth}), link ${JSON.stringify(t.text)} ${topText.toFixed(1)} CSS px high`);
    check(t.text === 'Camera/' && topText >= MIN_TEXT_PX && t.scrollWidth <= t.clientWidth,
          `the roots page at ${top}: ${JSON.stringify(t)}`);
    await Promise.all([page.waitForURL(srv.urls.Camera), page.tap('#roots a')]);
    const h1 = await page.evaluate(() => document.querySelector('h1')?.textContent);
    check(h1 === 'Index of /Camera', `tapping Camera/ on ${top} shows ${JSON.stringify(h1)}`);
  }, [], PHONE);
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
