// A person in a browser: opens a root's listing page, reads its title, heading and rows (folders
// first, then natural order, nothing hidden, no link out of the root), goes into a folder and back,
// opens a file whose name holds spaces, UTF-8 and quotes, and the page is photographed: the
// screenshot is kept in the build folder and must show a real page, not a blank one. Then the
// addresses typed without the trailing slash: the links of /Shelf/Zeta lead into Zeta, to its
// subfolder, its file and up, as those of /Shelf/Zeta/ do.
import { main, withBrowserAndServer, check, checkBytes, listingOrder, measurePng, screenshotTo,
  fs, path } from './harness.mjs';

// A name with spaces, quotes and UTF-8; its type is not one a browser shows, so following the
// link downloads it, and the download is what the browser received, byte for byte.
const ODD = 'it\'s "quoted" \u2014 \u00fcn\u00efc\u00f8d\u00e9.bin';
const ODD_BYTES = Buffer.alloc(300000);
for (let i = 0, x = 1; i < ODD_BYTES.length; i++) { x = (x * 1103515245 + 12345) >>> 0; ODD_BYTES[i] = x >>> 24; }

function build(root, outside) {
  const file = (rel, body) => fs.writeFileSync(path.join(root, rel), body);
  for (const d of ['Zeta', 'Zeta/sub', 'alpha', 'with space \u00e9', '.git']) fs.mkdirSync(path.join(root, d));
  file('README.txt', 'hello\n');
  file('B.txt', 'upper\n');
  file('b.txt', 'lower\n');
  file('10.bin', Buffer.alloc(1234567, 7));
  file('9.bin', '9');
  file(ODD, ODD_BYTES);
  file('Zeta/inner.txt', 'inner\n');
  file('.hidden', 'secret\n');
  file('.git/config', 'x\n');
  fs.mkdirSync(path.join(outside, 'dir'), { recursive: true });
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'outside\n');
  fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(root, 'out-file.txt'));
  fs.symlinkSync(path.join(outside, 'dir'), path.join(root, 'out-dir'));
}

// A size as the page shows it: binary units with one decimal, bytes under 1 KiB.
function shownSize(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
  let k = 0;
  while (k < units.length - 1 && n >= 1024 ** (k + 2)) k++;
  let tenths = Math.round(n * 10 / 1024 ** (k + 1));
  if (tenths >= 10240 && k < units.length - 1) { k++; tenths = Math.round(n * 10 / 1024 ** (k + 1)); }
  return `${Math.floor(tenths / 10)}.${tenths % 10} ${units[k]}`;
}

// What the rows of a folder's page must show: [class, link text, length cell]; below the root's
// top a "../" row first.
function expectedRows(dir, belowTop = false) {
  const ents = fs.readdirSync(dir, { withFileTypes: true })
    .filter((d) => !d.name.startsWith('.') && !d.isSymbolicLink())
    .map((d) => ({ name: d.name, dir: d.isDirectory(), size: fs.statSync(path.join(dir, d.name)).size }))
    .sort(listingOrder);
  const rows = ents.map((e) => [e.dir ? 'directory' : 'file', e.name + (e.dir ? '/' : ''),
                                e.dir ? '' : shownSize(e.size)]);
  return belowTop ? [['parent', '../', ''], ...rows] : rows;
}

async function readPage(page) {
  return page.evaluate(() => ({
    title: document.title,
    h1: document.querySelector('h1')?.textContent,
    rows: [...document.querySelectorAll('#index tbody tr')].map((tr) => [
      tr.className, tr.querySelector('td.name a')?.textContent,
      tr.querySelector('td.length')?.textContent]),
  }));
}

async function checkPage(page, title, rows, what) {
  const seen = await readPage(page);
  check(seen.title === title && seen.h1 === title,
        `${what}: title ${JSON.stringify(seen.title)}, heading ${JSON.stringify(seen.h1)}, want ${JSON.stringify(title)}`);
  check(JSON.stringify(seen.rows) === JSON.stringify(rows),
        `${what}: rows\n  ${seen.rows.map((r) => JSON.stringify(r)).join('\n  ')}\nwant\n  ` +
        `${rows.map((r) => JSON.stringify(r)).join('\n  ')}\npage:\n${(await page.content()).slice(0, 3000)}`);
}

