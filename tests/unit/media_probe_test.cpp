// media_probe tests: fixtures made here with ffmpeg (skipped where it is missing) and a JPEG
// with an EXIF thumbnail put together byte by byte, read through pread as a caller would;
// durations against ffprobe's, sizes and tags exact, the pictures byte-exact.
#include "media_probe.h"
#include "support.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A file read the way a caller of media_probe reads it, its reads counted.
struct counted_file {
    int fd = -1;
    int reads = 0;
    size_t largest = 0;
};

long long read_counted(void* ctx, long long at, void* buf, size_t n) {
    counted_file* f = static_cast<counted_file*>(ctx);
    ++f->reads;
    if (n > f->largest) f->largest = n;
    return pread(f->fd, buf, n, at);
}

// What a command prints, or "" when it fails.
std::string run_out(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char b[256];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    return pclose(p) == 0 ? out : std::string();
}

bool have(const char* tool) {
    return system((std::string(tool) + " -version >/dev/null 2>&1").c_str()) == 0;
}

// ffprobe's duration of a file, in milliseconds.
double ffprobe_ms(const std::string& path) {
    std::string s = run_out("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                            path + "'");
    return s.empty() ? -1 : atof(s.c_str()) * 1000;
}

// Probes the file at path under its own name.
int probe_file(const std::string& path, media_info* m, counted_file* f) {
    f->fd = open(path.c_str(), O_RDONLY);
    if (f->fd < 0) return -1;
    long long size = lseek(f->fd, 0, SEEK_END);
    int r = media_probe(path.c_str(), size, read_counted, f, m);
    close(f->fd);
    return r;
}

// A big-endian 16- and 32-bit number as bytes.
std::string be16(unsigned v) { return {(char)(v >> 8), (char)v}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// A JPEG whose APP1 EXIF block's second directory points at thumb: the photo's bytes with
// the block put in after its start marker.
std::string with_exif_thumbnail(const std::string& photo, const std::string& thumb) {
    std::string tiff = "MM" + be16(42) + be32(8);
    tiff += be16(1) + be16(0x0112) + be16(3) + be32(1) + be16(1) + be16(0);  // orientation
    unsigned ifd1 = (unsigned)tiff.size() + 4;
    tiff += be32(ifd1);
    unsigned at = ifd1 + 2 + 2 * 12 + 4;  // the thumbnail right after the second directory
    tiff += be16(2) + be16(0x0201) + be16(4) + be32(1) + be32(at);
    tiff += be16(0x0202) + be16(4) + be32(1) + be32((unsigned)thumb.size()) + be32(0);
    tiff += thumb;
    std::string app1 = std::string("Exif\0\0", 6) + tiff;
    return photo.substr(0, 2) + "\xFF\xE1" + be16((unsigned)app1.size() + 2) + app1 +
           photo.substr(2);
}

// A Matroska element: its ID's bytes, a size of 8 bytes, the contents.
std::string mkv_el(const std::string& id, const std::string& body) {
    std::string size = "\x01" + std::string(7, '\0');
    for (int i = 0; i < 7; ++i) size[(size_t)(7 - i)] = (char)(body.size() >> (8 * i));
    return id + size + body;
}

}  // namespace

TEST(MediaProbe, FixturesMatchWhatWasPutIn) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    TempDir d;
    const std::string F = "cd '" + d.path + "' && ffmpeg -nostdin -v error -y ";
    const std::string tags = " -metadata 'title=Été–naïve' -metadata artist=Café"
                             " -metadata album=Album -metadata track=7/12 -metadata genre=Jazz"
                             " -metadata date=2021 ";
    ASSERT_EQ(0, system((F + "-f lavfi -i color=red:s=32x24 -frames:v 1 cover.jpg").c_str()));
    ASSERT_EQ(0, system((F + "-f lavfi -i color=blue:s=20x20 -frames:v 1 cover.png").c_str()));
    ASSERT_EQ(0, system((F + "-f lavfi -i testsrc=s=64x48 -frames:v 1 photo.jpg").c_str()));
    ASSERT_EQ(0, system((F + "-f lavfi -i color=green:s=16x12 -frames:v 1 thumb.jpg").c_str()));
    write_file(d / "exif.jpg", with_exif_thumbnail(read_file(d / "photo.jpg"),
                                                   read_file(d / "thumb.jpg")));

    const std::string video = "-f lavfi -i testsrc=s=320x240:d=3:r=25 -f lavfi -i sine=d=3:r=44100 ";
    const std::string mp4 = video + "-i cover.jpg -map 0:v -map 1:a -map 2 -c:v libx264"
                            " -preset ultrafast -c:a aac -c:v:1 copy -disposition:v:1 attached_pic";
    const std::string tone = "-f lavfi -i sine=d=3:r=44100 ";
    struct fixture {
        const char* name;
        std::string make;   // ffmpeg's arguments before the tags and the name; "" made above
        double tol_ms;      // how far the duration may be from ffprobe's, or
        double tol_share;   // ... this share of it; -1 for no duration
        int width, height, rate, channels;
        const char* cover;  // the picture put in, or ""
        int layer3, tagged, track;  // the tags put in, and the track number kept of them
    };
    const fixture rows[] = {
        // The container stores the time: to the millisecond (ffprobe prints microseconds).
        {"late.mp4", mp4, 1, 0, 320, 240, 44100, 1, "cover.jpg", 0, 1, 7},
        {"fast.mp4", mp4 + " -movflags +faststart", 1, 0, 320, 240, 44100, 1, "cover.jpg", 0, 1,
         7},
        // QuickTime keeps its texts in the user data box itself, and no track number.
        {"q.mov", video + "-c:v libx264 -preset ultrafast -c:a aac", 1, 0, 320, 240, 44100, 1, "",
         0, 1, 0},
        {"v.mkv", "-f lavfi -i testsrc=s=176x144:d=2:r=25 -f lavfi -i sine=d=2:r=48000"
                  " -c:v libx264 -preset ultrafast -c:a aac -attach cover.jpg"
                  " -metadata:s:t mimetype=image/jpeg", 1, 0, 176, 144, 48000, 1, "cover.jpg", 0,
         1, 7},
        // Fragments without a stated length: none rather than the movie header's 0.
        {"frag.mp4", video + "-c:v libx264 -preset ultrafast -c:a aac"
                     " -movflags frag_keyframe+empty_moov", 0, -1, 320, 240, 44100, 1, "", 0, 1, 7},
        // Written as a live stream: every size unknown, no duration.
        {"live.mkv", "-f lavfi -i testsrc=s=176x144:d=2:r=25 -f lavfi -i sine=d=2:r=48000"
                     " -c:v libx264 -preset ultrafast -c:a aac -live 1", 0, -1, 176, 144, 48000,
         1, "", 0, 1, 7},
        {"v.webm", "-f lavfi -i testsrc=s=160x120:d=2:r=25 -f lavfi -i sine=d=2:r=48000"
                   " -c:v libvpx -c:a libopus", 1, 0, 160, 120, 48000, 1, "", 0, 1, 7},
        {"a.flac", tone + "-i cover.png -map 0 -map 1 -c:a flac -c:v copy"
                   " -disposition:v attached_pic", 1, 0, 0, 0, 44100, 1, "cover.png", 0, 1, 7},
        {"a.ogg", tone + "-ac 2 -c:a libvorbis", 1, 0, 0, 0, 44100, 2, "", 0, 1, 7},
        {"a.wav", "-f lavfi -i sine=d=3:r=22050 -c:a pcm_s16le", 1, 0, 0, 0, 22050, 1, "", 0, 1, 7},
        // An MP3's frames (VBR: the Info frame's count) within one of 1152 samples; ffprobe
        // counts the Opus pre-skip that playback drops (6.5 ms here).
        {"vbr.mp3", tone + "-i cover.jpg -map 0 -map 1 -c:a libmp3lame -q:a 4 -c:v copy",
         27, 0, 0, 0, 44100, 1, "cover.jpg", 1, 1, 7},
        {"a.opus", "-f lavfi -i sine=d=3:r=48000 -c:a libopus", 20, 0, 0, 0, 48000, 1, "", 0, 1, 7},
        // A CBR MP3 without an Info frame: its time from the bitrate and the length. Its tags
        // are ID3v2.3: UTF-16 for the title, Latin-1 for the artist.
        {"cbr.mp3", tone + "-i cover.jpg -map 0 -map 1 -c:a libmp3lame -b:a 128k -write_xing 0"
                    " -c:v copy -id3v2_version 3", 0, 0.005, 0, 0, 44100, 1, "cover.jpg", 1, 1, 7},
        {"exif.jpg", "", 0, -1, 64, 48, 0, 0, "thumb.jpg", 0, 0, 0},
        {"cover.png", "", 0, -1, 20, 20, 0, 0, "", 0, 0, 0},
    };
    for (const fixture& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.make.empty()) {
            ASSERT_EQ(0, system((F + r.make + tags + r.name).c_str()));
        }
        media_info m;
        counted_file f;
        ASSERT_EQ(1, probe_file(d / r.name, &m, &f));
        EXPECT_LE(f.reads, PROBE_MAX_READS);
        EXPECT_LE(f.largest, (size_t)PROBE_READ_BYTES);
        if (r.tol_share >= 0) {
            double want = ffprobe_ms(d / r.name);
            ASSERT_GT(want, 0);
            EXPECT_LE(std::fabs((double)m.duration_ms - want), std::max(r.tol_ms, want * r.tol_share))
                << m.duration_ms << " ms against " << want;
            EXPECT_GT(m.bitrate, 0);
        } else {
            EXPECT_EQ(-1, m.duration_ms);
        }
        EXPECT_EQ(r.width, m.width);
        EXPECT_EQ(r.height, m.height);
        EXPECT_EQ(r.rate, m.sample_rate);
        EXPECT_EQ(r.channels, m.channels);
        EXPECT_EQ(r.layer3, m.mp3_layer3);
        EXPECT_STREQ(r.tagged ? "Été–naïve" : "", m.title);
        EXPECT_STREQ(r.tagged ? "Café" : "", m.artist);
        EXPECT_STREQ(r.tagged ? "Album" : "", m.album);
        EXPECT_STREQ(r.tagged ? "Jazz" : "", m.genre);
        EXPECT_STREQ(r.tagged ? "2021" : "", m.date);
        EXPECT_EQ(r.track, m.track);
        if (!*r.cover) {
            EXPECT_EQ(0, m.picture.len);
            continue;
        }
        std::string pic = read_file(d / r.cover), all = read_file(d / r.name);
        ASSERT_GT(m.picture.len, 0);
        ASSERT_LE(m.picture.at + m.picture.len, (long long)all.size());
        EXPECT_EQ(pic, all.substr((size_t)m.picture.at, (size_t)m.picture.len));
        EXPECT_STREQ(pic[0] == '\xFF' ? "image/jpeg" : "image/png", m.picture.type);
        // The picture's own pixels, from its own header.
        const int pw = *r.cover == 't' ? 16 : *r.cover == 'c' && pic[0] == '\xFF' ? 32 : 20;
        EXPECT_EQ(pw, m.picture.width);
        EXPECT_EQ(pw == 32 ? 24 : pw == 16 ? 12 : 20, m.picture.height);
    }
    // The moov of the first lies past the first read: found at the top-level box boundary.
    EXPECT_GT(read_file(d / "late.mp4").find("moov"), (size_t)PROBE_READ_BYTES);
}

