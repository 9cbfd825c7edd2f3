// ssdp tests: the notices and answers byte for byte, the strict search reader over a table of
// datagrams as searchers send them and as they must not, the answers a target gets, the delay
// within MX and its cap, IPv6's group and bracketed LOCATION, the rate bucket over a made-up clock, and the queue of waiting answers.
#include "ssdp.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>

// Checks the SSDP code by calling its functions directly, with the time, the random number and the
// date passed in as arguments, so no result depends on a real clock or network. TARGETS spells
// each target's NT or ST and its USN once, and the notice and answer tests both loop over it and
// compare whole messages. Messages are built in an sbuf, and text_of takes the text out and
// empties the builder for the next one. The bucket and queue tests are sequences: each call works
// on the state left by the calls before it, so their lines can't be reordered.
static const char UUID[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// The fields are the family, the address bytes and the scope; an IPv4 address uses the first four
// bytes only.
static const plat_addr LO = { 4, { 127, 0, 0, 1 }, 0 };
// The address and port here come back in the LOCATION line of the IPv4 notices, so a change here
// needs the same change in the expected text.
static const ssdp_ident ID = { UUID, { 4, { 192, 168, 1, 5 }, 0 }, 3321 };

// Reads b->n bytes rather than up to a terminator, so a stray NUL in a message would show as a
// difference. The sb_free leaves the builder empty and ready for use, which is why the tests build
// message after message with a single sb_init.
static std::string text_of(sbuf* b) {
    std::string s(b->s ? b->s : "", b->n);
    sb_free(b);
    return s;
}

// What each target is called in NT and ST, and its USN.
struct target_row { ssdp_target t; std::string nt, usn; };
// The bare uuid target is the one whose USN equals its NT; the others join the uuid and the NT
// with "::". The root device must stay first, because the IPv6 test takes its USN as TARGETS[0].
static const target_row TARGETS[] = {
    { SSDP_T_ROOT, "upnp:rootdevice", std::string("uuid:") + UUID + "::upnp:rootdevice" },
    { SSDP_T_UUID, std::string("uuid:") + UUID, std::string("uuid:") + UUID },
    { SSDP_T_MEDIA_SERVER, "urn:schemas-upnp-org:device:MediaServer:1",
      std::string("uuid:") + UUID + "::urn:schemas-upnp-org:device:MediaServer:1" },
    { SSDP_T_CONTENT_DIRECTORY, "urn:schemas-upnp-org:service:ContentDirectory:1",
      std::string("uuid:") + UUID + "::urn:schemas-upnp-org:service:ContentDirectory:1" },
    { SSDP_T_CONNECTION_MANAGER, "urn:schemas-upnp-org:service:ConnectionManager:1",
      std::string("uuid:") + UUID + "::urn:schemas-upnp-org:service:ConnectionManager:1" } };

// Joined from adjacent literals, so TOVLS_EXPECTED_VERSION must expand to a quoted string.
static const std::string SERVER = "SERVER: Linux/1.0 UPnP/1.0 tovls/" TOVLS_EXPECTED_VERSION "\r\n";

TEST(SsdpMessages, NoticesPerTarget) {
    for (const target_row& r : TARGETS) {
        sbuf b;
        sb_init(&b);
        // The last argument picks the kind of notice: 1 gives ssdp:alive, 0 gives ssdp:byebye.
        ASSERT_EQ(0, ssdp_notify(&b, &ID, r.t, 1));
        EXPECT_EQ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                  "CACHE-CONTROL: max-age=1800\r\n"
                  "LOCATION: http://192.168.1.5:3321/upnp/device.xml\r\n"
                  "NT: " + r.nt + "\r\nNTS: ssdp:alive\r\n" + SERVER + "USN: " + r.usn + "\r\n\r\n",
                  text_of(&b));
        // A byebye carries no CACHE-CONTROL, LOCATION or SERVER line; HOST, NT, NTS and USN are
        // all it has.
        ASSERT_EQ(0, ssdp_notify(&b, &ID, r.t, 0));
        EXPECT_EQ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + r.nt +
                  "\r\nNTS: ssdp:byebye\r\nUSN: " + r.usn + "\r\n\r\n", text_of(&b));
    }
}