async function test(serve, buildDir, tmp) {
  const root = path.join(tmp, 'Shelf');
  fs.mkdirSync(root);
  build(root, path.join(tmp, 'outside'));
  await withBrowserAndServer(serve, ['Shelf=' + root], async ({ page, srv, browser }) => {
    const top = srv.urls.Shelf;
    const resp = await page.goto(top);
    check(resp && resp.status() === 200 && resp.headers()['content-type'] === 'text/html; charset=utf-8',
          `GET ${top}: ${resp && resp.status()} ${JSON.stringify(resp && resp.headers())}`);
    const topRows = expectedRows(root);
    await checkPage(page, 'Index of /Shelf', topRows, 'root listing');

    const { shot, png } = await screenshotTo(page, buildDir, 'listing.png');
    const m = await measurePng(browser.context, png);
    check(m.width >= 600 && m.height >= 200 && m.colours >= 16 && m.ink > 2000 && m.blue > 200,
          `screenshot ${shot} looks blank or broken: ${JSON.stringify(m)}`);
    console.log(`screenshot: ${shot} (${m.width}x${m.height}, ${m.colours} colours)`);

    await Promise.all([page.waitForURL(top + 'Zeta/'), page.getByRole('link', { name: 'Zeta/', exact: true }).click()]);
    const zetaRows = expectedRows(path.join(root, 'Zeta'), true);
    await checkPage(page, 'Index of /Shelf/Zeta', zetaRows, 'Zeta after a click');
    await page.goBack();
    check(page.url() === top, `back leads to ${page.url()}, want ${top}`);
    await checkPage(page, 'Index of /Shelf', topRows, 'root listing after going back');

    const link = page.getByRole('link', { name: ODD, exact: true });
    const href = await link.getAttribute('href');
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
    const failure = await download.failure();
    check(!failure, `downloading ${href} failed: ${failure}`);
    checkBytes(`${ODD} downloaded through its link ${href}`, fs.readFileSync(await download.path()), ODD_BYTES);
    console.log(`listing of ${topRows.length} rows checked; folder and back; ${href} byte-exact`);

    // Typed without the slash: the page names its folder's address as its base, so each
    // relative link resolves inside the folder, not beside it.
    const zeta = top + 'Zeta';
    await page.goto(zeta);
    check(page.url() === zeta, `${zeta} moved to ${page.url()}: no redirect was expected`);
    const baseUri = await page.evaluate(() => document.baseURI);
    check(baseUri === zeta + '/', `${zeta}: base ${baseUri}, want ${zeta}/`);
    await checkPage(page, 'Index of /Shelf/Zeta', zetaRows, `${zeta} without its slash`);
    await Promise.all([page.waitForURL(zeta + '/sub/'), page.getByRole('link', { name: 'sub/', exact: true }).click()]);
    await checkPage(page, 'Index of /Shelf/Zeta/sub', expectedRows(path.join(root, 'Zeta/sub'), true),
                    'Zeta/sub reached from the slashless page');
    await page.goto(zeta);
    await Promise.all([page.waitForURL(zeta + '/inner.txt'),
                       page.getByRole('link', { name: 'inner.txt', exact: true }).click()]);
    const inner = await page.evaluate(() => document.body.innerText);
    check(inner === 'inner\n' || inner === 'inner', `${zeta}/inner.txt shows ${JSON.stringify(inner)}`);
    await page.goto(zeta);
    await Promise.all([page.waitForURL(top), page.getByRole('link', { name: '../', exact: true }).click()]);
    await checkPage(page, 'Index of /Shelf', topRows, `up from ${zeta}`);
    const shelf = top.slice(0, -1);
    await page.goto(shelf);
    await Promise.all([page.waitForURL(top + 'alpha/'), page.getByRole('link', { name: 'alpha/', exact: true }).click()]);
    await checkPage(page, 'Index of /Shelf/alpha', expectedRows(path.join(root, 'alpha'), true),
                    `alpha reached from ${shelf}`);
    console.log(`${zeta} and ${shelf} without the slash: links into the folder, its file and up`);
  });
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
