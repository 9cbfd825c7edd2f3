// fuzz_render: both listing renderers on entries with arbitrary names: the library's pieces of
// the HTML and JSON pages, put together over rows in memory as the tests' reference listing
// does (tests/support/listing_ref.cpp). The input is split on its first byte into a relative
// path and up to 20 entries, each led by a byte that picks kind (bit 0), size (bits 1-3) and
// time (bits 4-7). The JSON page must parse (a strict reader below), hold the window of entries
// asked for and give every name back byte for byte; the HTML page must keep names out of its
// markup: its '<', '>', '"' and line feeds are those of the same page with every name replaced
// by "x", and each row carries the name escaped and linked as it should be; a folder below the
// top leads with its "../" row, and a page asked for with its <base> (bit 1 of the fourth byte;
// bit 0 marks it truncated) names the folder's address encoded as the links are.
#include "bounds.h"
#include "fuzz_util.h"
#include "listing_ref.h"
#include "mime.h"
#include "text.h"
#include "tovls.h"
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void fail(const char* what) {
    fprintf(stderr, "fuzz_render: %s\n", what);
    __builtin_trap();
}
#define CHECK(c) do { if (!(c)) fail(#c); } while (0)

#define NAMES_MAX 20

// ---------------------------------------------------------------------------------------
// A strict JSON reader: objects, arrays, strings with escapes, numbers, true, false, null;
// no white space between tokens (the page has none). Strings come back decoded, numbers as text.

struct jval {
    enum kind_t { NUL, BOOL, NUM, STR, ARR, OBJ } kind = NUL;
    std::string text;                                   // STR decoded, NUM as written
    std::vector<jval> items;                            // ARR
    std::vector<std::pair<std::string, jval>> members;  // OBJ, in order
};

struct jreader {
    const char* p;
    const char* end;
    int depth = 0;

    bool lit(const char* w) {
        size_t n = strlen(w);
        if ((size_t)(end - p) < n || memcmp(p, w, n) != 0) return false;
        p += n;
        return true;
    }
    bool str(std::string* out) {
        if (p >= end || *p != '"') return false;
        ++p;
        while (p < end) {
            unsigned char c = (unsigned char)*p++;
            if (c == '"') return true;
            if (c < 0x20) return false;  // raw control bytes are not JSON
            if (c != '\\') { out->push_back((char)c); continue; }
            if (p >= end) return false;
            char e = *p++;
            switch (e) {
            case '"': out->push_back('"'); break;
            case '\\': out->push_back('\\'); break;
            case '/': out->push_back('/'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u': {
                if (end - p < 4) return false;
                unsigned v = 0;
                for (int i = 0; i < 4; ++i) {
                    int h = hexv(p[i]);
                    if (h < 0) return false;
                    v = v * 16 + (unsigned)h;
                }
                p += 4;
                if (v >= 0xD800 && v <= 0xDFFF) return false;  // the page never writes halves
                if (v < 0x80) {
                    out->push_back((char)v);
                } else if (v < 0x800) {
                    out->push_back((char)(0xC0 | (v >> 6)));
                    out->push_back((char)(0x80 | (v & 0x3F)));
                } else {
                    out->push_back((char)(0xE0 | (v >> 12)));
                    out->push_back((char)(0x80 | ((v >> 6) & 0x3F)));
                    out->push_back((char)(0x80 | (v & 0x3F)));
                }
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool digits() {
        const char* s = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        return p > s;
    }
    bool num(std::string* out) {
        const char* s = p;
        if (p < end && *p == '-') ++p;
        if (p < end && *p == '0') ++p;
        else if (!(p < end && *p >= '1' && *p <= '9') || !digits()) return false;
        if (p < end && *p == '.') { ++p; if (!digits()) return false; }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end && (*p == '+' || *p == '-')) ++p;
            if (!digits()) return false;
        }
        out->assign(s, (size_t)(p - s));
        return true;
    }
    bool value(jval* v) {
        if (p >= end || ++depth > 16) return false;
        bool ok = false;
        char c = *p;
        if (c == '{') {
            v->kind = jval::OBJ;
            ++p;
            ok = p < end && *p == '}' ? (++p, true) : false;
            while (!ok) {
                std::pair<std::string, jval> m;
                if (!str(&m.first) || !lit(":") || !value(&m.second)) break;
                v->members.push_back(m);
                if (lit("}")) { ok = true; break; }
                if (!lit(",")) break;
            }
        } else if (c == '[') {
            v->kind = jval::ARR;
            ++p;
            ok = p < end && *p == ']' ? (++p, true) : false;
            while (!ok) {
                jval x;
                if (!value(&x)) break;
                v->items.push_back(x);
                if (lit("]")) { ok = true; break; }
                if (!lit(",")) break;
            }
        } else if (c == '"') {
            v->kind = jval::STR;
            ok = str(&v->text);
        } else if (c == 't' || c == 'f') {
            v->kind = jval::BOOL;
            ok = lit(c == 't' ? "true" : "false");
        } else if (c == 'n') {
            ok = lit("null");
        } else {
            v->kind = jval::NUM;
            ok = num(&v->text);
        }
        --depth;
        return ok;
    }
};

static bool parse_json(const char* s, size_t n, jval* out) {
    jreader r{s, s + n};
    return r.value(out) && r.p == r.end;
}

// ---------------------------------------------------------------------------------------
// What the pages must hold, written from the escaping rules

static std::string want_html(const std::string& s) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        if (c == '&') o += "&amp;";
        else if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else if (c == '"') o += "&quot;";
        else if (c == '\'') o += "&#x27;";
        else if (c < 0x20) { o += "&#x"; o += HEX[c >> 4]; o += HEX[c & 15]; o += ';'; }
        else o += (char)c;
    }
    return o;
}

