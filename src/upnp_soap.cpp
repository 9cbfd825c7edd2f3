// upnp_soap: the control envelope reader. A cursor over the body's bytes reads tags, skips
// comments, processing instructions and a Header, and decodes each argument's text into the
// call's own buffer; nothing is allocated. Leans on nothing but the sizes and the result codes.
#include "upnp_soap.h"
#include <cstring>

#define SOAP_XML_NEST_MAX 16  // elements within a skipped Header at most

struct xml_cur {
    const char* p;
    const char* e;
};

struct xml_tag {
    const char* name;   // the qualified name as written
    size_t n;
    size_t local;       // where the local name starts within it
    const char* attrs;  // the attributes' text, up to the tag's end
    const char* attrs_end;
    bool empty;         // <x/>
};

static bool at(const xml_cur* c, const char* s) {
    size_t n = strlen(s);
    return (size_t)(c->e - c->p) >= n && memcmp(c->p, s, n) == 0;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static void skip_blanks(xml_cur* c) {
    while (c->p < c->e && is_blank(*c->p)) ++c->p;
}

// Moves past the first `end` at or after the cursor; false when there is none.
static bool skip_past(xml_cur* c, const char* end) {
    size_t n = strlen(end);
    for (const char* q = c->p; (size_t)(c->e - q) >= n; ++q)
        if (memcmp(q, end, n) == 0) {
            c->p = q + n;
            return true;
        }
    return false;
}

// Blanks, comments and processing instructions between elements. False on one left open.
static bool skip_misc(xml_cur* c) {
    for (;;) {
        skip_blanks(c);
        if (at(c, "<!--")) {
            c->p += 4;
            if (!skip_past(c, "-->")) return false;
        } else if (at(c, "<?")) {
            c->p += 2;
            if (!skip_past(c, "?>")) return false;
        } else {
            return true;
        }
    }
}

static bool name_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

static bool name_byte(unsigned char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

static bool read_name(xml_cur* c, const char** s, size_t* n) {
    if (c->p == c->e || !name_start((unsigned char)*c->p)) return false;
    *s = c->p;
    while (c->p < c->e && name_byte((unsigned char)*c->p)) ++c->p;
    *n = (size_t)(c->p - *s);
    return true;
}

// A start tag at the cursor, its attributes checked for form and kept for lookups.
static bool start_tag(xml_cur* c, xml_tag* t) {
    if (!at(c, "<")) return false;
    ++c->p;
    if (!read_name(c, &t->name, &t->n)) return false;
    // A prefix and a local name, neither empty, at most one ':' between them.
    const char* colon = static_cast<const char*>(memchr(t->name, ':', t->n));
    t->local = colon ? (size_t)(colon - t->name) + 1 : 0;
    if (colon && (colon == t->name || t->local == t->n ||
                  memchr(colon + 1, ':', t->n - t->local) ||
                  !name_start((unsigned char)t->name[t->local])))
        return false;
    t->attrs = c->p;
    for (;;) {
        const char* before = c->p;
        skip_blanks(c);
        if (at(c, "/>") || at(c, ">")) {
            t->attrs_end = c->p;
            t->empty = *c->p == '/';
            c->p += t->empty ? 2 : 1;
            return true;
        }
        const char* an;
        size_t ann;
        if (c->p == before || !read_name(c, &an, &ann)) return false;  // blanks before each
        skip_blanks(c);
        if (!at(c, "=")) return false;
        ++c->p;
        skip_blanks(c);
        if (c->p == c->e || (*c->p != '"' && *c->p != '\'')) return false;
        char q = *c->p++;
        const char* close = static_cast<const char*>(memchr(c->p, q, (size_t)(c->e - c->p)));
        if (!close || memchr(c->p, '<', (size_t)(close - c->p))) return false;
        c->p = close + 1;
    }
}

static bool local_is(const xml_tag* t, const char* want) {
    size_t n = t->n - t->local;
    return n == strlen(want) && memcmp(t->name + t->local, want, n) == 0;
}

// The end tag of t at the cursor.
static bool end_tag(xml_cur* c, const xml_tag* t) {
    if (!at(c, "</")) return false;
    c->p += 2;
    if ((size_t)(c->e - c->p) < t->n || memcmp(c->p, t->name, t->n) != 0) return false;
    c->p += t->n;
    skip_blanks(c);
    if (!at(c, ">")) return false;
    ++c->p;
    return true;
}

// The value of the attribute called name on t, undecoded (a namespace needs no decoding to
// be compared with the form every client writes). False when t has none.
static bool attr_of(const xml_tag* t, const char* name, const char** v, size_t* vn) {
    xml_cur c = {t->attrs, t->attrs_end};
    size_t want = strlen(name);
    for (;;) {
        skip_blanks(&c);
        const char* an;
        size_t ann;
        if (!read_name(&c, &an, &ann)) return false;
        skip_blanks(&c);
        ++c.p;  // '=': the form was checked when the tag was read
        skip_blanks(&c);
        char q = *c.p++;
        const char* close = static_cast<const char*>(memchr(c.p, q, (size_t)(c.e - c.p)));
        if (ann == want && memcmp(an, name, want) == 0) {
            *v = c.p;
            *vn = (size_t)(close - c.p);
            return true;
        }
        c.p = close + 1;
    }
}

// Everything of an element whose start tag t was read, nested ones included, up to and past
// its end tag. depth bounds the nesting.
static bool skip_element(xml_cur* c, const xml_tag* t, int depth) {
    if (t->empty) return true;
    if (depth > SOAP_XML_NEST_MAX) return false;
    for (;;) {
        const char* lt = static_cast<const char*>(memchr(c->p, '<', (size_t)(c->e - c->p)));
        if (!lt) return false;
        c->p = lt;
        if (at(c, "</")) return end_tag(c, t);
        if (at(c, "<!--")) {
            c->p += 4;
            if (!skip_past(c, "-->")) return false;
        } else if (at(c, "<![CDATA[")) {
            c->p += 9;
            if (!skip_past(c, "]]>")) return false;
        } else if (at(c, "<?")) {
            c->p += 2;
            if (!skip_past(c, "?>")) return false;
        } else {
            xml_tag inner;
            if (!start_tag(c, &inner) || !skip_element(c, &inner, depth + 1)) return false;
        }
    }
}

// Appends code point cp as UTF-8 to out's text; false when there is no room.
static bool put_utf8(soap_call* out, unsigned cp) {
    char u[4];
    size_t k;
    if (cp < 0x80) { u[0] = (char)cp; k = 1; }
    else if (cp < 0x800) {
        u[0] = (char)(0xC0 | cp >> 6); u[1] = (char)(0x80 | (cp & 0x3F)); k = 2;
    }
    else if (cp < 0x10000) {
        u[0] = (char)(0xE0 | cp >> 12); u[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        u[2] = (char)(0x80 | (cp & 0x3F)); k = 3;
    } else {
        u[0] = (char)(0xF0 | cp >> 18); u[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        u[2] = (char)(0x80 | ((cp >> 6) & 0x3F)); u[3] = (char)(0x80 | (cp & 0x3F)); k = 4;
    }
    if (out->used + k >= sizeof out->text) return false;
    memcpy(out->text + out->used, u, k);
    out->used += k;
    return true;
}

// The reference at the cursor ('&'): one of the five entities, or a character reference to a
// character XML allows.
static bool put_reference(xml_cur* c, soap_call* out) {
    const char* semi = static_cast<const char*>(memchr(c->p, ';', (size_t)(c->e - c->p)));
    if (!semi || semi - c->p > 10) return false;
    const char* r = c->p + 1;
    size_t rn = (size_t)(semi - r);
    unsigned cp = 0;
    static const struct { const char* name; char ch; } NAMED[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool found = false;
    for (const auto& x : NAMED)
        if (rn == strlen(x.name) && memcmp(r, x.name, rn) == 0) {
            cp = (unsigned char)x.ch;
            found = true;
        }
    if (!found) {
        if (rn < 2 || r[0] != '#') return false;
        bool hex = r[1] == 'x';
        size_t i = hex ? 2 : 1;
        if (i == rn) return false;
        for (; i < rn; ++i) {
            char d = r[i];
            int v = (d >= '0' && d <= '9') ? d - '0'
                    : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                    : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
            if (v < 0) return false;
            cp = cp * (hex ? 16 : 10) + (unsigned)v;
            if (cp > 0x10FFFF) return false;
        }
        bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
        if (!allowed) return false;
    }
    c->p = semi + 1;
    return put_utf8(out, cp);
}

// The text of an argument up to its end tag's "</", decoded into out's text and terminated.
static bool read_text(xml_cur* c, soap_call* out) {
    while (c->p < c->e) {
        unsigned char ch = (unsigned char)*c->p;
        if (ch == '<') {
            if (at(c, "</")) {
                if (out->used >= sizeof out->text) return false;
                out->text[out->used++] = 0;
                return true;
            }
            if (at(c, "<!--")) {
                c->p += 4;
                if (!skip_past(c, "-->")) return false;
                continue;
            }
            if (!at(c, "<![CDATA[")) return false;  // an element inside an argument
            c->p += 9;
            const char* from = c->p;
            if (!skip_past(c, "]]>")) return false;
            size_t k = (size_t)(c->p - 3 - from);
            for (size_t i = 0; i < k; ++i) {
                unsigned char b = (unsigned char)from[i];
                if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
            }
            if (out->used + k >= sizeof out->text) return false;
            memcpy(out->text + out->used, from, k);
            out->used += k;
            continue;
        }
        if (ch == '&') {
            if (!put_reference(c, out)) return false;
            continue;
        }
        if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') return false;
        if (out->used + 1 >= sizeof out->text) return false;
        out->text[out->used++] = (char)ch;
        ++c->p;
    }
    return false;
}

// The namespace the prefix of t's name is bound to, looked up on t and the elements around it
// (innermost first), into out (outn bytes): "" when it is unbound or does not fit.
static void namespace_of(const xml_tag* t, const xml_tag* const* around, int na, char* out,
                         size_t outn) {
    char attr[SOAP_NAME_MAX_BYTES + 8] = "xmlns";
    size_t plen = t->local ? t->local - 1 : 0;
    if (plen) {
        if (plen > SOAP_NAME_MAX_BYTES) plen = SOAP_NAME_MAX_BYTES;
        attr[5] = ':';
        memcpy(attr + 6, t->name, plen);
        attr[6 + plen] = 0;
    }
    out[0] = 0;
    const char* v;
    size_t vn;
    bool found = attr_of(t, attr, &v, &vn);
    for (int i = 0; !found && i < na; ++i) found = attr_of(around[i], attr, &v, &vn);
    if (found && vn < outn) {
        memcpy(out, v, vn);
        out[vn] = 0;
    }
}

int soap_parse(const char* body, size_t n, soap_call* out) {
    out->action[0] = 0;
    out->service[0] = 0;
    out->nargs = 0;
    out->used = 0;
    if (!body || n > SOAP_BODY_MAX_BYTES) return SOAP_BAD_XML;
    xml_cur c = {body, body + n};
    if (at(&c, "\xEF\xBB\xBF")) c.p += 3;  // a byte-order mark
    xml_tag env, top, action;
    if (!skip_misc(&c) || !start_tag(&c, &env) || !local_is(&env, "Envelope") || env.empty)
        return SOAP_BAD_XML;
    for (;;) {  // an optional Header, then the Body
        if (!skip_misc(&c) || !start_tag(&c, &top)) return SOAP_BAD_XML;
        if (local_is(&top, "Body")) break;
        if (!local_is(&top, "Header") || !skip_element(&c, &top, 1)) return SOAP_BAD_XML;
    }
    if (top.empty || !skip_misc(&c) || !start_tag(&c, &action)) return SOAP_BAD_XML;
    size_t an = action.n - action.local;
    if (an <= SOAP_NAME_MAX_BYTES) {  // a longer name is no action: the answer says so
        memcpy(out->action, action.name + action.local, an);
        out->action[an] = 0;
    }
    const xml_tag* const around[] = {&top, &env};
    namespace_of(&action, around, 2, out->service, sizeof out->service);
    bool bad_args = false;
    while (!action.empty) {
        if (!skip_misc(&c)) return SOAP_BAD_XML;
        if (at(&c, "</")) {
            if (!end_tag(&c, &action)) return SOAP_BAD_XML;
            break;
        }
        xml_tag a;
        if (!start_tag(&c, &a)) return SOAP_BAD_XML;
        size_t start = out->used;
        if (a.empty) {
            if (out->used >= sizeof out->text) return SOAP_BAD_XML;
            out->text[out->used++] = 0;
        } else if (!read_text(&c, out) || !end_tag(&c, &a)) {
            return SOAP_BAD_XML;
        }
        size_t nn = a.n - a.local;
        if (nn > SOAP_NAME_MAX_BYTES || out->nargs == SOAP_ARGS_MAX) {
            bad_args = true;
            continue;
        }
        soap_arg* x = &out->arg[out->nargs];
        memcpy(x->name, a.name + a.local, nn);
        x->name[nn] = 0;
        if (soap_arg_value(out, x->name)) bad_args = true;  // named twice
        x->value = out->text + start;
        out->nargs += 1;
    }
    if (!skip_misc(&c) || !end_tag(&c, &top) || !skip_misc(&c) || !end_tag(&c, &env) ||
        !skip_misc(&c) || c.p != c.e)
        return SOAP_BAD_XML;
    return bad_args ? SOAP_BAD_ARGS : 0;
}

const char* soap_arg_value(const soap_call* c, const char* name) {
    for (int i = 0; i < c->nargs; ++i)
        if (strcmp(c->arg[i].name, name) == 0) return c->arg[i].value;
    return nullptr;
}
