// tovls-serve: the demo host. Registers each PATH as a root, starts the server, prints one link
// per root (a folder's listing, or the one file of a file root), every URL it can be reached
// at with its interface (and a QR code of the first home-network one where libqrencode was
// found), and serves until SIGINT or SIGTERM, printing URLs that come and go. It uses the
// public header alone, as an app would.
//   tovls-serve [--lan] [--bind IP]... [--port N] [--threads N] [--max-connections N] [--key-file FILE]
//               [--qr-key] [--allow-host NAME]... [--cors ORIGIN] [--poll SECONDS] [--upnp]
//               [--name NAME] [NAME=]PATH...        (--help: a line for each)
#include "tovls.h"
#include <cctype>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef TOVLS_HAVE_QRENCODE
#include <qrencode.h>
#endif
#include <string>
#include <vector>

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int) { g_stop = 1; }

static int fail(const std::string& msg) {
    fprintf(stderr, "tovls-serve: %s\n", msg.c_str());
    return 2;
}

// A line that does not stop the start: what will not work as the user may think, and why.
static void say(const char* kind, const std::string& msg) {
    fprintf(stderr, "tovls-serve: %s: %s\n", kind, msg.c_str());
}

// Every option: its name, the word its value is named by (none for a switch), whether it may
// be given more than once, and its line of --help. The usage line, --help and the parser all
// read this table.
struct option_word { const char* opt; const char* value; bool many; const char* help; };
static const option_word OPTIONS[] = {
    {"--lan", nullptr, false, "serve the home network, followed as it changes (what TVs reach)"},
    {"--bind", "IP", true, "serve this address (up to 8; 127.0.0.1 alone without it or --lan)"},
    {"--port", "N", false, "the port, 3321 unless given; 0 takes any free one"},
    {"--threads", "N", false, "worker threads, 1..16"},
    {"--max-connections", "N", false, "connections served at once, 1..65536"},
    {"--key-file", "FILE", false, "require the key on FILE's first line on every request"},
    {"--qr-key", nullptr, false, "put the key in the QR code and url lines (who sees it gets in)"},
    {"--allow-host", "NAME", true, "accept requests that call this server NAME"},
    {"--cors", "ORIGIN", false, "let pages of ORIGIN (http://192.168.1.5:8080) read the answers"},
    {"--poll", "SECONDS", false,
     "every SECONDS, print changed: NAME for a root whose top level changed"},
    {"--upnp", nullptr, false, "start the media server TVs find by themselves (with --lan)"},
    {"--name", "NAME", false, "the name TVs list the media server by, 1..64 bytes"},
    {"--help", nullptr, false, "this help (also -h)"}};

// "usage: tovls-serve [--lan] [--bind IP]... [NAME=]PATH...", from the table.
static std::string usage_line(void) {
    std::string u = "usage: tovls-serve";
    for (const option_word& o : OPTIONS) {
        if (strcmp(o.opt, "--help") == 0) continue;
        u += std::string(" [") + o.opt + (o.value ? std::string(" ") + o.value : "") + "]";
        if (o.many) u += "...";
    }
    return u + " [NAME=]PATH...";
}

static void print_help(void) {
    printf("%s\n\n", usage_line().c_str());
    printf("Serves each PATH, a folder or a file, as a root named NAME or after the path's last\n"
           "part (the current folder as \"files\" when no PATH is given), prints the links to\n"
           "open, and runs until Ctrl-C.\n\n");
    for (const option_word& o : OPTIONS) {
        std::string left = std::string(o.opt) + (o.value ? std::string(" ") + o.value : "");
        printf("  %-22s %s\n", left.c_str(), o.help);
    }
}

static const option_word* find_option(const std::string& a) {
    for (const option_word& o : OPTIONS)
        if (a == o.opt) return &o;
    return nullptr;
}

// What is wrong with an argument that looks like an option but is none, then the usage.
static int fail_unknown(const std::string& a) {
    size_t eq = a.find('=');
    const option_word* o = eq == std::string::npos ? nullptr : find_option(a.substr(0, eq));
    std::string m = "unknown option " + a;
    if (o && o->value) m += std::string(" (write ") + o->opt + " " + a.substr(eq + 1) + ")";
    return fail(m + "\n" + usage_line());
}