static std::string want_url(const std::string& s) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) o += (char)c;
        else { o += '%'; o += HEX[c >> 4]; o += HEX[c & 15]; }
    }
    return o;
}

// The size cell: the exact count in the title, the size in binary units with one decimal
// (bytes under 1 KiB), worked out in long double, which holds every size here exactly enough.
static std::string size_cell(long long v) {
    std::string o = "        <td class=\"length\" title=\"" + std::to_string(v) + " bytes\">";
    if (v < 1024) return o + std::to_string(v) + " B</td>\n";
    static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int k = 0;
    long double x = (long double)v / 1024;
    while (k < 5 && x >= 1024) {
        x /= 1024;
        ++k;
    }
    long long tenths = (long long)(x * 10 + 0.5L);
    if (tenths >= 10240 && k < 5) {
        x /= 1024;
        ++k;
        tenths = (long long)(x * 10 + 0.5L);
    }
    return o + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + UNITS[k] +
           "</td>\n";
}

// What a JSON string holds for the name s: each byte that starts no well-formed UTF-8 sequence
// (RFC 3629 table 3-7 rows) as U+FFFD, the rest unchanged.
static std::string want_json_text(const std::string& s) {
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k)
            ok = k == 1 ? (p[i + 1] >= lo && p[i + 1] <= hi) : (p[i + k] >= 0x80 && p[i + k] <= 0xBF);
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += 1;
        }
    }
    return out;
}

static size_t count_of(const char* s, size_t n, char c) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) k += s[i] == c;
    return k;
}

static const long long SIZES[8] = {0, 1, 999, 1000, 1234567, 5, 1000000, LLONG_MAX};
// Times: ordinary ones, four-digit-year edges, and ones the calendar conversion cannot or can
// only just hold (a year past 2^31 still converts, but no longer fits an int once 1900 is added).
static const long long TIMES[16] = {0, 1700000000, -1, 253402300799LL, 86399, 951782400,
                                    4102444800LL, 1000000000000000LL, -62135596800LL,
                                    253402300800LL, 2147483647LL, -2147483648LL,
                                    67767979389220656LL, -67767979389220656LL, LLONG_MAX, LLONG_MIN};
static const int WINDOW[16] = {0, 1, 2, 3, 5, 10, 19, 20, 21, -1, -5, INT_MIN, INT_MAX,
                               500, 501, 1000};

// ---------------------------------------------------------------------------------------

