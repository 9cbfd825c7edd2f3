// dates: the calendar of UTC by arithmetic, the listing's date cells and the HTTP dates, written
// and read, and each thread's kept text of this second and of the last other time it wrote.
// Leans on plat for the clock alone; nothing shared but constant tables.
#include "dates.h"
#include "plat.h"
#include <climits>
#include <cstdio>
#include <cstring>

static const char* const DAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The date text changes once a second: each thread formats it when the second has moved on.
// Beside it, the last other date the thread wrote (a file's time, asked for again and again).
struct date_text {
    long long sec;  // the second the text shows; -1 before the first use
    char text[HTTP_DATE_BYTES];
    long long other;
    char other_text[HTTP_DATE_BYTES];
};
static thread_local date_text t_date = {-1, {0}, -1, {0}};

// The civil date of the last day this thread reckoned: a folder's files are mostly of a few
// days, so a listing's rows mostly find theirs here.
struct civil_day {
    long long day;  // days since 1970-01-01; LLONG_MIN before the first
    long long year;
    int mon, mday;
};
static thread_local civil_day t_day = {LLONG_MIN, 0, 0, 0};

// Two decimal digits of v (0..99) at p.
static char* put2(char* p, int v) {
    p[0] = (char)('0' + v / 10);
    p[1] = (char)('0' + v % 10);
    return p + 2;
}

// Seconds in a day; days in 400 years, the Gregorian calendar's whole cycle.
#define DAY_SECONDS 86400
#define ERA_DAYS 146097

// The fields of t when its year has at most four digits, 0 included: false otherwise (a file
// system may store such times; tmpfs takes them).
static bool calendar_of(long long t, utc_date* d) {
    utc_date_of(t, d);
    return d->year >= 0 && d->year <= 9999;
}

// "YYYY-MM-DD" at p; returns past it.
static char* put_ymd(char* p, const utc_date& d) {
    p = put2(p, (int)(d.year / 100));
    p = put2(p, (int)(d.year % 100));
    *p++ = '-';
    p = put2(p, d.mon);
    *p++ = '-';
    return put2(p, d.mday);
}

void utc_date_of(long long t, utc_date* out) {
    // Whole days and the second of the day, both rounded down for times before 1970.
    long long days = t / DAY_SECONDS;
    long long secs = t % DAY_SECONDS;
    if (secs < 0) {
        secs += DAY_SECONDS;
        --days;
    }
    out->hour = (int)(secs / 3600);
    out->min = (int)(secs / 60 % 60);
    out->sec = (int)(secs % 60);
    long long w = (days + 4) % 7;  // 1970-01-01 was a Thursday
    out->wday = (int)(w < 0 ? w + 7 : w);
    civil_day& c = t_day;
    if (c.day == days) {
        out->year = c.year;
        out->mon = c.mon;
        out->mday = c.mday;
        return;
    }
    // The civil date from the day count, in years that begin on March 1st so that a leap day
    // is the last of its year: 400-year eras, the year of the era, then the day of that year.
    // No product grows past the day count itself, so no t overflows on the way.
    long long z = days + 719468;  // days from 0000-03-01
    long long era = (z >= 0 ? z : z - (ERA_DAYS - 1)) / ERA_DAYS;
    long long doe = z - era * ERA_DAYS;                                      // 0..146096
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / (ERA_DAYS - 1)) / 365;  // 0..399
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                 // 0..365
    long long mp = (5 * doy + 2) / 153;                                      // 0 is March
    out->mday = (int)(doy - (153 * mp + 2) / 5 + 1);
    out->mon = (int)(mp < 10 ? mp + 3 : mp - 9);
    out->year = yoe + era * 400 + (out->mon <= 2);
    c = {days, out->year, out->mon, out->mday};
}

int date_shown(long long t) {
    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, in seconds since 1970.
    return t >= -62167219200ll && t <= 253402300799ll;
}

void date_cell(long long t, char* out) {
    utc_date d;
    if (!calendar_of(t, &d)) {
        out[0] = 0;  // no date a reader would recognise: an empty cell
        return;
    }
    char* p = put_ymd(out, d);
    *p++ = ' ';
    p = put2(p, d.hour);
    *p++ = ':';
    p = put2(p, d.min);
    *p = 0;
}

void date_iso(long long t, char* out) {
    utc_date d;
    if (!calendar_of(t, &d)) {
        out[0] = 0;
        return;
    }
    char* p = put_ymd(out, d);
    *p++ = 'T';
    p = put2(p, d.hour);
    *p++ = ':';
    p = put2(p, d.min);
    *p++ = ':';
    p = put2(p, d.sec);
    memcpy(p, "Z", 2);
}

void date_cell_and_iso(long long t, char* cell, char* iso) {
    date_iso(t, iso);
    if (!iso[0]) {
        cell[0] = 0;
        return;
    }
    // "2026-12-25T18:13:51Z" holds "2026-12-25 18:13" but for its 'T'.
    memcpy(cell, iso, DATE_CELL_CHARS);
    cell[10] = ' ';
    cell[DATE_CELL_CHARS] = 0;
}

const char* date_now(void) {
    long long now = plat_wall_s();
    if (now != t_date.sec) {
        http_date_of(now, t_date.text);
        t_date.sec = now;
    }
    return t_date.text;
}

