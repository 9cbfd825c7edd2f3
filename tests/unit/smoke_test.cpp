/*
 * Checks that the library reports its version as exactly "1.0.0".
 */
#include "internal.h"
#include <gtest/gtest.h>
TEST(Smoke, Version) { EXPECT_STREQ("1.0.0", tovls_version()); }
