// upnp_didl: the DIDL-Lite records of the shared tree. Leans on node to find a subtitle that
// no listing holds, dirread for one that a listing does, mime for the kinds of files and text for
// the builder, percent-coding and escaping.
#include "upnp_didl.h"
#include "../include/tovls.h"  // the result codes
#include "bounds.h"
#include "dirread.h"
#include "mime.h"
#include "media_probe.h"
#include "node.h"
#include <cstdlib>
#include <cstring>

media_kind upnp_media_of(const char* name, const char** mime) {
    const char* m = mime_of(name);
    if (mime) *mime = m;
    if (strncmp(m, "video/", 6) == 0) return MEDIA_VIDEO;
    if (strncmp(m, "audio/", 6) == 0) return MEDIA_AUDIO;
    if (strncmp(m, "image/", 6) == 0) return MEDIA_IMAGE;
    return MEDIA_NONE;
}

const char* upnp_dlna_features(media_kind k) {
    if (k == MEDIA_NONE) return nullptr;
    return k == MEDIA_IMAGE ? UPNP_DLNA_IMAGE_FEATURES : UPNP_DLNA_FEATURES;
}

const char* upnp_class_of(media_kind k) {
    switch (k) {
    case MEDIA_VIDEO: return "object.item.videoItem";
    case MEDIA_AUDIO: return "object.item.audioItem.musicTrack";
    default: return "object.item.imageItem.photo";
    }
}

// Percent-decodes s[0, n) into out (outn bytes); false for a bad escape, no room, or a NUL.
static bool decode_part(const char* s, size_t n, char* out, size_t outn) {
    char tmp[OBJECT_ID_MAX_BYTES + 1];
    if (n >= sizeof tmp) return false;
    memcpy(tmp, s, n);
    tmp[n] = 0;
    size_t len = 0;
    return url_decode(tmp, out, outn, 0, &len) == 0 && strlen(out) == len;
}

// "0", or "0/" and a root's name and path, each segment non-empty. False for any other form.
bool object_parse(const char* id, object_ref* o) {
    o->top = false;
    o->root[0] = 0;
    o->rel[0] = 0;
    if (!id) return false;
    size_t n = strlen(id);
    if (n > OBJECT_ID_MAX_BYTES) return false;
    if (strcmp(id, "0") == 0) {
        o->top = true;
        return true;
    }
    if (strncmp(id, "0/", 2) != 0) return false;
    const char* s = id + 2;
    const char* slash = strchr(s, '/');
    size_t rn = slash ? (size_t)(slash - s) : strlen(s);
    if (rn == 0 || !decode_part(s, rn, o->root, sizeof o->root)) return false;
    if (!slash) return true;
    const char* rel = slash + 1;
    size_t reln = strlen(rel);
    if (reln == 0 || rel[0] == '/' || rel[reln - 1] == '/' || strstr(rel, "//")) return false;
    return decode_part(rel, reln, o->rel, sizeof o->rel);
}

// The canonical ID of the object at rel inside root ("" for the root itself).
void put_id(sbuf* b, const char* root, const char* rel) {
    sb_puts(b, "0/");
    sb_url_encode(b, root);
    if (rel && *rel) {
        sb_putc(b, '/');
        sb_url_path(b, rel, 0);
    }
}

// The ID of the parent of the object whose canonical ID is id[0, n).
void put_parent_id(sbuf* b, const char* id, size_t n) {
    const char* last = nullptr;
    for (size_t i = 0; i < n; ++i)
        if (id[i] == '/') last = id + i;
    if (!last) sb_puts(b, "-1");
    else sb_putn(b, id, (size_t)(last - id));
}

void didl_head(sbuf* b) {
    sb_puts(b, "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
               "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
               "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
               "xmlns:sec=\"http://www.sec.co.kr/\">");
}

void didl_tail(sbuf* b) { sb_puts(b, "</DIDL-Lite>"); }

// One container: id and parent already canonical; count the children when known (-1 not).
void put_container(sbuf* b, const char* id, const char* parent, const char* title,
                          int count) {
    sb_puts(b, "<container id=\"");
    sb_xml(b, id);
    sb_puts(b, "\" parentID=\"");
    sb_xml(b, parent);
    sb_puts(b, "\" restricted=\"1\" searchable=\"1\"");  // Search works below every one
    if (count >= 0) sb_printf(b, " childCount=\"%d\"", count);
    sb_puts(b, "><dc:title>");
    sb_xml(b, title);
    sb_puts(b, "</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>");
}

// "H:MM:SS.mmm", as a res element's duration reads.
static void put_duration(sbuf* b, long long ms) {
    long long s = ms / 1000;
    sb_printf(b, "%lld:%02lld:%02lld.%03lld", s / 3600, s / 60 % 60, s % 60, ms % 1000);
}

