// upnp_walk: the UPnP control point the media server tests share, upnp-device-client reading a
// description and calling Browse: a page of one container's children, and the walk of a whole
// tree in pages of a given size, each object with its title, class, size and URL as the
// DIDL-Lite says them (entities decoded by the XML reader). Every call is bounded in time.
import { createRequire } from 'node:module';
import { Failure, check } from './harness.mjs';

const require = createRequire(import.meta.url);

// The client's module, or null when npm ci has not installed it.
export function loadClient() {
  try { return require('upnp-device-client'); } catch { return null; }
}

function withTimeout(p, ms, what) {
  let t;
  return Promise.race([p, new Promise((_, rej) => {
    t = setTimeout(() => rej(new Failure(`${what}: no answer within ${ms} ms`)), ms);
  })]).finally(() => clearTimeout(t));
}

export function call(client, service, action, args, ms = 10000) {
  return withTimeout(new Promise((resolve, reject) => {
    client.callAction(service, action, args, (err, r) => (err ? reject(err) : resolve(r)));
  }), ms, `${action}`);
}

export function description(client, ms = 10000) {
  return withTimeout(new Promise((resolve, reject) => {
    client.getDeviceDescription((err, d) => (err ? reject(err) : resolve(d)));
  }), ms, 'the device description');
}

// The objects of a DIDL-Lite text: { id, parent, container, title, cls, size, url, subs,
// facts }, facts what the object says of its media (each undefined when not said).
export function didlObjects(text) {
  const et = require('elementtree');
  const doc = et.parse(text);
  const out = [];
  for (const e of doc.getroot().getchildren()) {
    const tag = e.tag.replace(/^.*:/, '');
    if (tag !== 'container' && tag !== 'item') continue;
    const res = e.findall('./res');
    const media = res.find((r) => !/^http-get:\*:text\//.test(r.get('protocolInfo') || ''));
    out.push({
      id: e.get('id'), parent: e.get('parentID'), container: tag === 'container',
      title: e.findtext('./dc:title'), cls: e.findtext('./upnp:class'),
      size: media && media.get('size') !== undefined ? Number(media.get('size')) : null,
      url: media ? media.text : null,
      protocol: media ? media.get('protocolInfo') : null,
      subs: res.filter((r) => r !== media).map((r) => r.text),
      facts: {
        duration: media ? media.get('duration') : undefined,
        resolution: media ? media.get('resolution') : undefined,
        bitrate: media ? media.get('bitrate') : undefined,
        sampleFrequency: media ? media.get('sampleFrequency') : undefined,
        nrAudioChannels: media ? media.get('nrAudioChannels') : undefined,
        artist: e.findtext('./upnp:artist') || undefined,
        album: e.findtext('./upnp:album') || undefined,
        picture: e.findtext('./upnp:albumArtURI') ? 'yes' : undefined,
        childCount: e.get('childCount'),
      },
    });
  }
  return out;
}

// One Browse call: { objects, returned, total, updateId }.
export async function browse(client, id, flag, start = 0, count = 0) {
  const r = await call(client, 'ContentDirectory', 'Browse', {
    ObjectID: id, BrowseFlag: flag, Filter: '*', StartingIndex: start, RequestedCount: count,
    SortCriteria: '',
  });
  return { objects: didlObjects(r.Result), returned: Number(r.NumberReturned),
           total: Number(r.TotalMatches), updateId: Number(r.UpdateID) };
}

// Every child of container id in pages of pageSize, checking that the pages add up exactly.
export async function children(client, id, pageSize) {
  const all = [];
  let total = -1;
  for (let start = 0, pages = 0; pages < 10000; pages++) {
    const p = await browse(client, id, 'BrowseDirectChildren', start, pageSize);
    if (total < 0) total = p.total;
    check(p.total === total, `${id}: TotalMatches went from ${total} to ${p.total} while paging`);
    check(p.returned === p.objects.length,
          `${id}: NumberReturned ${p.returned} but ${p.objects.length} objects`);
    if (pageSize) check(p.returned <= pageSize, `${id}: ${p.returned} objects for a page of ${pageSize}`);
    all.push(...p.objects);
    start += p.returned;
    if (p.returned === 0 || start >= total || !pageSize) break;
  }
  check(all.length === total, `${id}: ${all.length} children read, TotalMatches ${total}`);
  return all;
}

// The tree below container id: one row per object with its path of titles from there,
// containers walked in pages of pageSize, depth bounded.
export async function walk(client, id, pageSize, prefix = '', depth = 0, rows = []) {
  check(depth < 16, `${id}: deeper than 16 containers`);
  for (const o of await children(client, id, pageSize)) {
    const p = prefix ? `${prefix}/${o.title}` : o.title;
    rows.push({ ...o, path: p });
    if (o.container) await walk(client, o.id, pageSize, p, depth + 1, rows);
  }
  return rows;
}
