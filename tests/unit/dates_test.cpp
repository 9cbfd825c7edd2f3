// dates_test: the calendar fields of UTC, held to the C library's own on every day the file
// systems can store, the listing's date cells and the HTTP dates, written and read back, in
// range and far past it.
#include "dates.h"
#include <gtest/gtest.h>
#include <climits>
#include <cstring>
#include <ctime>

// t's fields against gmtime_r's, and each text written from them against strftime's in the C
// locale, where the C library can say the year in four digits.
static void expect_as_libc(long long t) {
    utc_date d;
    memset(&d, 0x55, sizeof d);
    utc_date_of(t, &d);
    time_t tt = (time_t)t;
    struct tm tm;
    ASSERT_EQ((long long)tt, t) << "a time_t too narrow for " << t;
    ASSERT_NE(nullptr, gmtime_r(&tt, &tm)) << t;
    EXPECT_EQ((long long)tm.tm_year + 1900, d.year) << t;
    EXPECT_EQ(tm.tm_mon + 1, d.mon) << t;
    EXPECT_EQ(tm.tm_mday, d.mday) << t;
    EXPECT_EQ(tm.tm_hour, d.hour) << t;
    EXPECT_EQ(tm.tm_min, d.min) << t;
    EXPECT_EQ(tm.tm_sec, d.sec) << t;
    EXPECT_EQ(tm.tm_wday, d.wday) << t;
    if (d.year < 1000 || d.year > 9999) return;
    char want[64], got[HTTP_DATE_BYTES];
    strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    http_date_of(t, got);
    EXPECT_STREQ(want, got) << t;
    strftime(want, sizeof want, "%Y-%m-%d %H:%M", &tm);
    date_cell(t, got);
    EXPECT_STREQ(want, got) << t;
    strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &tm);
    date_iso(t, got);
    EXPECT_STREQ(want, got) << t;
    char cell[DATE_CELL_BYTES], iso[DATE_CELL_BYTES];
    date_cell_and_iso(t, cell, iso);
    EXPECT_STREQ(want, iso) << t;
    strftime(want, sizeof want, "%Y-%m-%d %H:%M", &tm);
    EXPECT_STREQ(want, cell) << t;
}

// The times where a calendar's arithmetic goes wrong if it does: the ends of what file systems
// store (1901 for 32-bit times, 2446 for ext4's), leap days and the days around them, the turn
// of each century (2100, 2200 and 2300 without a leap day, 2000 and 2400 with one), the last
// second of 32-bit time and the next, times before 1970, and the ends the code clamps to (the
// archive's 1980, the four-digit years of the texts).
TEST(UtcDate, FieldsAndTextsAsTheCLibrarySays) {
    const long long table[] = {
        -2177452800LL, -2177452801LL, -2147483648LL, -2147483649LL,   // 1901, 1900's last second
        15032385535LL, 15052694399LL, 15052694400LL,                  // 2446
        -2077747200LL, -2077747201LL, 951782400LL, 951868799LL, 951868800LL,  // 1904, 2000
        3981312000LL, 4107542399LL, 4107542400LL, 13574606400LL,      // 2096, 2100, 2400
        946684799LL, 946684800LL, 978307200LL, 4102444800LL, 4102444799LL,
        7258118400LL, 7258118399LL, 10413792000LL, 10413791999LL, 13569465600LL,
        13569465599LL, 13601087999LL, 13601088000LL,
        2147483647LL, 2147483648LL, 4294967295LL, 4294967296LL,       // 2038, 2106
        0, -1, -59, -60, -61, -3599, -3600, -86399, -86400, -86401, -31536000LL,
        86400LL * 365 + 3600 + 61,                                    // 1971-01-01 01:01:01
        315532799LL, 315532800LL, 4354819198LL, 4354819199LL, 4354819200LL,  // 1980, 2107
        -62167219200LL, -62167219201LL, 253402300799LL, 253402300800LL,      // years 0 and 9999
        -62135596800LL, 32503680000LL, -12219292800LL};               // 0001, 3000, 1582
    for (long long t : table) expect_as_libc(t);
    // Every day from 1901 to 2446, each at another second of its day.
    for (long long day = -2177452800LL / 86400; day <= 15052694399LL / 86400; ++day) {
        expect_as_libc(day * 86400 + (day * 7919 % 86400 + 86400) % 86400);
        if (HasFailure()) return;  // the first day that differs says enough
    }
}

// Past any year the C library can hold, the fields stay in their ranges, nothing overflows and
// the listing's cells stay empty.
TEST(UtcDate, AnyTimeGivesFieldsInRange) {
    for (long long t : {LLONG_MIN, LLONG_MIN + 1, LLONG_MAX, LLONG_MAX - 1, 67767979389220656LL,
                        -67768040609740800LL}) {
        utc_date d;
        utc_date_of(t, &d);
        EXPECT_TRUE(d.mon >= 1 && d.mon <= 12 && d.mday >= 1 && d.mday <= 31 && d.hour >= 0 &&
                    d.hour < 24 && d.min >= 0 && d.min < 60 && d.sec >= 0 && d.sec < 60 &&
                    d.wday >= 0 && d.wday < 7)
            << t;
        EXPECT_EQ(t < 0, d.year < 1970) << t;
        char cell[DATE_CELL_BYTES] = "x", iso[DATE_CELL_BYTES] = "x";
        date_cell_and_iso(t, cell, iso);  // no year of four digits: both cells empty
        EXPECT_STREQ("", cell) << t;
        EXPECT_STREQ("", iso) << t;
    }
}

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
