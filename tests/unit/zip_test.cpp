// zip tests: the archive of real folders built in a fresh temporary tree, read back by a small
// reader of the central directory written here: the nesting limit and the folders that cannot
// be opened, memory running out while the list is made, the same bytes made again from any
// offset, and files changed after the list was made stopping the archive short.
#include "zip.h"
#include "zip_crc.h"
#include "zip_send.h"
#include "zip_walk.h"
#include "tovls.h"
#include "folder_node.h"
#include "support.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The canonical path of a folder, as resolution hands it to the archive.
std::string canon(const std::string& p) {
    char* c = realpath(p.c_str(), nullptr);
    std::string s = c ? c : "";
    free(c);
    return s;
}

// The whole archive made in reads of at most cap bytes from byte first; stops at a short read.
std::string make_archive(zip_archive* z, long long first = 0, size_t cap = 65536) {
    zip_start(z, first);
    std::string out;
    std::string buf(cap, '\0');
    for (int i = 0; i < 1000000 && (long long)out.size() < zip_length(z) - first; ++i) {
        size_t k = zip_read(z, &buf[0], cap);
        if (k == 0) break;
        out.append(buf.data(), k);
    }
    return out;
}

unsigned le16(const std::string& s, size_t at) {
    return (unsigned char)s[at] | (unsigned)(unsigned char)s[at + 1] << 8;
}
unsigned le32(const std::string& s, size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }

// The names in the central directory, in order, read from the end record.
std::vector<std::string> central_names(const std::string& a) {
    std::vector<std::string> v;
    if (a.size() < 22 || le32(a, a.size() - 22) != 0x06054b50) return v;
    size_t at = le32(a, a.size() - 22 + 16);
    unsigned n = le16(a, a.size() - 22 + 10);
    for (unsigned i = 0; i < n && at + 46 <= a.size() && le32(a, at) == 0x02014b50; ++i) {
        unsigned nn = le16(a, at + 28), xn = le16(a, at + 30), cn = le16(a, at + 32);
        v.push_back(a.substr(at + 46, nn));
        at += 46 + nn + xn + cn;
    }
    return v;
}

void nest(const std::string& top, int levels) {
    make_dir(top);
    std::string p = top;
    for (int i = 0; i < levels; ++i) {
        p += "/d";
        make_dir(p);
    }
}

}  // namespace

TEST(ZipOpen, NestingLimitMissingFoldersAndLoops) {
    TempDir d;
    nest(d / "deep64", 64);
    nest(d / "deep65", 65);
    make_dir(d / "loop");
    make_dir(d / "loop/in");
    make_link("..", d / "loop/in/back");  // leads to a folder being walked: left out
    make_link("in", d / "loop/again");    // a folder inside, followed once
    write_file(d / "loop/in/f", "x");
    struct open_case { const char* rel; int want; std::vector<std::string> names; };
    const open_case cases[] = {
        {"deep65", ZIP_OVER_DEPTH, {}},
        {"missing", TOVLS_ENOENT, {}},
        {"loop", 0, {"again/", "in/", "again/f", "in/f"}},
    };
    for (const open_case& c : cases) {
        zip_archive* z = nullptr;
        EXPECT_EQ(c.want, zip_open(folder_node((canon(d.path) + "/" + c.rel)).get(), &z)) << c.rel;
        if (!z) continue;
        std::vector<std::string> names = central_names(make_archive(z));
        std::sort(names.begin(), names.end());
        std::vector<std::string> want = c.names;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, names) << c.rel;
        zip_close(z);
    }
    zip_archive* z = nullptr;
    ASSERT_EQ(0, zip_open(folder_node((canon(d.path) + "/deep64")).get(), &z));
    EXPECT_EQ(64u, central_names(make_archive(z)).size());
    zip_close(z);
}