// The leading "YYYY", "YYYY-MM" or "YYYY-MM-DD" of a tag's date, as dc:date takes it; its
// length, 0 for a date of another form.
static size_t iso_date_len(const char* d) {
    auto digits = [](const char* p, int n) {
        for (int i = 0; i < n; ++i)
            if (p[i] < '0' || p[i] > '9') return false;
        return true;
    };
    if (!digits(d, 4)) return 0;
    if (d[4] != '-' || !digits(d + 5, 2)) return 4;
    if (d[7] != '-' || !digits(d + 8, 2)) return 7;
    return 10;
}

// The DLNA profile an item can name for sure, or NULL.
static const char* profile_of(const media_info* m, const char* mime) {
    if (m->mp3_layer3 && strcmp(mime, "audio/mpeg") == 0 &&
        (m->sample_rate == 32000 || m->sample_rate == 44100 || m->sample_rate == 48000))
        return "MP3";
    if (strcmp(mime, "image/jpeg") == 0 && m->width > 0 && m->height > 0) {
        int w = m->width, h = m->height;
        if (w <= 160 && h <= 160) return "JPEG_TN";
        if (w <= 640 && h <= 480) return "JPEG_SM";
        if (w <= 1024 && h <= 768) return "JPEG_MED";
        if (w <= 4096 && h <= 4096) return "JPEG_LRG";
    }
    return nullptr;
}

// text as element tag with its value XML-escaped, when it is not empty.
static void put_element(sbuf* b, const char* tag, const char* text) {
    if (!text[0]) return;
    sb_printf(b, "<%s>", tag);
    sb_xml(b, text);
    sb_printf(b, "</%s>", tag);
}

static char* kept_text(sbuf* b) {
    char* s = b->n && !b->failed ? x_strdup(sb_str(b)) : nullptr;
    sb_free(b);
    return s;
}

void didl_facts_make(const media_info* m, const char* name, int picture, didl_facts* out) {
    out->attrs = out->elems = out->title = nullptr;
    out->picture = picture || m->picture.len > 0;
    const char* mime = nullptr;
    upnp_media_of(name, &mime);
    out->profile = profile_of(m, mime);
    sbuf b;
    sb_init(&b);
    if (m->duration_ms >= 0) {
        sb_puts(&b, " duration=\"");
        put_duration(&b, m->duration_ms);
        sb_putc(&b, '"');
    }
    if (m->width > 0 && m->height > 0) sb_printf(&b, " resolution=\"%dx%d\"", m->width, m->height);
    if (m->bitrate > 0) sb_printf(&b, " bitrate=\"%lld\"", m->bitrate / 8);  // bytes a second
    if (m->sample_rate > 0) sb_printf(&b, " sampleFrequency=\"%d\"", m->sample_rate);
    if (m->channels > 0) sb_printf(&b, " nrAudioChannels=\"%d\"", m->channels);
    out->attrs = kept_text(&b);
    put_element(&b, "upnp:artist", m->artist);
    put_element(&b, "upnp:album", m->album);
    put_element(&b, "upnp:genre", m->genre);
    if (m->track > 0) sb_printf(&b, "<upnp:originalTrackNumber>%d</upnp:originalTrackNumber>", m->track);
    size_t dn = iso_date_len(m->date);
    if (dn) {
        sb_puts(&b, "<dc:date>");
        sb_putn(&b, m->date, dn);
        sb_puts(&b, "</dc:date>");
    }
    out->elems = kept_text(&b);
    if (m->title[0]) out->title = x_strdup(m->title);
}

void didl_facts_free(didl_facts* f) {
    free(f->attrs);
    free(f->elems);
    free(f->title);
    f->attrs = f->elems = f->title = nullptr;
}

long long didl_facts_bytes(const didl_facts* f) {
    const char* const held[] = {f->attrs, f->elems, f->title};
    long long n = 0;
    for (const char* s : held)
        if (s) n += (long long)strlen(s) + 1;
    return n;
}