// The library's message, and the system's words for an errno it names ("(errno 98)").
static int fail_lib(const std::string& context) {
    std::string m = tovls_last_error();
    size_t at = m.find("(errno ");
    if (at != std::string::npos) {
        int e = atoi(m.c_str() + at + 7);
        if (e > 0) m += std::string(": ") + strerror(e);
        if (e == EADDRINUSE)
            m += "; another program holds the port: choose another with --port N, or --port 0 "
                 "for any free one";
    }
    if (!context.empty()) m += " (" + context + ")";
    return fail(m);
}

// The last component of the canonical form of path ("" when it has none, as for "/").
static std::string last_component(const std::string& path) {
    char* canon = realpath(path.c_str(), nullptr);
    std::string p = canon ? canon : path;
    free(canon);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The first line of a file without its line end and trailing blanks; false, with errno the
// system's reason, when it cannot be read (a folder among them).
static bool read_first_line(const char* file, std::string* out) {
    FILE* f = fopen(file, "rb");
    if (!f) return false;
    out->clear();
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') out->push_back((char)c);
    if (ferror(f)) {
        int e = errno;
        fclose(f);
        errno = e;
        return false;
    }
    fclose(f);
    while (!out->empty() && (out->back() == '\r' || out->back() == ' ' || out->back() == '\t'))
        out->pop_back();
    return true;
}

#define ROOT_NAME_MAX 128

// The length of the UTF-8 character a root name may hold at s[0, n): 1..4 for a well-formed
// character other than a control character (C0, DEL, C1), '/' or '\'; 0 for a byte that
// cannot stand in a name.
static size_t name_char_len(const unsigned char* s, size_t n) {
    unsigned char c = s[0];
    if (c < 0x80) return (c < 0x20 || c == 0x7F || c == '/' || c == '\\') ? 0 : 1;
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || n < len) return 0;
    unsigned cp = c & (0x7Fu >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (s[i] & 0x3Fu);
    }
    static const unsigned LEAST[5] = {0, 0, 0x80, 0x800, 0x10000};  // shorter forms are overlong
    if (cp < LEAST[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp <= 0x9F) return 0;
    return len;
}

// name cut to at most max bytes at the end of a character.
static std::string cut_name(const std::string& name, size_t max) {
    size_t at = 0;
    while (at < name.size()) {
        size_t k = name_char_len(reinterpret_cast<const unsigned char*>(name.data()) + at,
                                 name.size() - at);
        if (k == 0) k = 1;  // not in a made name, which holds only whole characters
        if (at + k > max) break;
        at += k;
    }
    return name.substr(0, at);
}

// A root name made of a folder's or file's name: every character a root name may hold stays,
// in any script; each byte that may not stand in one (a control character, '\', a byte outside
// well-formed UTF-8) becomes '-', and the '.' a name may not start with go; "files" when
// nothing is left. The first of it, it-2, it-3 ... that taken does not hold and that is not
// "api" (the server's own /api/), in any letter case.
static std::string derive_name(const std::string& component,
                               const std::vector<std::string>& taken) {
    std::string base;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(component.data());
    for (size_t i = 0; i < component.size();) {
        size_t k = name_char_len(p + i, component.size() - i);
        if (k == 0) {
            base.push_back('-');
            ++i;
        } else {
            base.append(component, i, k);
            i += k;
        }
    }
    size_t lead = base.find_first_not_of('.');
    base = lead == std::string::npos ? "files" : base.substr(lead);
    for (int n = 1;; ++n) {
        std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
        std::string name = cut_name(base, ROOT_NAME_MAX - suffix.size()) + suffix;
        bool used = strcasecmp(name.c_str(), "api") == 0;
        for (const std::string& t : taken) used = used || t == name;
        if (!used) return name;
    }
}

// The link printed for a root, percent-encoded: its listing, or for a file root the one file
// it serves.
static std::string root_link(const std::string& name, const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::string href = tovls_href_for(name.c_str(), last_component(path).c_str(), 0);
        if (!href.empty()) return href;
    }
    return tovls_href_for(name.c_str(), "", 1);
}