static void check_json(const tovls_dent* e, int n, int offset, int limit) {
    sbuf b;
    sb_init(&b);
    CHECK(render_json(&b, e, n, offset, limit, 0) == 0);
    CHECK(!b.failed && strlen(sb_str(&b)) == b.n);
    jval top;
    CHECK(parse_json(sb_str(&b), b.n, &top));
    CHECK(top.kind == jval::OBJ && top.members.size() == 2);
    CHECK(top.members[0].first == "items" && top.members[1].first == "next");
    const jval& items = top.members[0].second;
    const jval& next = top.members[1].second;
    CHECK(items.kind == jval::ARR);

    long long start = offset > 0 ? offset : 0, stop = n;
    if (start < n) {
        long long count = (limit >= 1 && limit <= JSON_PAGE_MAX_ITEMS) ? limit : JSON_PAGE_MAX_ITEMS;
        if (start + count < stop) stop = start + count;
    }
    long long shown = start < n ? stop - start : 0;
    CHECK((long long)items.items.size() == shown);
    if (stop < n) CHECK(next.kind == jval::STR && next.text == std::to_string(stop));
    else CHECK(next.kind == jval::NUL);

    for (long long i = 0; i < shown; ++i) {
        const tovls_dent& x = e[start + i];
        const jval& it = items.items[(size_t)i];
        CHECK(it.kind == jval::OBJ);
        size_t k = 0;
        const auto& m = it.members;
        CHECK(m.size() == (x.is_dir ? 4u : 5u));
        CHECK(m[k].first == "name" && m[k].second.kind == jval::STR && m[k].second.text == want_json_text(x.name));
        ++k;
        CHECK(m[k].first == "kind" && m[k].second.text == (x.is_dir ? "dir" : "file"));
        ++k;
        if (!x.is_dir) {
            CHECK(m[k].first == "size" && m[k].second.kind == jval::NUM);
            CHECK(m[k].second.text == std::to_string(x.size));
            ++k;
        }
        CHECK(m[k].first == "mtime_unix" && m[k].second.kind == jval::NUM);
        CHECK(m[k].second.text == std::to_string(x.mtime));
        ++k;
        CHECK(m[k].first == "href" && m[k].second.kind == jval::STR);
        CHECK(m[k].second.text == want_url(x.name) + (x.is_dir ? "/" : ""));
    }
    sb_free(&b);
}

