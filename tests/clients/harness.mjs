// Shared pieces of the browser tests: a tovls-serve on a free loopback port over a fixture folder
// made for the test, a static page server of the test's own on another loopback port, headless
// Chromium (the system's, driven by playwright-core) with a fresh profile, the tool check that
// skips on a developer machine and fails under CI, and byte comparisons that name the first
// difference. Every wait is bounded; the server is stopped by PID.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

export const SKIP = 77;  // the test's SKIP_RETURN_CODE in clients.cmake

export class Failure extends Error {}

function which(tool) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir || '.', tool);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
  }
  return null;
}

// The full path of tool; without it the test is skipped, or fails when CI=true.
export function need(tool, pkg) {
  const p = which(tool);
  if (p) return p;
  const msg = `${tool} not found: install the Debian package ${pkg} (scripts/clients-deps.sh)`;
  if (process.env.CI === 'true') { console.log(`FAIL: ${msg}`); process.exit(1); }
  console.log(`SKIP: ${msg}`);
  process.exit(SKIP);
}

export function firstDifference(got, want) {
  if (Buffer.compare(got, want) === 0) return null;
  const n = Math.min(got.length, want.length);
  let i = 0;
  while (i < n && got[i] === want[i]) i++;
  const hex = (b, k) => (k < b.length ? '0x' + b[k].toString(16).padStart(2, '0') : 'end');
  return `${got.length} bytes received, ${want.length} expected; first difference at byte ${i}: ` +
         `got ${hex(got, i)}, want ${hex(want, i)}`;
}

export function checkBytes(what, got, want) {
  const d = firstDifference(got, want);
  if (d) throw new Failure(`${what}: ${d}`);
}

export function check(cond, msg) { if (!cond) throw new Failure(msg); }

// Listing order: folders first, then names compared byte by byte.
export function listingOrder(a, b) {
  if (a.dir !== b.dir) return a.dir ? -1 : 1;
  return naturalCompare(Buffer.from(a.name), Buffer.from(b.name));
}

// The natural order of names, on their bytes: runs of digits as numbers (leading zeros aside),
// other bytes with ASCII case ignored, ties by the bytes themselves.
export function naturalCompare(x, y) {
  const digit = (c) => c >= 0x30 && c <= 0x39;
  const fold = (c) => (c >= 0x41 && c <= 0x5a ? c + 32 : c);
  let p = 0, q = 0;
  while (p < x.length && q < y.length) {
    if (digit(x[p]) && digit(y[q])) {
      while (x[p] === 0x30) p++;
      while (y[q] === 0x30) q++;
      let np = 0, nq = 0;
      while (p + np < x.length && digit(x[p + np])) np++;
      while (q + nq < y.length && digit(y[q + nq])) nq++;
      if (np !== nq) return np < nq ? -1 : 1;
      const c = Buffer.compare(x.subarray(p, p + np), y.subarray(q, q + nq));
      if (c !== 0) return c;
      p += np;
      q += nq;
      continue;
    }
    const a = fold(x[p]), b = fold(y[q]);
    if (a !== b) return a < b ? -1 : 1;
    p++;
    q++;
  }
  if (p < x.length || q < y.length) return p < x.length ? 1 : -1;
  return Buffer.compare(x, y);
}

// tovls-serve over roots ([NAME=]PATH) on 127.0.0.1 with a free port; resolves once every root
// is announced. stop() ends it by its PID.
const live = new Set();  // servers not yet stopped; an early exit still ends them by PID
process.on('exit', () => { for (const p of live) p.kill('SIGKILL'); });

export async function startServer(binary, roots, extra = [], timeoutMs = 15000) {
  const proc = spawn(binary, ['--bind', '127.0.0.1', '--port', '0', ...extra, ...roots],
                     { stdio: ['ignore', 'pipe', 'pipe'] });
  live.add(proc);
  let out = '', err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const urls = {};
  const exited = new Promise((resolve) => proc.once('exit', (code, sig) => {
    live.delete(proc);
    resolve({ code, sig });
  }));
  const announced = new Promise((resolve) => {
    proc.stdout.on('data', (d) => {
      out += d;
      for (const line of out.split('\n')) {
        const m = /^serving (http:\/\/[^/\s]+\/([^/\s]+)\/\S*)\s*$/.exec(line);
        if (m) urls[decodeURIComponent(m[2])] = m[1];  // kept under the name itself
      }
      if (Object.keys(urls).length >= roots.length) resolve(true);
    });
  });
  let timer;
  const ok = await Promise.race([announced, exited.then(() => false),
    new Promise((r) => { timer = setTimeout(() => r(false), timeoutMs); })]);
  clearTimeout(timer);
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      let t;
      const done = await Promise.race([exited, new Promise((r) => { t = setTimeout(() => r(null), 10000); })]);
      clearTimeout(t);
      if (!done) { proc.kill('SIGKILL'); await exited; }
    }
    return { ...(await exited), stderr: err };
  };
  if (!ok) {
    await stop();
    throw new Failure(`tovls-serve did not announce ${roots.length} roots within ${timeoutMs} ms\n` +
                      `stdout: ${out}\nstderr: ${err}`);
  }
  return { urls, stop, pid: proc.pid };
}

