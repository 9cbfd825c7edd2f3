// Side by side with Debian's minidlna: the same folder of real media files (made by ffmpeg)
// served by tovls-serve --upnp and by a minidlnad this test starts with its own configuration,
// database and log folders, inside a network namespace of its own that holds only loopback
// (minidlna listens on every address and announces itself; there nothing leaves the test).
// upnp-device-client reads both descriptions and walks both trees with the same Browse calls,
// BrowseDirectChildren in pages of 7; both must hold the same containers and items, by title
// (minidlna titles a file without its extension, so items compare by that) and size. Prints
// the table. Skipped, saying why, only where minidlna or a namespace cannot be had.
import { spawn, spawnSync } from 'node:child_process';
import net from 'node:net';
import { main, startServer, need, check, Failure, SKIP, fs, path } from './harness.mjs';
import { loadClient, description, browse, walk } from './upnp_walk.mjs';

function skip(msg) {
  if (process.env.CI === 'true') { console.log(`FAIL: ${msg}`); process.exit(1); }
  console.log(`SKIP: ${msg}`);
  process.exit(SKIP);
}

// Outside the namespace: runs this script again inside a new one with loopback up.
function reenterInNamespace() {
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

function minidlnad() {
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

// The folder both serve: videos, music in a folder of nine (two pages of 7), a photo, an empty
// folder and a text file neither offers; names with Japanese, '&', '<', quotes and spaces.
function fixture(ffmpeg, dir) {
  const make = (rel, args) => {
    const out = path.join(dir, rel);
    fs.mkdirSync(path.dirname(out), { recursive: true });
    const r = spawnSync(ffmpeg, ['-loglevel', 'error', '-y', ...args, out], { timeout: 30000 });
    if (r.status !== 0) throw new Failure(`ffmpeg could not make ${rel}: ${r.stderr}`);
  };
  const video = (s) => ['-f', 'lavfi', '-i', `testsrc=size=64x48:rate=5:duration=${s}`, '-pix_fmt', 'yuv420p'];
  const tone = (s) => ['-f', 'lavfi', '-i', `sine=frequency=440:duration=${s}`];
  make('clip.mp4', video(1));
  make('\u6620\u753b & <\u591c> "\u5f15\u7528".mp4', video(2));
  make('Sub dir/tone & <x> \'q\'.mp3', tone(1));
  for (let i = 1; i <= 9; i++) make(`Album/Track ${i}.mp3`, tone(i / 4));
  make('\u5199\u771f "q".jpg', ['-f', 'lavfi', '-i', 'testsrc=size=32x32', '-frames:v', '1']);
  fs.mkdirSync(path.join(dir, 'Empty'));
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not media\n');
}

async function startPeer(bin, tmp, media) {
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

// Rows keyed by the path of titles; with stem, an item's own title without its extension, as
// both servers write an untagged file's title.
function keyed(rows, stem) {
  const m = new Map();
  for (const r of rows) {
    const parts = r.path.split('/');
    if (stem && !r.container) parts[parts.length - 1] = parts[parts.length - 1].replace(/\.[^.]*$/, '');
    m.set(parts.join('/'), r);
  }
  return m;
}

async function test(serve, buildDir, tmp) {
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
    peer = await startPeer(bin, path.join(tmp), media);
    const ours = new Client(`${new URL(srv.urls.Media).origin}/upnp/device.xml`);
    const theirs = new Client(peer.url);
    const [d1, d2] = [await description(ours), await description(theirs)];
    // After its scan minidlna counts its top's children a moment later: until then it says 0.
    for (let i = 0; i < 100; i++) {
      const top = await browse(theirs, '0', 'BrowseDirectChildren', 0, 0);
      if (top.total > 0 && top.total === top.returned) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    check(d1.friendlyName === 'ours' && d2.friendlyName === 'peer',
          `friendly names ${d1.friendlyName}, ${d2.friendlyName}`);
    // The same calls from each one's view of the folder: ours below its share, minidlna's
    // folder view at its top (root_container=B).
    const a = keyed(await walk(ours, '0/Media', 7), false);  // titled as minidlna titles them
    const b = keyed(await walk(theirs, '0', 7), false);
    const keys = [...new Set([...a.keys(), ...b.keys()])].sort();
    const cell = (r) => (r ? `${r.container ? 'container' : 'item'} ${JSON.stringify(r.title)}` +
                              (r.container ? '' : ` ${r.size} B`) : '(none)');
    const lines = ['| path | tovls | minidlna | same |', '|---|---|---|---|'];
    const differ = [];
    for (const k of keys) {
      const x = a.get(k), y = b.get(k);
      const same = !!x && !!y && x.container === y.container && (x.container || x.size === y.size);
      if (!same) differ.push(k);
      lines.push(`| ${k} | ${cell(x)} | ${cell(y)} | ${same ? 'yes' : 'NO'} |`);
    }
    console.log(lines.join('\n'));
    check(differ.length === 0, `the two trees differ at: ${differ.join(', ')}`);
    check(keys.length === 16, `${keys.length} objects, the fixture has 16`);

    // What each says of the media: ours once its reader has read the files the walk wished
    // for (a Browse never waits for it), minidlna's from its scan.
    let ourFacts = a;
    for (let i = 0; i < 100; i++) {
      ourFacts = keyed(await walk(ours, '0/Media', 7), false);
      if ([...ourFacts.values()].every((r) => r.container || r.facts.duration || r.facts.resolution)) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    const FIELDS = ['duration', 'resolution', 'bitrate', 'sampleFrequency', 'nrAudioChannels',
                    'artist', 'album', 'picture', 'childCount'];
    const seconds = (d) => { const [h, m, s] = d.split(':').map(Number); return h * 3600 + m * 60 + s; };
    const facts = ['| path | field | tovls | minidlna |', '|---|---|---|---|'];
    const missing = [], unequal = [];
    for (const k of keys) {
      const x = ourFacts.get(k), y = b.get(k);
      if (!x || !y) continue;
      for (const f of FIELDS) {
        const ov = x.facts[f];
        const tv = y.facts[f] === '0' && f !== 'childCount' ? undefined : y.facts[f];  // 0: not known
        if (ov === undefined && tv === undefined) continue;
        facts.push(`| ${k} | ${f} | ${ov ?? '-'} | ${tv ?? '-'} |`);
        if (tv !== undefined && ov === undefined) missing.push(`${k} ${f}`);
        // minidlna says 2 channels and a bitrate in bits for these mono MP3s, where ffprobe says
        // what ours says (the reader's own tests hold it to ffprobe): those are shown, not held
        // to each other.
        else if (tv === undefined || ov === undefined || f === 'nrAudioChannels' || f === 'bitrate') continue;
        else if (f === 'duration' ? Math.abs(seconds(ov) - seconds(tv)) > 1 : ov !== tv)
          unequal.push(`${k} ${f}: ${ov} against ${tv}`);
      }
    }
    console.log(facts.join('\n'));
    check(missing.length === 0, `minidlna gives what tovls does not: ${missing.join(', ')}`);
    check(unequal.length === 0, `the two say other things: ${unequal.join('; ')}`);
  } finally {
    if (peer) await peer.stop();
    const ended = await srv.stop();
    if (ended.stderr) console.log(`tovls-serve stderr: ${ended.stderr}`);
  }
}

main(test);