void put_item(sbuf* b, const char* id, const char* parent, const char* name, long long size,
              const char* url, const subtitle* subs, int nsubs, const didl_facts* facts) {
    const char* mime = nullptr;
    media_kind k = upnp_media_of(name, &mime);
    sb_puts(b, "<item id=\"");
    sb_xml(b, id);
    sb_puts(b, "\" parentID=\"");
    sb_xml(b, parent);
    sb_puts(b, "\" restricted=\"1\"><dc:title>");
    if (facts && facts->title) {
        sb_xml(b, facts->title);
    } else {  // the name without its extension
        const char* dot = strrchr(name, '.');
        size_t n = dot && dot != name ? (size_t)(dot - name) : strlen(name);
        char title[LIST_NAME_MAX_BYTES + 1];
        if (n > LIST_NAME_MAX_BYTES) n = LIST_NAME_MAX_BYTES;
        memcpy(title, name, n);
        title[n] = 0;
        sb_xml(b, title);
    }
    sb_printf(b, "</dc:title><upnp:class>%s</upnp:class>", upnp_class_of(k));
    if (facts && facts->elems) sb_puts(b, facts->elems);
    if (facts && facts->picture) {  // the picture a TV shows for it
        sb_puts(b, "<upnp:albumArtURI>");
        sb_xml(b, url);
        sb_puts(b, "?thumb</upnp:albumArtURI>");
    }
    sb_printf(b, "<res size=\"%lld\"", size);
    if (facts && facts->attrs) sb_puts(b, facts->attrs);
    sb_printf(b, " protocolInfo=\"http-get:*:%s:", mime);
    if (facts && facts->profile) sb_printf(b, "DLNA.ORG_PN=%s;", facts->profile);
    sb_puts(b, upnp_dlna_features(k));
    sb_puts(b, "\">");
    sb_xml(b, url);
    sb_puts(b, "</res>");
    for (int i = 0; i < nsubs; ++i) {
        sb_printf(b, "<res protocolInfo=\"http-get:*:text/%s:*\">", subs[i].type);
        sb_xml(b, sb_str(&subs[i].url));
        sb_puts(b, "</res>");
    }
    if (nsubs > 0) {  // the caption element some TVs read instead of a second res
        sb_printf(b, "<sec:CaptionInfoEx sec:type=\"%s\">", subs[0].type);
        sb_xml(b, sb_str(&subs[0].url));
        sb_puts(b, "</sec:CaptionInfoEx>");
    }
    sb_puts(b, "</item>");
}

// The address of the file at rel inside root.
void put_url(sbuf* b, const char* base, const char* root, const char* rel) {
    sb_puts(b, base);
    sb_putc(b, '/');
    sb_url_encode(b, root);
    sb_putc(b, '/');
    sb_url_path(b, rel, 0);
}

// The subtitle names looked for beside a video, in the order they are offered.
static const struct { const char* ext; const char* type; } SUB_EXTS[] = {
    {".srt", "srt"}, {".SRT", "srt"}, {".vtt", "vtt"}, {".VTT", "vtt"}};

// The name of the subtitle beside video `name` with extension ext into out; false when the
// name has no extension or the result does not fit.
static bool subtitle_name(const char* name, const char* ext, char* out, size_t outn) {
    const char* dot = strrchr(name, '.');
    if (!dot || dot == name) return false;
    size_t stem = (size_t)(dot - name), en = strlen(ext);
    if (stem + en >= outn) return false;
    memcpy(out, name, stem);
    memcpy(out + stem, ext, en + 1);
    return true;
}

// The subtitles beside the video at dir_rel/name inside root: those the listing holds when
// one is given, else those that resolve. Returns how many went into subs; memory short on the
// way leaves one whose url is marked failed, so the answer it goes into is never sent.
int find_subtitles(const dir_listing* l, const char* base, const char* root,
                          const char* dir_rel, const char* name, subtitle* subs) {
    int n = 0;
    for (const auto& x : SUB_EXTS) {
        char sub[LIST_NAME_MAX_BYTES + 8];
        if (!subtitle_name(name, x.ext, sub, sizeof sub)) continue;
        sbuf rel;
        sb_init(&rel);
        if (*dir_rel) {
            sb_puts(&rel, dir_rel);
            sb_putc(&rel, '/');
        }
        sb_puts(&rel, sub);
        bool there;
        if (l) {
            int k = dir_find(l, sub);
            there = k >= 0 && !l->ent[k].is_dir;
        } else {
            node_scope f;
            int rc = rel.failed ? 0 : node_open(nullptr, root, sb_str(&rel), &f.n);
            there = !rel.failed && rc == 0 && f.n.kind == NODE_FILE;
            // Not looked for, as with a name cut short: memory or descriptors were short.
            if (rc == TOVLS_ENOMEM || rc == TOVLS_EBUSY) rel.failed = 1;
        }
        if (there && n < SUBS_MAX) {
            subs[n].type = x.type;
            sb_init(&subs[n].url);
            put_url(&subs[n].url, base, root, sb_str(&rel));
            if (rel.failed) subs[n].url.failed = 1;  // an address cut short is no address
            ++n;
        } else if (rel.failed && n < SUBS_MAX) {  // not looked for: the answer cannot be whole
            subs[n].type = x.type;
            sb_init(&subs[n].url);
            subs[n].url.failed = 1;
            ++n;
        }
        sb_free(&rel);
    }
    return n;
}

void free_subtitles(subtitle* subs, int n) {
    for (int i = 0; i < n; ++i) sb_free(&subs[i].url);
}
