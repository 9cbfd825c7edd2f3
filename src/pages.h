// pages: the server's small pages and what every page shares: the head's first lines and the
// style (light and dark, every colour pair 4.5:1 or more), the page of the roots and the page a
// browser gets for an address that holds nothing.
#ifndef TOVLS_PAGES_H
#define TOVLS_PAGES_H

#include "text.h"
#include <cstddef>

// Every page's first lines: its doctype, charset, a device-width viewport and both schemes.
#define PAGE_HEAD_TEXT                                                                           \
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"                                              \
    "  <meta charset=\"utf-8\">\n"                                                               \
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"               \
    "  <meta name=\"color-scheme\" content=\"light dark\">\n"

// The pages' shared style as lines of a <style>: the colours (text #1f1f1f, links #0a58b8 and
// the second line #595959 on white; text #e6e6e6, links #8ec5ff and #b3b3b3 on #121212), the
// body, the heading and the links.
#define PAGE_BASE_STYLE_TEXT                                                                     \
    "    :root { color-scheme: light dark; --fg: #1f1f1f; --bg: #ffffff; --link: #0a58b8;"       \
    " --dim: #595959; --rule: #d9d9d9; }\n"                                                      \
    "    @media (prefers-color-scheme: dark) { :root { --fg: #e6e6e6; --bg: #121212;"            \
    " --link: #8ec5ff; --dim: #b3b3b3; --rule: #3a3a3a; } }\n"                                   \
    "    body { margin: 0 auto; padding: 8px 12px; max-width: 64em; color: var(--fg);"           \
    " background: var(--bg); font-family: \"Segoe UI\", system-ui, sans-serif; font-size: 15px;" \
    " line-height: 1.4; }\n"                                                                     \
    "    h1 { font-size: 1.25em; font-weight: 600; margin: 8px 0; overflow-wrap: anywhere; }\n"  \
    "    a { color: var(--link); }\n"
extern const char PAGE_BASE_STYLE[];

// The HTML page of the server's top: one row per root, in order, a link to /NAME/ for a
// folder and to /NAME/FILE for a file root (the one name it serves), percent-encoded and
// escaped as listing names are, and its kind; the builder marks a refused append.
void render_roots_page(sbuf* b);
// The page a browser gets for an address that holds nothing: a link to the roots.
extern const char NOT_FOUND_PAGE[];
extern const size_t NOT_FOUND_PAGE_BYTES;

#endif  // TOVLS_PAGES_H
