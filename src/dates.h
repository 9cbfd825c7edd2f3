// dates: times as text: the calendar fields of a time in UTC by arithmetic alone, the listing's
// date cells, the HTTP dates written (now, kept per thread for this second, or any time) and read
// in the three forms a recipient accepts.
#ifndef TOVLS_DATES_H
#define TOVLS_DATES_H

#include "bounds.h"
#include <cstddef>

// The calendar fields of an instant in UTC (the proleptic Gregorian calendar, no leap seconds).
struct utc_date {
    long long year;  // any year, 0 and before included
    int mon;         // 1..12
    int mday;        // 1..31
    int hour;        // 0..23
    int min;         // 0..59
    int sec;         // 0..59
    int wday;        // 0 (Sunday) .. 6
};
// The fields of t (seconds since 1970 UTC), any t, by arithmetic: no time zone, no lock, so
// every thread computes its own at once.
void utc_date_of(long long t, utc_date* out);

// t (seconds since 1970 UTC) as a listing shows it, "2026-12-25 18:13", into out, at least
// DATE_CELL_BYTES; "" for a year outside 0..9999.
void date_cell(long long t, char* out);
// The same instant to the second for a datetime attribute, "2026-12-25T18:13:51Z"; "" likewise.
void date_iso(long long t, char* out);
// Both texts of t at once, date_cell's into cell and date_iso's into iso (each at least
// DATE_CELL_BYTES), from one reckoning of the calendar: a listing's row shows both.
void date_cell_and_iso(long long t, char* cell, char* iso);
// 1 when date_cell and date_iso show t (years 0 to 9999), by arithmetic alone: their texts are
// then always DATE_CELL_CHARS and DATE_ISO_CHARS long.
int date_shown(long long t);
#define DATE_CELL_CHARS 16  // "2026-12-25 18:13"
#define DATE_ISO_CHARS 20   // "2026-12-25T18:13:51Z"
void http_date(char* out, size_t outn);              // now: "Sun, 06 Nov 1994 08:49:37 GMT"
// t as an IMF-fixdate (RFC 9110 section 5.6.7) into out, at least HTTP_DATE_BYTES; a time
// whose year lies outside 0..9999 as 1970's first second or 9999's last.
void http_date_of(long long t, char* out);
// 1 with *t (NULL: not wanted) when s is an HTTP date in any of the three forms a recipient
// accepts (IMF-fixdate, RFC 850, asctime), to the second; 0 for anything else or NULL.
int parse_http_date(const char* s, long long* t);
// Now as http_date writes it, this thread's text of this second.
const char* date_now(void);
// http_date_of t as this thread's text, kept until the thread writes another time this way.
const char* date_of_kept(long long t);

#endif  // TOVLS_DATES_H
