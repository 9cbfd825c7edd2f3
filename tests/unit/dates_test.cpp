// dates_test: the listing's date cells and the HTTP dates, written and read back, in range and
// far past it.
#include "dates.h"
#include <gtest/gtest.h>
#include <cstring>

TEST(DateCell, YearFirstUtcToTheMinute) {
    struct row { long long t; const char* cell; const char* iso; const char* http; };
    const row rows[] = {
        { 0, "1970-01-01 00:00", "1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 GMT" },
        { 1700000000, "2023-11-14 22:13", "2023-11-14T22:13:20Z", "Tue, 14 Nov 2023 22:13:20 GMT" },
        { -1, "1969-12-31 23:59", "1969-12-31T23:59:59Z", "Wed, 31 Dec 1969 23:59:59 GMT" },
        { 951782400, "2000-02-29 00:00", "2000-02-29T00:00:00Z", "Tue, 29 Feb 2000 00:00:00 GMT" },
        { 784111777, "1994-11-06 08:49", "1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 08:49:37 GMT" },
        { 253402300799LL, "9999-12-31 23:59", "9999-12-31T23:59:59Z",
          "Fri, 31 Dec 9999 23:59:59 GMT" } };
    for (const row& r : rows) {
        char out[DATE_CELL_BYTES], http[HTTP_DATE_BYTES];
        memset(out, 'X', sizeof out);
        date_cell(r.t, out);
        EXPECT_STREQ(r.cell, out) << r.t;
        date_iso(r.t, out);
        EXPECT_STREQ(r.iso, out) << r.t;
        http_date_of(r.t, http);
        EXPECT_STREQ(r.http, http) << r.t;
        long long back = 0;
        EXPECT_EQ(1, parse_http_date(http, &back)) << http;
        EXPECT_EQ(r.t, back) << http;
    }
}

// The three forms a recipient reads (RFC 9110 section 5.6.7), to the second; anything else,
// however close, is no date.
TEST(HttpDate, ThreeFormsReadAndNothingElse) {
    struct row { const char* text; int ok; long long t; };
    const row rows[] = {
        { "Sun, 06 Nov 1994 08:49:37 GMT", 1, 784111777 },
        { "Sunday, 06-Nov-94 08:49:37 GMT", 1, 784111777 },
        { "Sun Nov  6 08:49:37 1994", 1, 784111777 },
        { "Sun Nov 16 08:49:37 1994", 1, 784975777 },
        { "Thu, 31 Dec 2026 23:59:60 GMT", 1, 1798761599 },  // a leap second: its minute's last
        { "Sun, 06 Nov 1994 08:49:37 UTC", 0, 0 }, { "Sun, 06 Nov 1994 08:49:37", 0, 0 },
        { "Sun, 6 Nov 1994 08:49:37 GMT", 0, 0 },  { "Sun, 06 nov 1994 08:49:37 GMT", 0, 0 },
        { "Sun, 06 Nov 94 08:49:37 GMT", 0, 0 },   { "Sun, 06 Nov 1994 8:49:37 GMT", 0, 0 },
        { "Sun, 06 Nov 1994 08:60:37 GMT", 0, 0 }, { "Sun, 00 Nov 1994 08:49:37 GMT", 0, 0 },
        { "Sun, 06 Nov 1994 08:49:37 GMT ", 0, 0 }, { "784111777", 0, 0 }, { "", 0, 0 },
        { "Sun Nov 6 08:49:37 1994", 0, 0 },       { "Sonntag, 06-Nov-94 08:49:37 GMT", 0, 0 } };
    for (const row& r : rows) {
        long long t = -7;
        EXPECT_EQ(r.ok, parse_http_date(r.text, &t)) << r.text;
        if (r.ok) {
            EXPECT_EQ(r.t, t) << r.text;
        }
    }
    EXPECT_EQ(0, parse_http_date(nullptr, nullptr));
}

// A file system may store times whose year does not fit an int once 1900 is added (tmpfs
// takes them); the cell must still be a terminated text, without overflow on the way.
TEST(DateCell, FarFutureYearStaysTerminated) {
    for (long long t : { 67767979389220656LL, 67767976233316800LL, 253402300800LL }) {
        char out[DATE_CELL_BYTES];
        memset(out, 'X', sizeof out);
        date_cell(t, out);
        EXPECT_LT(strlen(out), sizeof out) << t;
        date_iso(t, out);
        EXPECT_LT(strlen(out), sizeof out) << t;
        char http[HTTP_DATE_BYTES];
        http_date_of(t, http);
        EXPECT_EQ(1, parse_http_date(http, nullptr)) << http;
    }
}