static bool g_report_roots = false;  // --poll given
static bool g_urls_changed = false;

// Every byte but the unreserved ones (RFC 3986 section 2.3) as %XX: safe in a query and in
// the password part of an address.
static std::string percent_encoded(const std::string& v) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

static void report_change(const char* name, const char*, void*) {
    if (!name[0]) {  // the address list: read again after the poll
        g_urls_changed = true;
        return;
    }
    if (!g_report_roots) return;
    printf("changed: %s\n", name);
    fflush(stdout);
}

// One served address: its URL and interface, as tovls_urls lists them.
struct url_row { std::string url, ifname; };

// The value of the JSON string field key in text from at on (the library's own text: no
// escapes in URLs, and none in interface names but \\ and \" are possible, kept as they are).
static std::string json_field(const std::string& text, size_t at, const char* key) {
    std::string k = std::string("\"") + key + "\":\"";
    size_t p = text.find(k, at);
    if (p == std::string::npos) return "";
    p += k.size();
    size_t e = p;
    while (e < text.size() && text[e] != '"') e += text[e] == '\\' ? 2 : 1;
    return text.substr(p, e - p);
}

static std::vector<url_row> current_urls(void) {
    std::vector<url_row> out;
    std::string t = tovls_urls();
    for (size_t p = t.find('{'); p != std::string::npos; p = t.find('{', p + 1))
        out.push_back({json_field(t, p, "url"), json_field(t, p, "interface")});
    return out;
}

static bool has_url(const std::vector<url_row>& v, const std::string& url) {
    for (const url_row& r : v)
        if (r.url == url) return true;
    return false;
}

// A URL of the home network rather than of this machine alone: not loopback.
static bool home_url(const std::string& url) {
    return url.find("//127.") == std::string::npos && url.find("//[::1]") == std::string::npos;
}

// A --bind address of this machine alone: 127.0.0.0/8 or ::1 (what no other device reaches).
static bool loopback_ip(const std::string& ip) {
    return ip.compare(0, 4, "127.") == 0 || ip == "::1" || ip == "[::1]";
}

// The QR code of text in the terminal, two modules per character row (upper and lower half
// blocks), with the quiet zone a reader needs around it.
static void print_qr(const std::string& text) {
#ifdef TOVLS_HAVE_QRENCODE
    QRcode* q = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (!q) return;
    const int quiet = 2;
    int w = q->width;
    auto dark = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < w && y < w && (q->data[y * w + x] & 1);
    };
    for (int y = -quiet; y < w + quiet; y += 2) {
        std::string line;
        for (int x = -quiet; x < w + quiet; ++x) {
            bool top = dark(x, y), bottom = dark(x, y + 1);
            // Light modules drawn as blocks: most terminals show light text on a dark ground.
            line += !top && !bottom ? "\xe2\x96\x88" : !top ? "\xe2\x96\x80" : !bottom ? "\xe2\x96\x84" : " ";
        }
        printf("%s\n", line.c_str());
    }
    QRcode_free(q);
#else
    (void)text;
#endif
}

