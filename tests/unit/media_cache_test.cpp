// media_cache: a wished file is read by the reader's thread and its facts are kept by its
// identity; a file changed since is another file; nothing is read while the reader is stopped.
#include "media_cache.h"
#include "node.h"
#include "roots.h"
#include "support.h"
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <thread>

namespace {

// A WAV file of ms milliseconds of 8 kHz mono 16-bit silence.
std::string wav_of(int ms) {
    const unsigned data = 16u * (unsigned)ms;  // 16,000 bytes a second
    auto le = [](unsigned v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (char)((v >> (8 * i)) & 0xff);
        return s;
    };
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
           le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4) + std::string(data, '\0');
}

// A file as a listing sees it, read back from the cache within a bounded wait.
struct seen {
    std::string root, rel;
    long long size, mtime;
    int get(media_info* out) const {
        return media_cache_get(root.c_str(), rel.c_str(), size, mtime, out);
    }
    void wish() const { media_cache_wish(root.c_str(), rel.c_str(), size, mtime); }
    int read_within(media_info* out) const {  // 1 once the reader has read it, else 0
        for (int i = 0; i < 500; ++i) {
            if (get(out)) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
};

}  // namespace

TEST(MediaCache, AWishedFileIsReadOnceAndKeptAsAListingSeesIt) {
    TempDir d;
    write_file(d / "tone.wav", wav_of(1000));
    set_mtime(d / "tone.wav", 1500000000);
    ASSERT_EQ(0, roots_add(roots_get(), "mc", d.path.c_str()));
    media_cache_clear();
    const seen first{"mc", "tone.wav", 44 + 16000, 1500000000};
    media_info info;
    first.wish();  // the reader is not running: dropped
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, first.get(&info));

    ASSERT_EQ(0, media_cache_start());
    first.wish();
    ASSERT_EQ(1, first.read_within(&info));
    EXPECT_EQ(1000, info.duration_ms);
    EXPECT_EQ(8000, info.sample_rate);
    EXPECT_EQ(1, info.channels);

    // The same path holding other bytes is another file: not known until it is read.
    write_file(d / "tone.wav", wav_of(2500));
    set_mtime(d / "tone.wav", 1600000000);
    const seen second{"mc", "tone.wav", 44 + 40000, 1600000000};
    EXPECT_EQ(0, second.get(&info));
    second.wish();
    ASSERT_EQ(1, second.read_within(&info));
    EXPECT_EQ(2500, info.duration_ms);
    // A wish for the file as it was, and one for a path that names nothing, find nothing to
    // read: neither is kept. The reader takes wishes in order, so once the last (the file as
    // it is) is read, the two before it were taken up.
    media_cache_clear();
    first.wish();
    const seen gone{"mc", "gone.wav", 44 + 40000, 1600000000};
    gone.wish();
    second.wish();
    ASSERT_EQ(1, second.read_within(&info));
    EXPECT_EQ(0, first.get(&info));
    EXPECT_EQ(0, gone.get(&info));
    media_cache_stop();
    media_cache_stop();  // again: nothing more
    roots_remove(roots_get(), "mc");
}