TEST(MediaProbe, MatroskaTagsPastTheClustersFoundThroughTheIndex) {
    TempDir d;
    const std::string tags_id = "\x12\x54\xC3\x67";
    std::string cluster = mkv_el("\x1F\x43\xB6\x75", std::string(100000, '\0'));
    std::string tags = mkv_el(tags_id, mkv_el("\x73\x73", mkv_el("\x67\xC8",
                           mkv_el("\x45\xA3", "TITLE") + mkv_el("\x44\x87", "Late"))));
    std::string seekhead;  // its length does not hang on the position it holds
    for (int pass = 0; pass < 2; ++pass) {
        std::string at = be32(0) + be32((unsigned)(seekhead.size() + cluster.size()));
        seekhead = mkv_el("\x11\x4D\x9B\x74", mkv_el("\x4D\xBB", mkv_el("\x53\xAB", tags_id) +
                                                                   mkv_el("\x53\xAC", at)));
    }
    std::string ebml = mkv_el("\x1A\x45\xDF\xA3", mkv_el("\x42\x82", "matroska"));
    // The segment's size unknown, as a live writer leaves it.
    write_file(d / "late.mkv", ebml + "\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF" +
                                   seekhead + cluster + tags);
    media_info m;
    counted_file f;
    ASSERT_EQ(1, probe_file(d / "late.mkv", &m, &f));
    EXPECT_STREQ("Late", m.title);
    EXPECT_EQ(2, f.reads);
}

TEST(MediaProbe, NoFactsFromWhatItCannotRead) {
    TempDir d;
    std::string noise(100000, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = (char)(i * 131 + 7);
    const struct { const char* name; std::string bytes; } rows[] = {
        {"noise.mp4", noise}, {"noise.mkv", noise}, {"noise.mp3", "ID3" + noise},
        {"noise.flac", "fLaC" + noise}, {"noise.ogg", "OggS" + noise}, {"noise.jpg", noise},
        {"noise.txt", noise}, {"empty.wav", ""}, {"noext", noise},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(d / r.name, r.bytes);
        media_info m;
        memset(&m, 0x5A, sizeof m);
        counted_file f;
        EXPECT_EQ(0, probe_file(d / r.name, &m, &f));
        EXPECT_LE(f.reads, PROBE_MAX_READS);
        EXPECT_EQ(-1, m.duration_ms);
        EXPECT_EQ(0, m.width | m.height | m.sample_rate | m.channels | m.track | m.mp3_layer3);
        EXPECT_EQ(0, m.bitrate + m.picture.len + m.picture.at);
        EXPECT_STREQ("", m.title);
        EXPECT_STREQ("", m.date);
    }
}