// A static server on 127.0.0.1 with a free port: pages maps a path ("/player.html") to an HTML
// text; anything else is 404. Resolves to { origin, close }.
export async function startPageServer(pages) {
  const server = http.createServer((req, res) => {
    const body = pages[req.url.split('?')[0]];
    res.writeHead(body === undefined ? 404 : 200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body === undefined ? 'not found\n' : body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  });
  return { origin: `http://127.0.0.1:${server.address().port}`, close };
}

// A server on 127.0.0.1 with a free port that keeps every request it gets ({ url, body }) in got:
// pages maps a path ("/feed.xml", "/x/") to [content type, body], served with no policy of this
// server's own; anything else is answered 204. waitFor(prefix, ms) resolves to whether a request
// whose URL starts with prefix has come within ms. Resolves to { origin, got, waitFor, close }.
export async function startCollector(pages = {}) {
  const got = [];
  const waiters = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      got.push({ url: req.url, body });
      for (const w of waiters.splice(0)) w();
      const page = pages[req.url.split('?')[0]];
      if (!page) { res.writeHead(204); return res.end(); }
      res.writeHead(200, { 'Content-Type': page[0] });
      res.end(page[1]);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const waitFor = (prefix, ms) => new Promise((resolve) => {
    const deadline = setTimeout(() => resolve(false), ms);
    const look = () => {
      if (got.some((g) => g.url.startsWith(prefix))) { clearTimeout(deadline); resolve(true); }
      else waiters.push(look);
    };
    look();
  });
  const close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  });
  return { origin: `http://127.0.0.1:${server.address().port}`, got, waitFor, close };
}

// Headless Chromium with a fresh profile folder; close() ends it and removes the folder.
// options go to the context over the defaults (a phone: viewport, isMobile, deviceScaleFactor).
export async function startBrowser(options = {}) {
  const exe = need('chromium', 'chromium');
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    const msg = `playwright-core missing: run scripts/clients-deps.sh (npm ci in tests/clients): ${e.message}`;
    if (process.env.CI === 'true') { console.log(`FAIL: ${msg}`); process.exit(1); }
    console.log(`SKIP: ${msg}`);
    process.exit(SKIP);
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tovls-chromium-'));
  // playwright-core passes --headless and, unless the sandbox is asked for, --no-sandbox; root
  // cannot use the sandbox, everyone else keeps it.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: exe,
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    timeout: 60000,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    viewport: { width: 1000, height: 700 },
    acceptDownloads: true,
    ...options,
  });
  context.setDefaultTimeout(20000);
  context.setDefaultNavigationTimeout(20000);
  const close = async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// The browser first (a missing one skips before a server runs, browserOptions shape its pages),
// then tovls-serve over roots (with the options in extra) and a fresh page: body({ page, srv,
// browser }) drives them. Afterwards the server is stopped, its stderr shown, the browser
// closed, and the server must have ended cleanly on SIGTERM.
export async function withBrowserAndServer(serve, roots, body, extra = [], browserOptions = {}) {
  const browser = await startBrowser(browserOptions);
  let srv, ended;
  try {
    srv = await startServer(serve, roots, extra);
    const page = await browser.context.newPage();
    await body({ page, srv, browser });
  } finally {
    if (srv) {
      ended = await srv.stop();
      if (ended.stderr) console.log(`tovls-serve stderr: ${ended.stderr}`);
    }
    await browser.close();
  }
  check(ended.code === 0 || ended.sig === 'SIGTERM',
        `tovls-serve ended with ${ended.code ?? ended.sig} after SIGTERM`);
}

// Decodes a PNG in the browser and measures it: a blank or broken capture has one colour.
export async function measurePng(context, png) {
  const page = await context.newPage();
  try {
    await page.setContent('<canvas id="c"></canvas>');
    return await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const c = document.getElementById('c');
      c.width = img.width; c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const px = g.getImageData(0, 0, img.width, img.height).data;
      const colours = new Set();
      let ink = 0, blue = 0;
      for (let i = 0; i < px.length; i += 4) {
        const [r, gr, b] = [px[i], px[i + 1], px[i + 2]];
        colours.add((r << 16) | (gr << 8) | b);
        if (r < 200 || gr < 200 || b < 200) ink++;
        if (b > 150 && r < 120 && b - r > 80) blue++;  // the link colour, anti-aliased
      }
      return { width: img.width, height: img.height, colours: colours.size, ink, blue };
    }, png.toString('base64'));
  } finally {
    await page.close();
  }
}

// A screenshot of the whole page kept as buildDir/clients-artifacts/NAME; it must be a PNG.
export async function screenshotTo(page, buildDir, name) {
  const artifacts = path.join(buildDir, 'clients-artifacts');
  fs.mkdirSync(artifacts, { recursive: true });
  const shot = path.join(artifacts, name);
  const png = await page.screenshot({ path: shot, fullPage: true });
  check(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])),
        `screenshot ${shot} is not a PNG`);
  return { shot, png };
}

// Runs test(serve, buildDir, tmp) in a fresh temporary folder and exits 0, 1 or 77.
export async function main(test) {
  const [serve, buildArg] = process.argv.slice(2);
  try { fs.accessSync(serve || '', fs.constants.X_OK); } catch {
    console.log(`usage: node ${path.basename(process.argv[1])} TOVLS_SERVE [BUILD_DIR] ` +
                `(tovls-serve not found at ${serve || '(none)'})`);
    process.exit(1);
  }
  const buildDir = buildArg || path.dirname(serve);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tovls-clients-'));
  process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));  // a skip exits early
  let code = 0;
  try {
    await test(serve, buildDir, tmp);
    console.log('PASS');
  } catch (e) {
    console.log(`FAIL: ${e instanceof Failure ? e.message : e.stack || e}`);
    code = 1;
  }
  process.exit(code);
}

export { execFileSync, fs, path };