TEST(SsdpMessages, AnswersPerTarget) {
    // 65535 is the highest port and has the most digits a port can have.
    const ssdp_ident lo = { UUID, LO, 65535 };
    for (const target_row& r : TARGETS) {
        sbuf b;
        sb_init(&b);
        // The date is handed in as ready text, which keeps the expected answer fixed.
        ASSERT_EQ(0, ssdp_answer(&b, &lo, r.t, "Fri, 25 Dec 2026 21:00:00 GMT"));
        const std::string a = text_of(&b);
        EXPECT_EQ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\n"
                  "DATE: Fri, 25 Dec 2026 21:00:00 GMT\r\nEXT:\r\n"
                  "LOCATION: http://127.0.0.1:65535/upnp/device.xml\r\n" + SERVER +
                  "ST: " + r.nt + "\r\nUSN: " + r.usn + "\r\n\r\n", a);
        EXPECT_LE(a.size(), (size_t)SSDP_ANSWER_BYTES);
    }
}

// Over IPv6: HOST names ff02::c, the LOCATION its address in brackets and never a zone, even
// for an address that has a scope; the longest address still fits.
TEST(SsdpMessages, Ipv6NoticesAndAnswers) {
    // The bytes pair up as fd6c, 0001, five zero groups and 0001. Leading zeros go and the run of
    // zeros becomes "::", giving fd6c:1::1. The scope of 7 must leave no trace in the output.
    const ssdp_ident six = { UUID, { 6, { 0xFD, 0x6C, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 7 }, 3321 };
    sbuf b;
    sb_init(&b);
    ASSERT_EQ(0, ssdp_notify(&b, &six, SSDP_T_ROOT, 1));
    EXPECT_EQ("NOTIFY * HTTP/1.1\r\nHOST: [FF02::C]:1900\r\n"
              "CACHE-CONTROL: max-age=1800\r\n"
              "LOCATION: http://[fd6c:1::1]:3321/upnp/device.xml\r\n"
              "NT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n" + SERVER + "USN: " + TARGETS[0].usn +
              "\r\n\r\n", text_of(&b));
    ASSERT_EQ(0, ssdp_notify(&b, &six, SSDP_T_ROOT, 0));
    EXPECT_EQ("NOTIFY * HTTP/1.1\r\nHOST: [FF02::C]:1900\r\nNT: upnp:rootdevice\r\n"
              "NTS: ssdp:byebye\r\nUSN: " + TARGETS[0].usn + "\r\n\r\n", text_of(&b));
    ssdp_ident longest = { UUID, { 6, {}, 0 }, 65535 };
    // With every byte 0xFF there is no run of zeros to shorten: eight groups of four digits and
    // seven colons make 39 characters, the longest plain IPv6 text.
    memset(longest.addr.b, 0xFF, 16);
    for (const target_row& r : TARGETS) {
        ASSERT_EQ(0, ssdp_answer(&b, &longest, r.t, "Fri, 25 Dec 2026 21:00:00 GMT"));
        const std::string a = text_of(&b);
        // The CR LF on both sides makes this match a whole header line, not a part of a longer
        // one.
        EXPECT_NE(std::string::npos,
                  a.find("\r\nLOCATION: http://[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535/upnp/device.xml\r\n")) << a;
        EXPECT_LE(a.size(), (size_t)SSDP_ANSWER_BYTES);
    }
}

TEST(SsdpMessages, AnswersFailWithTheirBuilder) {
    sbuf b;
    sb_init(&b);
    // The flag is set by hand: a builder that has lost something earlier must make the call return
    // -1, even though no allocation fails now.
    b.failed = 1;
    EXPECT_EQ(-1, ssdp_answer(&b, &ID, SSDP_T_ROOT, "x"));
    // Set again so that this check doesn't depend on what the call before did to the flag.
    b.failed = 1;
    EXPECT_EQ(-1, ssdp_notify(&b, &ID, SSDP_T_ROOT, 1));
    sb_free(&b);
}

// st and mx are compared only for rows that expect rc 0; in the refused rows they have no effect.
// An mx of -1 means that the search had no MX header.
struct search_row { std::string d; int rc; const char* st; int mx; };

TEST(SsdpSearch, StrictReading) {
    const std::string M = "M-SEARCH * HTTP/1.1\r\n";
    const std::string H = "HOST: 239.255.255.250:1900\r\n";
    const std::string MAN = "MAN: \"ssdp:discover\"\r\n";
    // Exactly the longest ST that is accepted; a later row adds one more 's' and must be refused.
    const std::string long_st(SSDP_ST_MAX_BYTES, 's');
    // MAN and ST plus SSDP_HEADERS_MAX - 2 fillers make exactly the permitted number of headers.
    // The head is left open: one row closes it and passes, another adds one more header first and
    // fails.
    std::string many = M + MAN + "ST: ssdp:all\r\n";
    for (int i = 0; i < SSDP_HEADERS_MAX - 2; ++i) many += "X-A: b\r\n";
    // The X value alone is as long as a whole datagram may be, so with the other lines the total
    // is over the limit.
    std::string big = M + MAN + "ST: ssdp:all\r\nX: " + std::string(SSDP_DATAGRAM_MAX_BYTES, 'x') + "\r\n\r\n";
    // The accepted rows show what is left free: header names in either case, their order, blanks
    // around a value, and a missing HOST. MX comes back as sent, 120 included, since ssdp_delay_ms
    // does the capping, but 1000 is refused. In the NUL row the length 18 counts the bytes past
    // the NUL, which a plain literal would lose.
    const search_row rows[] = {
        // as searchers send them
        { M + H + MAN + "MX: 3\r\nST: ssdp:all\r\n\r\n", 0, "ssdp:all", 3 },
        { M + "Host:239.255.255.250:1900\r\nST:upnp:rootdevice\r\nMan:\"ssdp:discover\"\r\nmx:1\r\n\r\n",
          0, "upnp:rootdevice", 1 },
        { M + H + "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n" + MAN + "MX: 2\r\n"
              "USER-AGENT: Linux/5 UPnP/1.1 Player/1\r\n\r\n",
          0, "urn:schemas-upnp-org:device:MediaServer:1", 2 },
        { M + H + MAN + "ST: ssdp:all \t\r\nMX: 120\r\n\r\n", 0, "ssdp:all", 120 },
        { M + H + MAN + "ST: ssdp:all\r\n\r\n", 0, "ssdp:all", -1 },         // unicast: no MX
        { M + H + MAN + "ST: ssdp:all\r\nMX: 0\r\n", 0, "ssdp:all", 0 },     // the datagram ends it
        { M + MAN + "ST: " + long_st + "\r\n\r\n", 0, long_st.c_str(), -1 },
        { many + "\r\n", 0, "ssdp:all", -1 },
        // as they must not
        { "", -1, "", 0 },
        { "M-SEARCH * HTTP/1.0\r\n" + MAN + "ST: ssdp:all\r\n\r\n", -1, "", 0 },
        { "m-search * HTTP/1.1\r\n" + MAN + "ST: ssdp:all\r\n\r\n", -1, "", 0 },
        { "NOTIFY * HTTP/1.1\r\n" + MAN + "ST: ssdp:all\r\n\r\n", -1, "", 0 },
        { "M-SEARCH / HTTP/1.1\r\n" + MAN + "ST: ssdp:all\r\n\r\n", -1, "", 0 },
        { "M-SEARCH * HTTP/1.1\n" + MAN + "ST: ssdp:all\r\n\r\n", -1, "", 0 },
        { M + H + "ST: ssdp:all\r\n\r\n", -1, "", 0 },                        // no MAN
        { M + H + MAN + "\r\n", -1, "", 0 },                                 // no ST
        { M + "MAN: ssdp:discover\r\nST: ssdp:all\r\n\r\n", -1, "", 0 },      // MAN without quotes
        { M + "MAN: \"ssdp:update\"\r\nST: ssdp:all\r\n\r\n", -1, "", 0 },
        { M + MAN + MAN + "ST: ssdp:all\r\n\r\n", -1, "", 0 },                // twice
        { M + MAN + "ST: ssdp:all\r\nST: upnp:rootdevice\r\n\r\n", -1, "", 0 },
        { M + MAN + "ST: ssdp:all\r\nMX: 1\r\nMX: 2\r\n\r\n", -1, "", 0 },
        { M + MAN + "ST:\r\n\r\n", -1, "", 0 },                               // empty ST
        { M + MAN + "ST: " + long_st + "s\r\n\r\n", -1, "", 0 },
        { M + MAN + "ST: ssdp:all\r\nMX: -1\r\n\r\n", -1, "", 0 },
        { M + MAN + "ST: ssdp:all\r\nMX: 1s\r\n\r\n", -1, "", 0 },
        { M + MAN + "ST: ssdp:all\r\nMX: 1000\r\n\r\n", -1, "", 0 },
        { M + MAN + "ST: ssdp:all\r\nMX:\r\n\r\n", -1, "", 0 },
        { M + MAN + "ST: ssdp:all\nMX: 1\r\n\r\n", -1, "", 0 },               // a bare LF
        { M + MAN + "ST: ssdp:all\rMX: 1\r\n\r\n", -1, "", 0 },               // a bare CR
        { M + MAN + "ST: ssdp:all\r\nMX: 1\r", -1, "", 0 },                   // cut in its CR LF
        { M + MAN + "ST: ssdp:all\r\nMX: 1", -1, "", 0 },                     // cut in a line
        { M + MAN + "ST: ssdp:all\r\nno colon\r\n\r\n", -1, "", 0 },
        { M + MAN + "ST: ssdp:all\r\n: empty name\r\n\r\n", -1, "", 0 },
        { M + MAN + "ST: ssdp:all\r\n ST: x\r\n\r\n", -1, "", 0 },            // folded line
        { M + MAN + "ST: ssdp:all\r\nX: a\x01" "b\r\n\r\n", -1, "", 0 },       // a control byte
        { M + MAN + std::string("ST: ssdp:all\0x\r\n\r\n", 18), -1, "", 0 },  // a NUL
        { M + MAN + "ST: ssdp:all\r\n\r\nbody", -1, "", 0 },                  // bytes after the head
        { M + MAN + "ST: ssdp:all\r\n\r\n\r\n", -1, "", 0 },
        { many + "X-A: b\r\n\r\n", -1, "", 0 },                              // one header too many
        { big, -1, "", 0 } };
    for (const search_row& r : rows) {
        ssdp_search s;
        // Passed with its size, because one of the rows holds a NUL.
        int rc = ssdp_parse_search(r.d.data(), r.d.size(), &s);
        // Only the first 200 bytes are printed, which keeps the oversized row from flooding the
        // output.
        EXPECT_EQ(r.rc, rc) << r.d.substr(0, 200);
        // s is read only after a successful parse; a wrong rc has been reported just above.
        if (rc == 0 && r.rc == 0) {
            EXPECT_STREQ(r.st, s.st) << r.d;
            EXPECT_EQ(r.mx, s.mx) << r.d;
        }
    }
    ssdp_search s;
    EXPECT_EQ(-1, ssdp_parse_search(nullptr, 10, &s));
}

TEST(SsdpSearch, TargetsAnswered) {
    // want is a bit set with bit number t standing for target t; 0 means that the search gets no
    // answer.
    struct row { std::string st; unsigned want; };
    // The uuid and ssdp:all match in either case, but the whole string has to match: a trailing
    // blank, an extra character or a uuid without its "uuid:" gives 0.
    const row rows[] = {
        { "ssdp:all", SSDP_ALL_TARGETS }, { "SSDP:ALL", SSDP_ALL_TARGETS },
        { "upnp:rootdevice", 1u << SSDP_T_ROOT },
        { std::string("uuid:") + UUID, 1u << SSDP_T_UUID },
        { "uuid:0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 1u << SSDP_T_UUID },
        { "urn:schemas-upnp-org:device:MediaServer:1", 1u << SSDP_T_MEDIA_SERVER },
        { "urn:schemas-upnp-org:service:ContentDirectory:1", 1u << SSDP_T_CONTENT_DIRECTORY },
        { "urn:schemas-upnp-org:service:ConnectionManager:1", 1u << SSDP_T_CONNECTION_MANAGER },
        { "urn:schemas-upnp-org:device:MediaServer:2", 0 },  // a version this device is not
        { "urn:schemas-upnp-org:device:MediaRenderer:1", 0 },
        { "urn:schemas-upnp-org:service:AVTransport:1", 0 },
        { "uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1", 0 },
        { std::string("uuid:") + UUID + "x", 0 }, { UUID, 0 },
        { "ssdp:all ", 0 }, { "ssdp:allx", 0 }, { "upnp:rootdevice:1", 0 }, { "", 0 } };
    for (const row& r : rows) EXPECT_EQ(r.want, ssdp_match(r.st.c_str(), UUID)) << r.st;
    EXPECT_EQ(0u, ssdp_match(nullptr, UUID));
}

TEST(SsdpSearch, DelayWithinMxCappedAtOneSecond) {
    struct row { int mx; unsigned rnd; int want; };
    // For an mx of 1 or more the expected delay is rnd modulo 1000: 4294967295 gives 295, and 2999
    // gives 999 even with mx 3, where three seconds would be allowed. An mx of 0 or -1 gives 0
    // whatever rnd is.
    static const row ROWS[] = {
        { -1, 12345, 0 }, { 0, 12345, 0 }, { 1, 0, 0 }, { 1, 999, 999 }, { 1, 1000, 0 },
        { 1, 4294967295u, 295 }, { 3, 2999, 999 }, { 120, 1500, 500 }, { 999, 999, 999 } };
    for (const row& r : ROWS) EXPECT_EQ(r.want, ssdp_delay_ms(r.mx, r.rnd)) << r.mx << " " << r.rnd;
}

TEST(SsdpSchedule, AliveRenewedBeforeHalfTheAge) {
    // 0 and 4294967295 are the ends of the unsigned range, so the bounds below must hold for the
    // extreme random numbers too.
    for (unsigned rnd : { 0u, 1u, 299999u, 300000u, 4294967295u }) {
        long long next = ssdp_next_alive_ms(1000, rnd);
        EXPECT_GT(next, 1000 + 60000) << rnd;
        // The LL makes the product a long long. Renewing within half the age leaves time for
        // another notice before the first one expires.
        EXPECT_LT(next, 1000 + SSDP_MAX_AGE_S * 1000LL / 2) << rnd;
    }
}

TEST(SsdpBucket, BurstThenRateNeverPastFull) {
    ssdp_bucket b;
    ssdp_bucket_init(&b, 5000);
    // The limit of 1000 ends the loop even if the bucket never runs dry.
    int taken = 0;
    while (taken < 1000 && ssdp_bucket_take(&b, 5000, 1)) ++taken;
    EXPECT_EQ(SSDP_BURST_ANSWERS, taken);
    // 49 ms have earned 0.98 of an answer. This refusal must keep that fraction, or the call one
    // millisecond later could not succeed.
    EXPECT_EQ(0, ssdp_bucket_take(&b, 5049, 1));  // a twentieth of an answer is none
    EXPECT_EQ(1, ssdp_bucket_take(&b, 5050, 1));  // 50 ms at 20 per second: one
    EXPECT_EQ(0, ssdp_bucket_take(&b, 5050, 1));
    EXPECT_EQ(0, ssdp_bucket_take(&b, 4000, 1));  // a clock that goes back gives nothing
    // Measured from 5050, not from the 4000 of the call before: 1000 ms earn 20 answers and this
    // takes them all. Had the clock been set back, 2050 ms would have counted.
    EXPECT_EQ(1, ssdp_bucket_take(&b, 6050, SSDP_ANSWERS_PER_S));  // one second: 20 more
    EXPECT_EQ(0, ssdp_bucket_take(&b, 6050, 1));
    // A long quiet fills it only to the brim.
    EXPECT_EQ(0, ssdp_bucket_take(&b, 1000000000LL, SSDP_BURST_ANSWERS + 1));
    // The request for one too many was refused whole and took nothing, so the full burst is still
    // there.
    EXPECT_EQ(1, ssdp_bucket_take(&b, 1000000000LL, SSDP_BURST_ANSWERS));
    EXPECT_EQ(0, ssdp_bucket_take(&b, 1000000000LL, 1));
    // A negative count is refused and must not put answers back into the bucket.
    EXPECT_EQ(0, ssdp_bucket_take(&b, 1000000000LL, -1));
    // A flood at one search per millisecond for ten seconds gets the burst and the rate.
    ssdp_bucket_init(&b, 0);
    int answered = 0;
    for (long long t = 0; t < 10000; ++t) answered += ssdp_bucket_take(&b, t, 1);
    // The last search comes at 9999 ms, not 10000, so the rate has earned 199.98 answers, of which
    // 199 are whole: 10 times 20, less one.
    EXPECT_EQ(SSDP_BURST_ANSWERS + 10 * SSDP_ANSWERS_PER_S - 1, answered);
}

TEST(SsdpQueue, EarliestFirstAndBounded) {
    ssdp_queue q;
    // Setting n to 0 is all it takes to make an empty queue; the entries beyond n are never given
    // a value here.
    q.n = 0;
    // -1 says that nothing waits, so it can't be mistaken for a due time.
    EXPECT_EQ(-1, ssdp_queue_next_ms(&q));
    ssdp_pending out;
    EXPECT_EQ(0, ssdp_queue_take_due(&q, 1000000, &out));
    // Out of order and with 100 twice, so that both the sorting and equal times are tested.
    const long long dues[] = { 700, 100, 900, 100, 400 };
    for (int i = 0; i < 5; ++i) {
        ssdp_pending x = { dues[i], LO, 5000 + i, 1u, LO, LO };
        ASSERT_EQ(0, ssdp_queue_add(&q, &x));
    }
    EXPECT_EQ(100, ssdp_queue_next_ms(&q));
    // One millisecond before the earliest is too early, and the entry stays in the queue.
    EXPECT_EQ(0, ssdp_queue_take_due(&q, 99, &out));
    std::vector<long long> order;
    while (ssdp_queue_take_due(&q, 800, &out)) order.push_back(out.due_ms);
    EXPECT_EQ((std::vector<long long>{ 100, 100, 400, 700 }), order);
    // Only the answer due at 900 was later than 800, so it is the one left.
    EXPECT_EQ(900, ssdp_queue_next_ms(&q));
    // Starts from the one entry still held and fills the queue to its limit.
    while (q.n < SSDP_PENDING_MAX) {
        ssdp_pending x = { 1, LO, 1, 1, LO, LO };
        ASSERT_EQ(0, ssdp_queue_add(&q, &x));
    }
    ssdp_pending x = { 1, LO, 1, 1, LO, LO };
    // A full queue refuses the new answer and keeps those it has; n stays the same.
    EXPECT_EQ(-1, ssdp_queue_add(&q, &x));
    EXPECT_EQ(SSDP_PENDING_MAX, q.n);
}
