// fuzz_soap: the control envelope reader and the whole control answer on arbitrary bodies.
// soap_parse must give one of its three results with every field inside its bounds; what it
// reads, written out again with the XML escaper, must read back to the same action, namespace
// and arguments; and upnp_control must answer every body for both services with one of its
// three results and, for an envelope, a whole one.
#include "upnp.h"
#include "upnp_soap.h"
#include "text.h"
#include "tovls.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void fail(const char* what) {
    fprintf(stderr, "fuzz_soap: %s\n", what);
    __builtin_trap();
}
#define CHECK(c) do { if (!(c)) fail(#c); } while (0)

// 1 when every byte of s is well-formed UTF-8 that the escaper keeps as it is.
static bool escaper_keeps(const char* s) {
    size_t n = strlen(s);
    for (size_t i = 0; i < n;) {
        unsigned cp = 0;
        int k = utf8_seq_len(s + i, n - i, &cp);
        if (k == 0 || cp == 0xFFFE || cp == 0xFFFF) return false;
        i += (size_t)k;
    }
    return true;
}

static void check_fields(const soap_call* c) {
    CHECK(strlen(c->action) <= SOAP_NAME_MAX_BYTES);
    CHECK(strlen(c->service) < sizeof c->service);
    CHECK(c->nargs >= 0 && c->nargs <= SOAP_ARGS_MAX);
    CHECK(c->used <= sizeof c->text);
    for (int i = 0; i < c->nargs; ++i) {
        const char* v = c->arg[i].value;
        CHECK(v >= c->text && v < c->text + c->used);
        CHECK(v + strlen(v) < c->text + c->used);  // terminated inside what was used
        CHECK(strlen(c->arg[i].name) >= 1 && strlen(c->arg[i].name) <= SOAP_NAME_MAX_BYTES);
    }
}

static void check_round_trip(const soap_call* c) {
    if (!c->action[0] || strchr(c->service, '"') || strchr(c->service, '&') ||
        strchr(c->service, '<'))
        return;
    for (int i = 0; i < c->nargs; ++i)
        if (!escaper_keeps(c->arg[i].value)) return;
    sbuf b;
    sb_init(&b);
    sb_puts(&b, "<e:Envelope xmlns:e=\"x\"><e:Body><a:");
    sb_puts(&b, c->action);
    sb_puts(&b, " xmlns:a=\"");
    sb_puts(&b, c->service);
    sb_puts(&b, "\">");
    for (int i = 0; i < c->nargs; ++i) {
        sb_printf(&b, "<%s>", c->arg[i].name);
        sb_xml(&b, c->arg[i].value);
        sb_printf(&b, "</%s>", c->arg[i].name);
    }
    sb_printf(&b, "</a:%s></e:Body></e:Envelope>", c->action);
    if (b.failed || b.n > SOAP_BODY_MAX_BYTES) {
        sb_free(&b);
        return;
    }
    soap_call* d = static_cast<soap_call*>(malloc(sizeof(soap_call)));
    if (!d) {
        sb_free(&b);
        return;
    }
    int rc = soap_parse(b.s, b.n, d);
    CHECK(rc == 0);
    CHECK(strcmp(c->action, d->action) == 0);
    CHECK(strcmp(c->service, d->service) == 0);
    CHECK(c->nargs == d->nargs);
    for (int i = 0; i < c->nargs; ++i) {
        CHECK(strcmp(c->arg[i].name, d->arg[i].name) == 0);
        CHECK(strcmp(c->arg[i].value, d->arg[i].value) == 0);
    }
    free(d);
    sb_free(&b);
}

static void check_control(const uint8_t* d, size_t n, upnp_service s) {
    static const upnp_ctx CTX = {"http://127.0.0.1:3321", "fuzz & <name>", 3};
    static const char* const ACTIONS[] = {
        nullptr, "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""};
    for (const char* sa : ACTIONS) {
        sbuf out;
        sb_init(&out);
        int rc = upnp_control(&out, s, sa, reinterpret_cast<const char*>(d), n, &CTX);
        CHECK(rc == 0 || rc == SOAP_BAD_XML || rc == UPNP_FAULT);
        if (!out.failed) {
            if (rc == SOAP_BAD_XML) {
                CHECK(out.n == 0);
            } else {
                static const char END[] = "</s:Body></s:Envelope>\n";
                CHECK(out.n > sizeof END && memcmp(out.s + out.n - (sizeof END - 1), END,
                                                   sizeof END - 1) == 0);
                CHECK((rc == UPNP_FAULT) == (strstr(out.s, "<s:Fault>") != nullptr));
            }
        }
        sb_free(&out);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    soap_call* c = static_cast<soap_call*>(malloc(sizeof(soap_call)));
    if (!c) return 0;
    int rc = soap_parse(reinterpret_cast<const char*>(d), n, c);
    CHECK(rc == 0 || rc == SOAP_BAD_XML || rc == SOAP_BAD_ARGS);
    CHECK(n <= SOAP_BODY_MAX_BYTES || rc == SOAP_BAD_XML);
    if (rc != SOAP_BAD_XML) check_fields(c);
    if (rc == 0) check_round_trip(c);
    free(c);
    check_control(d, n, UPNP_CDS);
    check_control(d, n, UPNP_CMS);
    return 0;
}