static void check_html(const tovls_dent* e, int n, const std::string& rel, int trunc,
                       int with_base) {
    std::string shown = "/r" + (rel.empty() ? std::string() : "/" + rel);
    bool below_top = rel.find_first_not_of('/') != std::string::npos;
    sbuf b;
    sb_init(&b);
    CHECK(render_html(&b, "r", rel.c_str(), e, n, trunc, with_base) == 0);  // any path length
    CHECK(!b.failed && strlen(sb_str(&b)) == b.n);
    const char* page = sb_str(&b);

    // The same page with every name and each name of the path replaced by "x" (of the same
    // kind for a file that plays or shows, so the page offers Play all and the grid as the real
    // one does, and the heading links as many folders): only names differ.
    std::vector<tovls_dent> plain(e, e + n);
    char xname[] = "x", xaudio[] = "x.mp3", xvideo[] = "x.mp4", ximage[] = "x.jpg";
    for (tovls_dent& x : plain) {
        const char* t = x.is_dir ? "" : mime_of(x.name);
        x.name = !x.is_dir && mime_playable(x.name) && strncmp(t, "video/", 6) == 0 ? xvideo
                 : !x.is_dir && mime_playable(x.name)                           ? xaudio
                 : strncmp(t, "image/", 6) == 0 || strncmp(t, "video/", 6) == 0  ? ximage
                                                                                 : xname;
    }
    sbuf p;
    sb_init(&p);
    std::string plain_path;  // each name of the path an "x", the slashes kept
    for (size_t i = 0; i < rel.size(); ++i)
        if (rel[i] == '/') plain_path += '/';
        else if (i == 0 || rel[i - 1] == '/') plain_path += 'x';
    if (rel.size() >= REL_BYTES) plain_path.assign(rel.size(), 'x');  // a path too long to link
    const char* plain_rel = plain_path.c_str();
    CHECK(render_html(&p, "r", plain_rel, plain.data(), n, trunc, with_base) == 0);
    for (char c : {'<', '>', '"', '\n'})
        CHECK(count_of(page, b.n, c) == count_of(p.s, p.n, c));
    for (size_t i = 0; i < b.n; ++i)
        CHECK((unsigned char)page[i] >= 0x20 || page[i] == '\n');
    sb_free(&p);

    std::string esc = want_html(shown);
    CHECK(strstr(page, ("<title>Index of " + esc + "</title>").c_str()));
    // The heading links the roots and every folder on the way; its text is the path shown.
    const char* h1 = strstr(page, "<h1>Index of <a href=\"/\">/</a>");
    CHECK(h1);
    const char* h1_end = strstr(h1, "</h1>");
    CHECK(h1_end);
    std::string heading;
    bool in_tag = false;
    for (const char* c = h1 + 4; c < h1_end; ++c) {
        if (*c == '<') in_tag = true;
        else if (*c == '>') in_tag = false;
        else if (!in_tag) heading += *c;
    }
    CHECK(heading == "Index of " + esc);
    CHECK((strstr(page, "<!-- listing truncated -->") != nullptr) == (trunc != 0));
    CHECK((strstr(page, "<tr class=\"parent\">") != nullptr) == below_top);
    std::string base = "/r/";
    for (char c : rel) base += c == '/' ? std::string("/") : want_url(std::string(1, c));
    if (!rel.empty()) base += '/';
    const char* at = strstr(page, "<base href=\"");
    CHECK((at != nullptr) == (with_base != 0));
    const std::string base_line = "<base href=\"" + base + "\">\n  <title>";
    if (at) CHECK(strncmp(at, base_line.c_str(), base_line.size()) == 0);
    for (int i = 0; i < n; ++i) {
        const char* slash = e[i].is_dir ? "/" : "";
        std::string row = std::string("<tr class=\"") + (e[i].is_dir ? "directory" : "file") +
                          "\">\n        <td class=\"name\"><a href=\"./" + want_url(e[i].name) +
                          slash + "\">" + want_html(e[i].name) + slash + "</a>";
        if (!e[i].is_dir && mime_playable(e[i].name))  // the player from this file on
            row += " <a class=\"play1\" rel=\"nofollow\" href=\"./" + want_url(e[i].name) +
                   "?view=play\" aria-label=\"Play\">\xe2\x96\xb6</a>";
        row += "</td>\n";
        row += e[i].is_dir ? std::string("        <td class=\"length\"></td>\n")
                           : size_cell(e[i].size);
        CHECK(strstr(page, row.c_str()));
    }
    sb_free(&b);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    if (n < 4) return 0;
    char sep = (char)d[0];
    int offset = WINDOW[d[1] & 15], limit = WINDOW[d[2] & 15], trunc = d[3] & 1;
    int with_base = (d[3] >> 1) & 1;
    std::vector<std::string> pieces(1);
    for (size_t i = 4; i < n && pieces.size() <= NAMES_MAX + 1; ++i) {
        if ((char)d[i] == sep) pieces.emplace_back();
        else pieces.back().push_back((char)d[i]);
    }
    std::string rel = pieces[0].substr(0, pieces[0].find('\0'));

    std::vector<std::string> names;
    std::vector<tovls_dent> e;
    for (size_t i = 1; i < pieces.size() && e.size() < NAMES_MAX; ++i) {
        unsigned meta = pieces[i].empty() ? 0 : (unsigned char)pieces[i][0];
        std::string name = pieces[i].empty() ? std::string() : pieces[i].substr(1);
        names.push_back(name.substr(0, name.find('\0')));
        tovls_dent x;
        x.name = nullptr;
        x.is_dir = meta & 1;
        x.size = x.is_dir ? -1 : SIZES[(meta >> 1) & 7];
        x.mtime = TIMES[(meta >> 4) & 15];
        e.push_back(x);
    }
    for (size_t i = 0; i < e.size(); ++i) e[i].name = const_cast<char*>(names[i].c_str());

    check_json(e.data(), (int)e.size(), offset, limit);
    check_html(e.data(), (int)e.size(), rel, trunc, with_base);
    return 0;
}
