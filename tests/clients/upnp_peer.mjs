// Side by side with Debian's minidlna: the same folder of real media files (made by ffmpeg)
// served by tovls-serve --upnp and by a minidlnad this test starts with its own configuration,
// database and log folders, inside a network namespace of its own that holds only loopback
// (minidlna listens on every address and announces itself; there nothing leaves the test).
// upnp-device-client reads both descriptions and walks both trees with the same Browse calls,
// BrowseDirectChildren in pages of 7; both must hold the same containers and items, by title
// (minidlna titles a file without its extension, so items compare by that) and size. Prints
// the table. Skipped, saying why, only where minidlna or a namespace cannot be had.
import { spawnSync } from 'node:child_process';
import { main, check, Failure, fs, path } from './harness.mjs';
import { walk } from './upnp_walk.mjs';
import { sideBySide } from './upnp_minidlna.mjs';

// The folder both serve: videos, music in a folder of nine (two pages of 7) tagged with their
// artist and album and with the folder's art beside them, a photo, an empty folder and a text
// file neither offers; names with Japanese, '&', '<', quotes and spaces.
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
  for (let i = 1; i <= 9; i++)
    make(`Album/Track ${i}.mp3`, [...tone(i / 4), '-metadata', 'artist=The Quartet',
                                  '-metadata', 'album=First Light']);
  make('Album/folder.jpg', ['-f', 'lavfi', '-i', 'color=blue:size=160x160', '-frames:v', '1']);
  make('\u5199\u771f "q".jpg', ['-f', 'lavfi', '-i', 'testsrc=size=32x32', '-frames:v', '1']);
  fs.mkdirSync(path.join(dir, 'Empty'));
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not media\n');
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
  await sideBySide(serve, tmp, fixture, async ({ ours, theirs, d1, d2 }) => {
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
    check(keys.length === 17, `${keys.length} objects, the fixture has 17`);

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
  });
}

main(test);
