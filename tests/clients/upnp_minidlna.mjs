// upnp_minidlna: Debian's minidlna as the media server tests' peer: the test run again inside
// a network namespace of its own that holds only loopback (minidlna listens on every address
// and announces itself; there nothing leaves the test), and a minidlnad started over a folder
// with its own configuration, database and log folders, ready once its scan is done.
import { spawn, spawnSync } from 'node:child_process';
import net from 'node:net';
import { need, startServer, Failure, SKIP, fs, path } from './harness.mjs';
import { loadClient, description, browse } from './upnp_walk.mjs';

export function skip(msg) {
  if (process.env.CI === 'true') { console.log(`FAIL: ${msg}`); process.exit(1); }
  console.log(`SKIP: ${msg}`);
  process.exit(SKIP);
}

// Outside the namespace: runs this script again inside a new one with loopback up.
export function reenterInNamespace() {
  const probe = spawnSync('unshare', ['-n', 'true']);
  if (probe.status !== 0) {
    console.log(`SKIP: no network namespace can be made here (unshare -n: ${probe.stderr || probe.error}); ` +
                'minidlna listens on every address, so it runs only inside one');
    process.exit(SKIP);
  }
  const r = spawnSync('unshare', ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"',
                                  process.execPath, ...process.argv.slice(1)],
                      { stdio: 'inherit', env: { ...process.env, TOVLS_PEER_NETNS: '1' },
                        timeout: 170000 });
  process.exit(r.status === null ? 1 : r.status);
}

export function minidlnad() {
  for (const p of ['/usr/sbin/minidlnad', '/usr/bin/minidlnad']) if (fs.existsSync(p)) return p;
  return need('minidlnad', 'minidlna');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

export async function startPeer(bin, tmp, media) {
  const port = await freePort();
  const conf = path.join(tmp, 'minidlna.conf');
  for (const d of ['db', 'log']) fs.mkdirSync(path.join(tmp, d));
  fs.writeFileSync(conf, [`media_dir=${media}`, `db_dir=${tmp}/db`, `log_dir=${tmp}/log`,
    `port=${port}`, 'network_interface=lo', 'friendly_name=peer', 'inotify=no',
    'root_container=B', 'notify_interval=900', ''].join('\n'));
  const proc = spawn(bin, ['-f', conf, '-P', path.join(tmp, 'minidlna.pid'), '-S'],
                     { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((r) => proc.once('exit', () => r()));
  const stop = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    proc.kill('SIGTERM');
    let t;
    const done = await Promise.race([exited.then(() => true), new Promise((r) => { t = setTimeout(() => r(false), 10000); })]);
    clearTimeout(t);
    if (!done) { proc.kill('SIGKILL'); await exited; }
  };
  const log = path.join(tmp, 'log', 'minidlna.log');
  for (let i = 0; i < 300; i++) {  // its scan of the folder runs after the start: 30 s at most
    const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    if (/Scanning .* finished/.test(text)) return { url: `http://127.0.0.1:${port}/rootDesc.xml`, stop };
    if (proc.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await stop();
  throw new Failure(`minidlnad did not finish its scan within 30 s:\n${out}\n` +
                    (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '(no log)'));
}

// Both media servers over one folder, inside the namespace (outside it, the script is run again
// there): tovls-serve --upnp named "ours" and minidlna named "peer", over the folder
// fixture(ffmpeg, media) makes. body({ ours, theirs, d1, d2 }) drives their clients (d1, d2 their
// descriptions) once minidlna has counted its top; then both are stopped.
export async function sideBySide(serve, tmp, fixture, body) {
  if (process.env.TOVLS_PEER_NETNS !== '1') return reenterInNamespace();
  const Client = loadClient();
  if (!Client) skip('upnp-device-client missing: run scripts/clients-deps.sh (npm ci in tests/clients)');
  const ffmpeg = need('ffmpeg', 'ffmpeg');
  const bin = minidlnad();
  const media = path.join(tmp, 'media');
  fixture(ffmpeg, media);
  const srv = await startServer(serve, [`Media=${media}`], ['--upnp', '--name', 'ours']);
  let peer;
  try {
    peer = await startPeer(bin, tmp, media);
    const ours = new Client(`${new URL(srv.urls.Media).origin}/upnp/device.xml`);
    const theirs = new Client(peer.url);
    const [d1, d2] = [await description(ours), await description(theirs)];
    // After its scan minidlna counts its top's children a moment later: until then it says 0.
    for (let i = 0; i < 100; i++) {
      const top = await browse(theirs, '0', 'BrowseDirectChildren', 0, 0);
      if (top.total > 0 && top.total === top.returned) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    await body({ ours, theirs, d1, d2 });
  } finally {
    if (peer) await peer.stop();
    const ended = await srv.stop();
    if (ended.stderr) console.log(`tovls-serve stderr: ${ended.stderr}`);
  }
}