const char* date_of_kept(long long t) {
    if (t != t_date.other || !t_date.other_text[0]) {
        http_date_of(t, t_date.other_text);
        t_date.other = t;
    }
    return t_date.other_text;
}

void http_date(char* out, size_t outn) {
    char d[HTTP_DATE_BYTES];
    http_date_of(plat_wall_s(), d);
    snprintf(out, outn, "%s", d);
}

void http_date_of(long long t, char* out) {
    utc_date d;
    if (!calendar_of(t, &d)) {
        // Past what the form can say: the nearest end it can.
        memcpy(out, t < 0 ? "Thu, 01 Jan 1970 00:00:00 GMT" : "Fri, 31 Dec 9999 23:59:59 GMT",
               30);
        return;
    }
    // Fixed English names: the C library's would follow the host's locale.
    memcpy(out, DAY_NAMES[d.wday], 3);
    char* p = out + 3;
    *p++ = ',';
    *p++ = ' ';
    p = put2(p, d.mday);
    *p++ = ' ';
    memcpy(p, MONTH_NAMES[d.mon - 1], 3);
    p += 3;
    *p++ = ' ';
    p = put2(p, (int)(d.year / 100));
    p = put2(p, (int)(d.year % 100));
    *p++ = ' ';
    p = put2(p, d.hour);
    *p++ = ':';
    p = put2(p, d.min);
    *p++ = ':';
    p = put2(p, d.sec);
    memcpy(p, " GMT", 5);
}

// Days from 1970-01-01 to the date y-m-d of the proleptic Gregorian calendar (m 1..12).
static long long days_from_civil(long long y, int m, int d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Exactly n decimal digits at *p: their value, *p moved past them; -1 for anything else.
static int fixed_digits(const char** p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        char c = (*p)[i];
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    *p += n;
    return v;
}

// One or two digits (a day of the asctime form, "_6" or "16"): the value, or -1.
static int day_digits(const char** p) {
    if (**p == ' ') {
        ++*p;
        return fixed_digits(p, 1);
    }
    return fixed_digits(p, 2);
}

static bool take(const char** p, const char* lit) {
    size_t n = strlen(lit);
    if (strncmp(*p, lit, n) != 0) return false;
    *p += n;
    return true;
}

static int month_of(const char** p) {
    for (int m = 0; m < 12; ++m)
        if (take(p, MONTH_NAMES[m])) return m + 1;
    return -1;
}

// "hh:mm:ss": false unless each field is two digits in range (a leap second's 60 taken).
static bool clock_of(const char** p, int* h, int* mi, int* s) {
    *h = fixed_digits(p, 2);
    if (*h < 0 || *h > 23 || !take(p, ":")) return false;
    *mi = fixed_digits(p, 2);
    if (*mi < 0 || *mi > 59 || !take(p, ":")) return false;
    *s = fixed_digits(p, 2);
    return *s >= 0 && *s <= 60;
}

int parse_http_date(const char* s, long long* t) {
    if (!s) return 0;
    static const char* const LONG_DAYS[7] = {"Sunday,", "Monday,", "Tuesday,", "Wednesday,",
                                             "Thursday,", "Friday,", "Saturday,"};
    const char* p = s;
    long long year = -1;
    int mon = -1, day = -1, h = 0, mi = 0, sec = 0;
    if (strlen(p) > 4 && p[3] == ',') {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        p += 4;
        if (!take(&p, " ")) return 0;
        day = fixed_digits(&p, 2);
        if (!take(&p, " ") || (mon = month_of(&p)) < 0 || !take(&p, " ")) return 0;
        year = fixed_digits(&p, 4);
        if (!take(&p, " ") || !clock_of(&p, &h, &mi, &sec) || !take(&p, " GMT")) return 0;
    } else if (strlen(p) > 4 && p[3] == ' ') {  // asctime: "Sun Nov  6 08:49:37 1994"
        p += 4;
        if ((mon = month_of(&p)) < 0 || !take(&p, " ")) return 0;
        day = day_digits(&p);
        if (!take(&p, " ") || !clock_of(&p, &h, &mi, &sec) || !take(&p, " ")) return 0;
        year = fixed_digits(&p, 4);
    } else {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        bool named = false;
        for (const char* d : LONG_DAYS)
            if (take(&p, d)) {
                named = true;
                break;
            }
        if (!named || !take(&p, " ")) return 0;
        day = fixed_digits(&p, 2);
        if (!take(&p, "-") || (mon = month_of(&p)) < 0 || !take(&p, "-")) return 0;
        int yy = fixed_digits(&p, 2);
        if (yy < 0 || !take(&p, " ") || !clock_of(&p, &h, &mi, &sec) || !take(&p, " GMT"))
            return 0;
        // RFC 9110 section 5.6.7: a two-digit year more than 50 years ahead is in the past.
        long long now_year = 1970 + plat_wall_s() / 31556952;
        year = (now_year / 100) * 100 + yy;
        if (year > now_year + 50) year -= 100;
    }
    if (*p != 0 || year < 0 || day < 1 || day > 31) return 0;
    // A leap second (60) counts as its minute's last.
    if (sec > 59) sec = 59;
    if (t) *t = days_from_civil(year, mon, day) * 86400 + h * 3600 + mi * 60 + sec;
    return 1;
}
