// Search and sort side by side with Debian's minidlna, in a network namespace of its own: the
// same folder of real media files (made by ffmpeg) served by tovls-serve --upnp and by
// minidlnad. The same Search calls through upnp-device-client (videos by class, titles holding
// "Track", and the two joined by "and") return the same objects from both, by title and size;
// the pages of a search add up to its TotalMatches; a malformed criteria is fault 708; and a
// folder of Episode 1 ... Episode 12 comes in natural order, by default and sorted by title,
// descending too. Prints the table. Skipped, saying why, only where minidlna or a namespace
// cannot be had.
import { spawnSync } from 'node:child_process';
import { main, check, Failure, fs, path } from './harness.mjs';
import { browse, call, didlObjects } from './upnp_walk.mjs';
import { sideBySide } from './upnp_minidlna.mjs';

// Episodes 1 to 12 in a folder of their own, nine music tracks, two videos whose names hold
// "Track", a photo and a text file neither offers.
function fixture(ffmpeg, dir) {
  const make = (rel, args) => {
    const out = path.join(dir, rel);
    fs.mkdirSync(path.dirname(out), { recursive: true });
    const r = spawnSync(ffmpeg, ['-loglevel', 'error', '-y', ...args, out], { timeout: 30000 });
    if (r.status !== 0) throw new Failure(`ffmpeg could not make ${rel}: ${r.stderr}`);
  };
  const video = (s) => ['-f', 'lavfi', '-i', `testsrc=size=64x48:rate=5:duration=${s}`, '-pix_fmt', 'yuv420p'];
  const tone = (s) => ['-f', 'lavfi', '-i', `sine=frequency=440:duration=${s}`];
  for (let i = 1; i <= 12; i++) make(`Show/Episode ${i}.mp4`, video(1 + (i % 3)));
  for (let i = 1; i <= 9; i++) make(`Album/Track ${i}.mp3`, tone(i / 4));
  make('Clips/Track 20 live.mp4', video(2));
  make('Clips/Bonus track.mp4', video(1));
  make('Clips/photo.jpg', ['-f', 'lavfi', '-i', 'testsrc=size=32x32', '-frames:v', '1']);
  fs.writeFileSync(path.join(dir, 'Clips/Track notes.txt'), 'not media\n');
}

// Every object a Search finds, read in pages of pageSize that must add up to TotalMatches.
async function search(client, id, criteria, pageSize, sort = '') {
  const all = [];
  let total = -1;
  for (let start = 0, pages = 0; pages < 1000; pages++) {
    const r = await call(client, 'ContentDirectory', 'Search', {
      ContainerID: id, SearchCriteria: criteria, Filter: '*', StartingIndex: start,
      RequestedCount: pageSize, SortCriteria: sort,
    });
    const objs = didlObjects(r.Result);
    const returned = Number(r.NumberReturned);
    if (total < 0) total = Number(r.TotalMatches);
    check(Number(r.TotalMatches) === total, `${criteria}: TotalMatches went from ${total} to ${r.TotalMatches}`);
    check(returned === objs.length, `${criteria}: NumberReturned ${returned} but ${objs.length} objects`);
    all.push(...objs);
    start += returned;
    if (returned === 0 || start >= total || !pageSize) break;
  }
  check(all.length === total, `${criteria}: ${all.length} objects read, TotalMatches ${total}`);
  return all;
}

const key = (o) => `${o.container ? 'container' : 'item'} ${JSON.stringify(o.title)}${o.container ? '' : ` ${o.size} B`}`;

async function test(serve, buildDir, tmp) {
  await sideBySide(serve, tmp, fixture, async ({ ours, theirs, d1, d2 }) => {
    const caps = await call(ours, 'ContentDirectory', 'GetSearchCapabilities', {});
    check(caps.SearchCaps === 'dc:title,dc:creator,upnp:class,upnp:artist,upnp:album,upnp:genre',
          `SearchCaps ${caps.SearchCaps}`);
    const video = 'upnp:class derivedfrom "object.item.videoItem"';
    const track = 'dc:title contains "Track"';
    const cases = [[video, 14], [track, 11], [`${video} and ${track}`, 2],
                   [`(${track}) and @refID exists false`, 11]];
    const lines = ['| criteria | tovls | minidlna | same |', '|---|---|---|---|'];
    const differ = [];
    for (const [criteria, count] of cases) {
      const a = (await search(ours, '0/Media', criteria, 4)).map(key).sort();
      const b = (await search(theirs, '0', criteria, 4)).map(key).sort();
      const same = JSON.stringify(a) === JSON.stringify(b);
      if (!same) differ.push(criteria);
      lines.push(`| \`${criteria}\` | ${a.length}: ${a.join(', ')} | ${b.length}: ${b.join(', ')} | ${same ? 'yes' : 'NO'} |`);
      check(a.length === count, `${criteria}: ${a.length} found, the fixture has ${count}`);
    }
    console.log(lines.join('\n'));
    check(differ.length === 0, `the two find other objects for: ${differ.join('; ')}`);

    // Malformed criteria: fault 708 (upnp-device-client gives the fault as its error).
    let fault = '';
    try {
      await call(ours, 'ContentDirectory', 'Search', { ContainerID: '0', SearchCriteria: 'dc:title =',
        Filter: '*', StartingIndex: 0, RequestedCount: 0, SortCriteria: '' });
    } catch (e) { fault = `${e.code || ''} ${e.message || e}`; }
    check(/708/.test(fault), `a malformed criteria answered ${fault || 'with no fault'}`);

    // Natural order: the folder's own order, and by title ascending and descending.
    const show = (await browse(ours, '0/Media/Show', 'BrowseDirectChildren', 0, 0)).objects.map((o) => o.title);
    const episodes = Array.from({ length: 12 }, (_, i) => `Episode ${i + 1}`);
    check(JSON.stringify(show) === JSON.stringify(episodes), `the folder's order: ${show.join(', ')}`);
    const sorted = (await search(ours, '0/Media/Show', '*', 5, '+dc:title')).map((o) => o.title);
    check(JSON.stringify(sorted) === JSON.stringify(episodes), `by title: ${sorted.join(', ')}`);
    const back = await call(ours, 'ContentDirectory', 'Browse', { ObjectID: '0/Media/Show',
      BrowseFlag: 'BrowseDirectChildren', Filter: '*', StartingIndex: 0, RequestedCount: 0,
      SortCriteria: '-dc:title' });
    const down = didlObjects(back.Result).map((o) => o.title);
    check(JSON.stringify(down) === JSON.stringify([...episodes].reverse()), `by title descending: ${down.join(', ')}`);
    const peerShow = (await search(theirs, '0', `${video} and dc:title contains "Episode"`, 0, '+dc:title'))
      .map((o) => o.title);
    console.log(`tovls: ${show.join(', ')}\nminidlna sorted by title: ${peerShow.join(', ')}`);
  });
}

main(test);
