// A person in a browser downloads a whole folder: on the folder's page, typed without its
// trailing slash and with it, the "Download all (zip)" button saves NAME.zip, and the saved
// archive checks out with unzip -t and holds the folder's files byte for byte.
import { main, withBrowserAndServer, check, checkBytes, execFileSync, fs, path } from './harness.mjs';

const FILES = { 'Zeta/clip one.bin': Buffer.alloc(700000, 3), 'Zeta/sub/\u00fcber.txt': Buffer.from('inner\n') };

async function test(serve, buildDir, tmp) {
  const unzip = execFileSync('sh', ['-c', 'command -v unzip || true']).toString().trim();
  check(unzip, 'unzip not found: install the Debian package unzip (scripts/clients-deps.sh)');
  const root = path.join(tmp, 'Shelf');
  for (const [rel, bytes] of Object.entries(FILES)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), bytes);
  }
  await withBrowserAndServer(serve, ['Shelf=' + root], async ({ page, srv }) => {
    for (const at of [srv.urls.Shelf + 'Zeta', srv.urls.Shelf + 'Zeta/']) {
      await page.goto(at);
      const button = page.getByRole('button', { name: 'Download all (zip)', exact: true });
      const [download] = await Promise.all([page.waitForEvent('download'), button.click()]);
      const failure = await download.failure();
      check(!failure, `${at}: the archive's download failed: ${failure}`);
      check(download.url() === srv.urls.Shelf + 'Zeta/?format=zip', `${at}: the button asked for ${download.url()}`);
      check(download.suggestedFilename() === 'Zeta.zip', `${at}: saved as ${download.suggestedFilename()}`);
      const saved = path.join(tmp, 'saved.zip');
      fs.copyFileSync(await download.path(), saved);
      const tested = execFileSync(unzip, ['-t', saved]).toString();
      check(tested.includes('No errors detected'), `${at}: unzip -t says\n${tested}`);
      for (const rel of Object.keys(FILES)) {
        const inner = rel.slice('Zeta/'.length);
        checkBytes(`${at}: ${inner} in the archive`, execFileSync(unzip, ['-p', saved, inner]), FILES[rel]);
      }
    }
    console.log('the button saved Zeta.zip at both addresses; unzip checks it and its files');
  });
}

main(test).catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
