// A person given one link that carries the server key: Chromium opens the listing through it,
// keeps the cookie the answer sets (which the page's script cannot read), and walks into a
// folder and opens a file by the listing's own links, which carry no key. Without the cookie,
// or with a wrong key, the same pages are refused; the key appears in no page. A browser's 401
// names a scheme of the server's own, so the browser shows the key form itself, never a dialog
// of its own nor a load error, even with a user and password at hand: typed into and
// submitted, the form lands on the listing with the cookie set. A browser given the right pair
// (any user, the key as the password, as an address http://tv:KEY@... gives it) still shows
// the form, since a browser sends the pair only to a Basic challenge; its requests that are
// not navigations (a program's fetch) get the Basic challenge and read the files with it.
import { main, withBrowserAndServer, startBrowser, check, fs, path } from './harness.mjs';

const DISMISSED = { httpCredentials: { username: 'tv', password: 'not the key' } };

async function test(serve, buildDir, tmp) {
  const root = path.join(tmp, 'Shelf');
  fs.mkdirSync(path.join(root, 'Season 1'), { recursive: true });
  fs.writeFileSync(path.join(root, 'Season 1', 'ep 1.txt'), 'episode one\n');
  fs.writeFileSync(path.join(root, 'top.txt'), 'top\n');
  const key = `s3cret key&=/${process.pid}`;
  const keyFile = path.join(tmp, 'key');
  fs.writeFileSync(keyFile, key + '\n');

  await withBrowserAndServer(serve, ['Shelf=' + root], async ({ page, srv, browser }) => {
    const top = srv.urls.Shelf;
    const status = async (url) => (await page.goto(url)).status();
    check(await status(top) === 401, 'the listing without a key was served');
    check(await status(`${top}?key=wrong`) === 401, 'the listing with a wrong key was served');
    check((await browser.context.cookies()).length === 0, 'a wrong key set a cookie');

    const resp = await page.goto(`${top}?key=${encodeURIComponent(key)}`);
    check(resp.status() === 200, `the listing through the link: ${resp.status()}`);
    const html = await page.content();
    for (const form of [key, encodeURIComponent(key), 's3cret']) {
      check(!html.includes(form), `the page shows the key as ${form}`);
    }
    const cookies = await browser.context.cookies();
    check(cookies.length === 1 && cookies[0].name === 'tovls_key' &&
          decodeURIComponent(cookies[0].value) === key && cookies[0].httpOnly &&
          cookies[0].sameSite === 'Strict' && cookies[0].path === '/',
          `cookie ${JSON.stringify(cookies)}`);
    check(await page.evaluate(() => document.cookie) === '', 'the page script reads the cookie');

    await Promise.all([page.waitForURL(top + 'Season%201/'),
                       page.getByRole('link', { name: 'Season 1/', exact: true }).click()]);
    check(await page.locator('h1').textContent() === 'Index of /Shelf/Season 1',
          `folder page: ${(await page.content()).slice(0, 500)}`);
    const [file] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('ep%201.txt')),
      page.getByRole('link', { name: 'ep 1.txt', exact: true }).click()]);
    check(file.status() === 200 && await file.text() === 'episode one\n',
          `file through its link: ${file.status()}`);

    await browser.context.clearCookies();
    check(await status(top + 'Season%201/') === 401, 'the folder was served after the cookie went');
    console.log('one link with the key, then a folder and a file by their plain links');

    // The key form: typed and sent, it lands on the same folder's listing.
    const refused = await page.goto(top + 'Season%201/');
    check(refused.status() === 401 && /^Key realm="[^"]*"$/.test(
            refused.headers()['www-authenticate'] || ''),
          `401: ${refused.status()} ${JSON.stringify(refused.headers())}`);
    await page.getByLabel('This server is shared with a key', { exact: false }).fill('wrong');
    await Promise.all([page.waitForResponse((r) => r.url().includes('?key=')),
                       page.getByRole('button', { name: 'Open' }).click()]);
    await page.waitForLoadState();
    check(await page.locator('h1').textContent() === 'Key needed', 'a wrong key passed the form');
    await page.getByLabel('This server is shared with a key', { exact: false }).fill(key);
    const [landed] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('?key=')),
      page.getByRole('button', { name: 'Open' }).click()]);
    await page.waitForLoadState();
    check(landed.status() === 200 && landed.headers()['referrer-policy'] === 'no-referrer',
          `the form's answer: ${landed.status()} ${JSON.stringify(landed.headers())}`);
    check(await page.locator('h1').textContent() === 'Index of /Shelf/Season 1',
          `after the form: ${(await page.content()).slice(0, 500)}`);
    check((await browser.context.cookies()).some((c) => c.name === 'tovls_key'),
          'the form set no cookie');
    check(await status(top) === 200, 'the cookie from the form does not open the root');
    console.log('the key form on a 401, typed and sent, lands on the listing and sets the cookie');
  }, ['--key-file', keyFile], DISMISSED);

  // The right pair at hand: a navigation still shows the form (the browser keeps the pair for
  // a Basic challenge), a program's request reads the file with it.
  const basic = await startBrowser({ httpCredentials: { username: 'tv', password: key } });
  try {
    await withBrowserAndServer(serve, ['Shelf=' + root], async ({ srv }) => {
      const page = await basic.context.newPage();
      const shown = await page.goto(srv.urls.Shelf + 'Season%201/');
      check(shown.status() === 401 && await page.locator('h1').textContent() === 'Key needed',
            `a navigation with the pair at hand: ${shown.status()}`);
      const resp = await basic.context.request.get(srv.urls.Shelf + 'Season%201/ep%201.txt');
      check(resp.status() === 200 && await resp.text() === 'episode one\n',
            `Basic with the key as the password: ${resp.status()}`);
      check((await basic.context.cookies()).length === 0, 'Basic set a cookie');
      console.log('with any user and the key as the password a navigation shows the form and ' +
                  'a program reads a file');
    }, ['--key-file', keyFile]);
  } finally {
    await basic.close();
  }
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
