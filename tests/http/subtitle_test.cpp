// subtitle_test: a SubRip file's WebVTT over HTTP: its length before its body, HEAD, a range,
// its own tag answered 304, a charset named or refused, a WebVTT file as it is, and a 200 MB
// file converted while the process stays far below the file's size (its peak in the report), and
// a range far into it.
#include "http_util.h"
#include <fcntl.h>
#include <cstdio>
#include <cstring>

namespace {

const char SRT_1252[] =
    "1\r\n00:00:01,000 --> 00:00:02,000\r\n<i>Caf\xE9</i> & \x93tea\x94\r\n\r\n"
    "2\r\n00:00:03,500 --> 00:00:04,000\r\n{\\an8}<font color=red>--> up</font>\r\n";
const char VTT_1252[] =
    "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<i>Caf\xC3\xA9</i> &amp; \xE2\x80\x9Ctea\xE2\x80\x9D\n\n"
    "00:00:03.500 --> 00:00:04.000\n--&gt; up\n\n";

// The process's peak resident bytes so far (VmHWM), 0 when unknown.
long long peak_rss_bytes() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long long kb = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
    fclose(f);
    return kb * 1024;
}

}  // namespace

TEST(SubtitleHttp, SrtAnsweredAsWebVtt) {
    TempDir d;
    write_file(d / "Movie.srt", SRT_1252);
    write_file(d / "Movie.en.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nas it is\n");
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));

    const http_resp r = http_get(srv.port, "/m/Movie.srt?format=vtt");
    ASSERT_EQ(200, r.status) << r.head;
    EXPECT_EQ("text/vtt; charset=utf-8", r.header("Content-Type"));
    EXPECT_EQ(std::to_string(r.body.size()), r.header("Content-Length"));
    EXPECT_EQ(VTT_1252, r.body);
    const std::string tag = r.header("ETag");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ('"', tag[0]) << "a strong tag";
    EXPECT_NE(file_etag(d / "Movie.srt"), tag) << "the WebVTT is not the file";

    // HEAD: the same length, no body.
    http_resp h;
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_str(fd, "HEAD /m/Movie.srt?format=vtt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(recv_response(fd, &h, true));
    EXPECT_EQ(200, h.status);
    EXPECT_EQ(r.header("Content-Length"), h.header("Content-Length"));
    EXPECT_EQ(tag, h.header("ETag"));
    close(fd);

    // A range, as it is and under an If-Range naming the tag; another tag gets the whole.
    const http_resp part = http_get(srv.port, "/m/Movie.srt?format=vtt", "Range: bytes=10-40\r\n");
    EXPECT_EQ(206, part.status);
    EXPECT_EQ(r.body.substr(10, 31), part.body);
    const http_resp tail = http_get(srv.port, "/m/Movie.srt?format=vtt",
                                    "Range: bytes=-12\r\nIf-Range: " + tag + "\r\n");
    EXPECT_EQ(206, tail.status);
    EXPECT_EQ(r.body.substr(r.body.size() - 12), tail.body);
    const http_resp other = http_get(srv.port, "/m/Movie.srt?format=vtt",
                                     "Range: bytes=10-40\r\nIf-Range: \"x\"\r\n");
    EXPECT_EQ(200, other.status);
    EXPECT_EQ(r.body, other.body);

    const http_resp same = http_get(srv.port, "/m/Movie.srt?format=vtt",
                                    "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(304, same.status);
    EXPECT_EQ("", same.body);

    // A charset named: read so, with a tag of its own; one the converter does not read is 400.
    const http_resp latin = http_get(srv.port, "/m/Movie.srt?format=vtt&charset=ISO-8859-1");
    ASSERT_EQ(200, latin.status);
    EXPECT_NE(std::string::npos, latin.body.find("\xC2\x93tea\xC2\x94")) << latin.body;
    EXPECT_NE(tag, latin.header("ETag"));
    EXPECT_EQ(400, http_get(srv.port, "/m/Movie.srt?format=vtt&charset=koi8-r").status);
    EXPECT_EQ(400, http_get(srv.port, "/m/Movie.srt?format=vtt&charset=utf-8%00").status);

    // The file changed: counted again, a new tag.
    write_file(d / "Movie.srt", "1\n00:00:01,000 --> 00:00:02,000\nnew text\n");
    const http_resp again = http_get(srv.port, "/m/Movie.srt?format=vtt");
    EXPECT_EQ("WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nnew text\n\n", again.body);
    EXPECT_NE(tag, again.header("ETag"));

    // A WebVTT file as it is; the file itself without the parameter.
    const http_resp vtt = http_get(srv.port, "/m/Movie.en.vtt?format=vtt");
    EXPECT_EQ(200, vtt.status);
    EXPECT_EQ("text/vtt; charset=utf-8", vtt.header("Content-Type"));
    EXPECT_EQ("WEBVTT\n\n00:01.000 --> 00:02.000\nas it is\n", vtt.body);
    EXPECT_EQ(read_file(d / "Movie.srt"), http_get(srv.port, "/m/Movie.srt").body);
}

// 200 MB of cues, converted twice (counted, then sent) with the whole answer read as it comes:
// it must never be held, so the process's peak stays well below the file's size.
TEST(SubtitleHttp, LargeFileInBoundedMemory) {
    TempDir d;
    const std::string cue = "123\r\n00:00:01,000 --> 00:00:02,000\r\n<i>A line & another</i>, "
                            "long enough to make this cue a hundred bytes\r\n\r\n";
    const std::string out = "00:00:01.000 --> 00:00:02.000\n<i>A line &amp; another</i>, "
                            "long enough to make this cue a hundred bytes\n\n";
    const long long cues = 200LL * 1000 * 1000 / (long long)cue.size();
    {
        std::string block;
        for (int i = 0; i < 10000; ++i) block += cue;
        int fd = open((d / "big.srt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (long long n = 0; n < cues; n += 10000)
            ASSERT_EQ((ssize_t)block.size(), write(fd, block.data(), block.size()));
        close(fd);
    }
    const long long written = (cues + 9999) / 10000 * 10000;
    const long long want = 8 + written * (long long)out.size();
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    const long long before = peak_rss_bytes();

    int fd = tcp_connect(srv.port, 120000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_str(fd, "GET /m/big.srt?format=vtt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Connection: close\r\n\r\n"));
    std::string head;
    long long body = 0;
    char buf[65536];
    bool same = true;
    size_t at = 0;  // where in the repeated cue the body's bytes fall, past the header
    for (;;) {
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        const char* p = buf;
        size_t n = (size_t)k;
        if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            while (n && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
                head += *p++;
                --n;
            }
        }
        for (size_t i = 0; i < n; ++i, ++body) {
            if (body < 8) {
                same = same && p[i] == "WEBVTT\n\n"[body];
                continue;
            }
            same = same && p[i] == out[at];
            at = at + 1 == out.size() ? 0 : at + 1;
        }
    }
    close(fd);
    const long long peak = peak_rss_bytes();
    RecordProperty("file_bytes", std::to_string(written * (long long)cue.size()));
    RecordProperty("peak_rss_bytes", std::to_string(peak));
    printf("200 MB .srt as WebVTT: %lld bytes sent; process peak %lld bytes (%lld before)\n", body,
           peak, before);
    EXPECT_NE(std::string::npos, head.find("HTTP/1.1 200 ")) << head;
    EXPECT_NE(std::string::npos, head.find("Content-Length: " + std::to_string(want) + "\r\n"))
        << head;
    EXPECT_EQ(want, body);
    EXPECT_TRUE(same) << "every cue as converted";
    EXPECT_LT(peak, before + 64LL * 1024 * 1024) << "never the whole file or answer held";

    // A range well into it: the count is kept, the bytes before the range made and dropped (20 MB
    // of them: far enough to pass many turns' pieces, near enough for a sanitizer's build).
    const long long first = 20000003;
    const http_resp r = http_get(srv.port, "/m/big.srt?format=vtt",
                                 "Range: bytes=" + std::to_string(first) + "-" +
                                     std::to_string(first + 99) + "\r\n");
    EXPECT_EQ(206, r.status) << r.head;
    std::string expect;
    for (long long i = first; i < first + 100; ++i)
        expect += out[(size_t)((i - 8) % (long long)out.size())];
    EXPECT_EQ(expect, r.body);
}
