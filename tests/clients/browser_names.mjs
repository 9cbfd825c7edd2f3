// A person in a browser with shares named in Japanese, Russian (named by the demo host after its
// folder) and with an emoji: from the page at /, a click on each share's name opens its listing,
// titled with the name itself; a click on each of its links opens that file or folder, and from a
// folder "../" leads back; back at / again for the next share. The address bar holds the names
// percent-encoded; every page and file answers 200.
import { main, withBrowserAndServer, check, fs, path } from './harness.mjs';

const ROOTS = {
  '\u30e1\u30c7\u30a3\u30a2': { '\u30e1\u30e2.txt': '\u3053\u3093\u306b\u3061\u306f', '\u30b5\u30d6': { '\u4e2d\u8eab.txt': 'inner kana' } },
  '\u0424\u0438\u043b\u044c\u043c\u044b \u0438 \u0441\u0435\u0440\u0438\u0430\u043b\u044b': {
    '\u0447\u0438\u0442\u0430\u0439 \u044d\u0442\u043e.txt': '\u043f\u0440\u0438\u0432\u0435\u0442',
    '\u0421\u0435\u0437\u043e\u043d 1': { '\u0421\u0435\u0440\u0438\u044f.txt': 'inner cyrillic' } },
  'Clips \u{1f3ac}': { 'read me \u{1f600} #1.txt': 'emoji', 'more \u{1f39e}': { 'x.txt': 'inner emoji' } },
};
const MADE = '\u0424\u0438\u043b\u044c\u043c\u044b \u0438 \u0441\u0435\u0440\u0438\u0430\u043b\u044b';

function write(dir, tree) {
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, body] of Object.entries(tree)) {
    if (typeof body === 'string') fs.writeFileSync(path.join(dir, name), body);
    else write(path.join(dir, name), body);
  }
}

const enc = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());

async function title(page) { return page.evaluate(() => document.title); }

async function click(page, name, url) {
  const [resp] = await Promise.all([
    page.waitForNavigation({ url }),
    page.getByRole('link', { name, exact: true }).click()]);
  check(resp && resp.status() === 200, `click on ${name}: ${resp && resp.status()} at ${page.url()}`);
}

async function test(serve, buildDir, tmp) {
  const args = Object.entries(ROOTS).map(([name, tree], i) => {
    const dir = path.join(tmp, `n${i}`, name);
    write(dir, tree);
    return name === MADE ? dir : `${name}=${dir}`;
  });
  await withBrowserAndServer(serve, args, async ({ page, srv }) => {
    const origin = new URL(Object.values(srv.urls)[0]).origin;
    let clicks = 0;
    for (const [name, tree] of Object.entries(ROOTS)) {
      check(srv.urls[name] === `${origin}/${enc(name)}/`, `announced ${JSON.stringify(srv.urls)}`);
      await page.goto(origin + '/');
      const top = `${origin}/${enc(name)}/`;
      await click(page, name + '/', top);
      check(await title(page) === `Index of /${name}`, `${top}: title ${await title(page)}`);
      for (const [entry, body] of Object.entries(tree)) {
        if (typeof body === 'string') {
          await click(page, entry, top + enc(entry));
          const text = (await page.evaluate(() => document.body.innerText)).trim();
          check(text === body, `${name}/${entry} shows ${JSON.stringify(text)}, want ${JSON.stringify(body)}`);
          await page.goBack();
        } else {
          const sub = top + enc(entry) + '/';
          await click(page, entry + '/', sub);
          check(await title(page) === `Index of /${name}/${entry}`, `${sub}: title ${await title(page)}`);
          for (const [inner, text] of Object.entries(body)) {
            await click(page, inner, sub + enc(inner));
            const shown = (await page.evaluate(() => document.body.innerText)).trim();
            check(shown === text, `${name}/${entry}/${inner} shows ${JSON.stringify(shown)}`);
            await page.goBack();
            clicks++;
          }
          await click(page, '../', top);
        }
        clicks++;
      }
      check(page.url() === top, `after the links of ${name}: at ${page.url()}, want ${top}`);
    }
    console.log(`from / into ${Object.keys(ROOTS).length} shares by their names; ${clicks} links followed`);
  });
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