// Each folder's entries come in the listings' order, folders first and each group by the
// names' bytes, every folder followed by what it holds: folders of 0 to 1,000 names made in a
// scrambled order, which the order is made from in steps.
TEST(ZipOpen, EntriesComeInTheListingsOrder) {
    TempDir d;
    std::vector<std::string> want;
    for (int count : {0, 1, 2, 3, 7, 1000}) {
        char sub_name[16];  // padded: the folders are made in their own order
        snprintf(sub_name, sizeof sub_name, "n%04d", count);
        const std::string sub = sub_name;
        make_dir(d / sub);
        std::vector<std::string> files, dirs;
        for (int i = 0; i < count; ++i) {
            // Names whose order is not their making's: a scrambled number, a folder every fifth.
            std::string name = std::to_string((i * 7919) % 1009) + (i % 3 ? "b" : "B");
            if (i % 5 == 4) {
                make_dir(d / (sub + "/" + name));
                dirs.push_back(name);
            } else {
                write_file(d / (sub + "/" + name), "x");
                files.push_back(name);
            }
        }
        std::sort(dirs.begin(), dirs.end());
        std::sort(files.begin(), files.end());
        want.push_back(sub + "/");
        for (const std::string& n : dirs) want.push_back(sub + "/" + n + "/");
        for (const std::string& n : files) want.push_back(sub + "/" + n);
    }
    write_file(d / "top.txt", "t");
    want.push_back("top.txt");
    zip_archive* z = nullptr;
    ASSERT_EQ(0, zip_open(folder_node(canon(d.path)).get(), &z));
    EXPECT_EQ(want, central_names(make_archive(z)));
    zip_close(z);
}

TEST(ZipOpen, MemoryRunningOutHoldsNothing) {
    TempDir d;
    for (int i = 0; i < 300; ++i) write_file(d / ("f" + std::to_string(i)), "data");
    make_dir(d / "sub");
    write_file(d / "sub/g", "more");
    const std::string top = canon(d.path);
    int done = 0;
    for (int n = 0; n < 200 && !done; ++n) {
        zip_archive* z = nullptr;
        folder_node opened(top);  // opened before the refusals begin
        fail_alloc_after(n);
        int rc = zip_open(opened.get(), &z);
        bool refused = alloc_failures() > 0;
        fail_alloc_after(-1);
        if (rc == 0) {  // the folder reader cuts a listing short rather than fail
            size_t names = central_names(make_archive(z)).size();
            if (refused) EXPECT_LE(names, 302u) << n;
            else EXPECT_EQ(302u, names) << n;
            zip_close(z);
            done = !refused;
        } else {  // the folder's own record refused is a folder that cannot be opened
            EXPECT_TRUE(rc == TOVLS_ENOMEM || rc == TOVLS_ENOENT) << n << " " << rc;
            EXPECT_EQ(nullptr, z);
        }
    }
    EXPECT_TRUE(done);
}

TEST(ZipRead, SameBytesFromAnyOffsetAndInAnyReadSize) {
    TempDir d;
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7 + i / 251);
    write_file(d / "a.bin", big);
    write_file(d / "b.txt", "bee");
    make_dir(d / "empty");
    zip_archive* z = nullptr;
    ASSERT_EQ(0, zip_open(folder_node(canon(d.path)).get(), &z));
    zip_forget_crcs();
    const std::string whole = make_archive(z);
    ASSERT_EQ((size_t)zip_length(z), whole.size());
    const long long len = zip_length(z);
    // A header's first byte and its middle, inside the data, the descriptors, the directory.
    const long long offsets[] = {1, 20, 100, 199999, len / 2, len - 200, len - 30, len - 1};
    for (long long at : offsets)
        for (int forget = 0; forget < 2; ++forget) {
            if (forget) zip_forget_crcs();  // the CRCs this range needs are read from the files
            EXPECT_TRUE(make_archive(z, at, 777) == whole.substr((size_t)at)) << at << " " << forget;
        }
    zip_close(z);
}

TEST(ZipRead, FilesChangedAfterTheListStopItShort) {
    struct change_case { const char* what; };
    const change_case cases[] = {{"shrink"}, {"delete"}, {"rewrite"}, {"grow"}};
    for (const change_case& c : cases) {
        TempDir d;
        write_file(d / "a.bin", std::string(100000, 'a'));
        zip_archive* z = nullptr;
        ASSERT_EQ(0, zip_open(folder_node(canon(d.path)).get(), &z));
        std::string w = c.what;
        int rc = 0;
        if (w == "shrink") rc = truncate((d / "a.bin").c_str(), 1000);
        if (w == "delete") rc = unlink((d / "a.bin").c_str());
        if (w == "rewrite") {  // same size, another inode
            write_file(d / "b.bin", std::string(100000, 'z'));
            rc = rename((d / "b.bin").c_str(), (d / "a.bin").c_str());
        }
        if (w == "grow") rc = truncate((d / "a.bin").c_str(), 200000);
        ASSERT_EQ(0, rc) << c.what;
        std::string got = make_archive(z);
        EXPECT_LT(got.size(), (size_t)zip_length(z)) << c.what;
        // No byte of the file swapped in: a run of its bytes, since a header's time field may
        // hold a 'z' of its own.
        EXPECT_EQ(std::string::npos, got.find(std::string(64, 'z'))) << c.what;
        zip_close(z);
    }
}
