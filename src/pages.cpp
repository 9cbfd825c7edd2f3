// pages: the page of the roots, the page of an address that holds nothing, and the style they
// share with the listings and the player. Leans on roots for the registry and text for the
// builder and escaping.
#include "pages.h"
#include "bounds.h"
#include "roots.h"

const char PAGE_BASE_STYLE[] = PAGE_BASE_STYLE_TEXT;

// The server's top: a row of at least 44 px for each root, its kind beside it.
static const char ROOTS_HEAD[] =
    "  <title>Index of /</title>\n  <style>\n" PAGE_BASE_STYLE_TEXT
    "    #roots { list-style: none; margin: 0; padding: 0; }\n"
    "    #roots li { display: flex; align-items: center; gap: 12px; min-height: 44px;"
    " border-bottom: 1px solid var(--rule); overflow-wrap: anywhere; }\n"
    "    #roots a { flex: 1 1 auto; display: flex; align-items: center; min-height: 44px;"
    " min-width: 0; }\n"
    "    #roots .kind { color: var(--dim); font-size: 13px; }\n"
    "  </style>\n</head>\n<body>\n  <h1>Index of /</h1>\n  <ul id=\"roots\">\n";
static const char ROOTS_TAIL[] = "  </ul>\n</body>\n</html>\n";

const char NOT_FOUND_PAGE[] = PAGE_HEAD_TEXT
    "  <title>Not found</title>\n  <style>\n" PAGE_BASE_STYLE_TEXT
    "    p a { display: inline-flex; align-items: center; min-height: 44px; }\n"
    "  </style>\n</head>\n<body>\n  <h1>Not found</h1>\n"
    "  <p>Nothing is shared at this address: it may have been moved, renamed or removed.</p>\n"
    "  <p><a href=\"/\">All shared folders</a></p>\n</body>\n</html>\n";
const size_t NOT_FOUND_PAGE_BYTES = sizeof NOT_FOUND_PAGE - 1;

void render_roots_page(sbuf* b) {
    sb_puts(b, PAGE_HEAD_TEXT);
    sb_puts(b, ROOTS_HEAD);
    roots_each(
        [](const tovls_root* r, void* v) {
            sbuf* out = static_cast<sbuf*>(v);
            sb_puts(out, r->is_file ? "    <li class=\"file\"><a href=\"/"
                                    : "    <li class=\"directory\"><a href=\"/");
            sb_url_encode(out, r->name);
            sb_putc(out, '/');
            if (r->is_file) {
                char served[SERVED_NAME_BYTES];  // the name resolution lets a file root serve
                root_key_of(r->path, served, sizeof served);
                sb_url_encode(out, served);
            }
            sb_puts(out, "\">");
            sb_html(out, r->name);
            sb_puts(out, r->is_file ? "</a> <span class=\"kind\">file</span></li>\n"
                                    : "/</a> <span class=\"kind\">folder</span></li>\n");
            return 0;
        },
        b);
    sb_puts(b, ROOTS_TAIL);
}