struct root_arg { std::string name, path; };

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // A fixed mmap threshold: blocks of 128 KiB and more (a listing page, its entries) go back
    // to the system when freed, instead of raising the threshold and staying in each worker's
    // malloc arena. Keeps the resident size small (other C libraries keep their own rules).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    std::string bind_ip;  // the --bind and --lan entries, comma-separated
    const char* key_file = nullptr;
    std::string key_enc;  // the key percent-encoded, for the keyed links; "" without a key
    std::string allowed;  // --allow-host names, comma-separated
    long poll_s = 0;
    bool upnp = false;
    bool named = false;   // --name given
    bool home = false;    // --lan, or a --bind of an address other than loopback
    bool qr_key = false;  // --qr-key given
    std::vector<root_arg> roots;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            print_help();
            return 0;
        }
        const option_word* opt = find_option(a);
        if (opt && opt->value && i + 1 >= argc)
            return fail(a + " needs a value (" + opt->opt + " " + opt->value + ")\n" +
                        usage_line());
        const char* v = opt && opt->value ? argv[++i] : nullptr;
        if (a == "--lan") {
            bind_ip += (bind_ip.empty() ? "" : ",") + std::string("lan");
            home = true;
        } else if (a == "--bind") {
            bind_ip += (bind_ip.empty() ? "" : ",") + std::string(v);
            home = home || !loopback_ip(v);
        } else if (a == "--qr-key") {
            qr_key = true;
        } else if (a == "--port" || a == "--threads" || a == "--max-connections" ||
                   a == "--cors") {
            const char* key = a == "--port"    ? "port"
                              : a == "--threads" ? "threads"
                              : a == "--cors"    ? "cors_origin"
                                                 : "max_connections";
            if (tovls_config(key, v) != 0) return fail_lib("");
        } else if (a == "--upnp") {
            upnp = true;
            if (tovls_config("upnp", "1") != 0) return fail_lib("");
        } else if (a == "--name") {
            // The library takes "" as "back to the default"; given here it is a mistake.
            if (!*v)
                return fail("--name must be 1..64 bytes of UTF-8 (the name TVs list the media "
                            "server by), not \"\"");
            if (tovls_config("server_name", v) != 0) return fail_lib("");
            named = true;
        } else if (a == "--key-file") {
            key_file = v;
        } else if (a == "--allow-host") {
            allowed += (allowed.empty() ? "" : ",") + std::string(v);
            if (tovls_config("allowed_hosts", allowed.c_str()) != 0) return fail_lib("");
        } else if (a == "--poll") {
            char* end = nullptr;
            poll_s = strtol(v, &end, 10);
            if (!*v || *end || v[0] < '0' || v[0] > '9' || poll_s <= 0 || poll_s > 86400)
                return fail(std::string("--poll must be 1..86400 seconds, not \"") + v + "\"");
        } else if (a.size() > 1 && a[0] == '-') {
            return fail_unknown(a);
        } else {
            size_t eq = a.find('=');
            // NAME=PATH only when what stands before '=' could be a name (no slash in it).
            if (eq != std::string::npos && eq > 0 && a.substr(0, eq).find('/') == std::string::npos)
                roots.push_back({a.substr(0, eq), a.substr(eq + 1)});
            else
                roots.push_back({"", a});
        }
    }
    if (roots.empty()) roots.push_back({"files", "."});
    if (qr_key && !key_file)
        return fail("--qr-key puts the key into the QR code: give the key with --key-file FILE");
    if (!bind_ip.empty() && tovls_config("bind_ip", bind_ip.c_str()) != 0) {
        // The library's advice names its setting; here the option says it.
        std::string m = tovls_last_error();
        size_t at = m.find("use lan ");
        if (at != std::string::npos) m.replace(at, 8, "use --lan ");
        return fail(m);
    }

    if (key_file) {
        std::string key;
        if (!read_first_line(key_file, &key))
            return fail(std::string("cannot read the key file ") + key_file + ": " +
                        strerror(errno) + " (put one line of secret text in it: the key)");
        if (key.empty())
            return fail(std::string("no key on the first line of ") + key_file +
                        " (an empty key would admit no one)");
        // The key goes to the library, and to the keyed links printed once the server runs (a
        // TV's user types one of them); never into a message.
        int rc = tovls_config("server_key", key.c_str());
        key_enc = percent_encoded(key);
        std::string().swap(key);
        if (rc != 0) return fail_lib("");
        if (tovls_config("require_key", "1") != 0) return fail_lib("");
    }

    // Names given with NAME= are the host's word; the others are made from the path and step
    // aside from every name given and made before them.
    std::vector<std::string> taken;
    for (const root_arg& r : roots)
        if (!r.name.empty()) taken.push_back(r.name);
    for (root_arg& r : roots) {
        if (r.name.empty()) {
            r.name = derive_name(last_component(r.path), taken);
            taken.push_back(r.name);
        }
        struct stat st;
        if (stat(r.path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return fail("no such folder: " + r.path + " (give the path of a folder or file "
                            "to serve)");
            return fail("cannot serve " + r.path + ": " + strerror(errno));
        }
        if (tovls_add_root(r.name.c_str(), r.path.c_str()) != 0) return fail_lib("");
    }
    if (upnp && !home && !key_file)
        say("warning", "--upnp on this machine's own address only: TVs cannot find it; add "
                       "--lan to serve the home network");
    if (qr_key)
        say("note", "the QR code and the url lines carry the key: anyone who sees them gets in");
    if (named && !upnp)
        say("note", "--name is the name TVs list the media server by; without --upnp nothing "
                    "uses it");
    g_report_roots = poll_s > 0;
    tovls_on_change(report_change, nullptr);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Blocked but while this thread waits for them (the library's threads, made by the start,
    // keep them blocked): a stop is never missed between a look at the flag and the wait.
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &waiting);

    if (tovls_start() != 0) return fail_lib("");
    std::vector<url_row> urls = current_urls();
    tovls_poll_changes();  // takes in the start's list; the roots were recorded when added
    g_urls_changed = false;
    std::string first = urls.empty() ? "" : urls[0].url;
    if (!first.empty()) first.pop_back();  // without its '/': the links carry their own
    for (const root_arg& r : roots)
        printf("serving %s%s\n", first.c_str(), root_link(r.name, r.path).c_str());
    // With a key: each root's link that carries it, for a browser (which then keeps the
    // cookie), and the address a player or TV takes with the key as the password (a browser
    // sends that pair only to a challenge it turns into a dialog, so it gets the key form).
    if (!key_enc.empty() && first.compare(0, 7, "http://") == 0)
        for (const root_arg& r : roots) {
            const std::string link = root_link(r.name, r.path);
            printf("keyed %s%s?key=%s (open this one in a browser)\n", first.c_str(),
                   link.c_str(), key_enc.c_str());
            printf("player http://tv:%s@%s%s (for a player or TV, not a browser)\n",
                   key_enc.c_str(), first.c_str() + 7, link.c_str());
        }
    // With --qr-key the addresses carry the key, as the browser's link does.
    const std::string with_key = qr_key ? "?key=" + key_enc : "";
    for (const url_row& u : urls)
        printf("url %s%s (%s)\n", u.url.c_str(), with_key.c_str(), u.ifname.c_str());
    // The media server's description at the first URL: what a UPnP client is pointed at.
    if (upnp && !first.empty()) printf("upnp %s/upnp/device.xml\n", first.c_str());
    for (const url_row& u : urls)
        if (home_url(u.url)) {
            print_qr(u.url + with_key);
            break;
        }
    fflush(stdout);

    // With lan the list is polled each second; otherwise only as often as --poll asks, and
    // with neither this thread sleeps until a signal stops it.
    bool follow = bind_ip.find("lan") != std::string::npos;
    long every_ms = poll_s > 0 ? poll_s * 1000 : follow ? 1000 : 0;
    if (follow && every_ms > 1000) every_ms = 1000;
    while (!g_stop) {
        struct timespec ts = {every_ms / 1000, (every_ms % 1000) * 1000000L};
        if (ppoll(nullptr, 0, every_ms > 0 ? &ts : nullptr, &waiting) < 0) continue;  // a signal
        if (every_ms > 0) tovls_poll_changes();
        if (g_urls_changed) {
            g_urls_changed = false;
            std::vector<url_row> now = current_urls();
            for (const url_row& u : now)
                if (!has_url(urls, u.url))
                    printf("new url %s%s (%s)\n", u.url.c_str(), with_key.c_str(),
                           u.ifname.c_str());
            for (const url_row& u : urls)
                if (!has_url(now, u.url)) printf("gone url %s (%s)\n", u.url.c_str(), u.ifname.c_str());
            fflush(stdout);
            urls = now;
        }
    }
    tovls_stop();
    return 0;
}
