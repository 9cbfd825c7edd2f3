// roots_fixture: what the registry and resolution tests share: canonical paths of fixtures,
// the message as the error buffer keeps it, and a fixture that starts and ends with an empty
// registry.
#ifndef TOVLS_ROOTS_FIXTURE_H
#define TOVLS_ROOTS_FIXTURE_H
#include "error.h"
#include "plat.h"
#include "plat_fs.h"
#include "roots.h"
#include "support.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

inline std::string canon_of(const std::string& p) {
    char* c = plat_realpath(p.c_str());
    std::string out = c ? c : "";
    free(c);
    return out;
}

// The message as the 512-byte error buffer keeps it.
inline std::string kept(const std::string& msg) { return msg.substr(0, ERR_MSG_BYTES - 1); }

// Every test starts and ends with an empty registry.
struct Registry : ::testing::Test {
    struct roots* R = roots_get();
    TempDir t;
    void SetUp() override { roots_clear(R); set_ok(); }
    void TearDown() override { roots_clear(R); }
    std::vector<std::string> names() {
        std::vector<std::string> v;
        plat_lock(&R->lock);
        for (int i = 0; i < R->n; ++i) v.push_back(R->root[i].name);
        plat_unlock(&R->lock);
        return v;
    }
};



#endif
