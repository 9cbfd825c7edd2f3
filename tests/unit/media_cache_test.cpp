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

// The identity of rel in root as a request's open finds it.
plat_ident ident_of(const char* root, const char* rel) {
    node_scope f;
    EXPECT_EQ(0, node_open(nullptr, root, rel, &f.n));
    return f.n.id;
}

// Waits (boundedly) for the reader to have read id: 1 with *out, 0 when it never did.
int read_within(const plat_ident& id, media_info* out) {
    for (int i = 0; i < 500; ++i) {
        if (media_cache_get(&id, out)) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace

TEST(MediaCache, AWishedFileIsReadOnceAndKeptByItsIdentity) {
    TempDir d;
    write_file(d / "tone.wav", wav_of(1000));
    ASSERT_EQ(0, roots_add(roots_get(), "mc", d.path.c_str()));
    media_cache_clear();
    const plat_ident first = ident_of("mc", "tone.wav");
    media_info info;
    media_cache_wish("mc", "tone.wav", &first);  // the reader is not running: dropped
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, media_cache_get(&first, &info));

    ASSERT_EQ(0, media_cache_start());
    media_cache_wish("mc", "tone.wav", &first);
    ASSERT_EQ(1, read_within(first, &info));
    EXPECT_EQ(1000, info.duration_ms);
    EXPECT_EQ(8000, info.sample_rate);
    EXPECT_EQ(1, info.channels);

    // The same path holding other bytes is another file: not known until it is read.
    write_file(d / "tone.wav", wav_of(2500));
    set_mtime(d / "tone.wav", 1000000000);
    const plat_ident second = ident_of("mc", "tone.wav");
    EXPECT_EQ(0, media_cache_get(&second, &info));
    media_cache_wish("mc", "tone.wav", &second);
    ASSERT_EQ(1, read_within(second, &info));
    EXPECT_EQ(2500, info.duration_ms);
    // A wish for the first identity no longer matches the file, and one for a path that names
    // nothing finds nothing: neither is kept. The reader takes wishes in order, so once the
    // last (the file as it is) is read, the two before it were taken up.
    media_cache_clear();
    media_cache_wish("mc", "tone.wav", &first);
    plat_ident other = second;
    other.ino += 1;
    media_cache_wish("mc", "gone.wav", &other);
    media_cache_wish("mc", "tone.wav", &second);
    ASSERT_EQ(1, read_within(second, &info));
    EXPECT_EQ(0, media_cache_get(&first, &info));
    EXPECT_EQ(0, media_cache_get(&other, &info));
    media_cache_stop();
    media_cache_stop();  // again: nothing more
    roots_remove(roots_get(), "mc");
}
