// The two flavours differ only by their compile-time switches; the tests link
// the checked one.
#include <gtest/gtest.h>

#include "support/loopback.h"

TEST(Build, TestsSeeCheckedFlavour)
{
#ifdef NDEBUG
    FAIL() << "tests must be built with assertions on";
#endif
    EXPECT_EQ(VORX_DIAGNOSTICS, 1);
}

TEST(Build, LoopbackAddressesAreDistinct)
{
    const std::string a = vorxtest::nextLoopbackAddress();
    const std::string b = vorxtest::nextLoopbackAddress();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("127.", 0), 0u);
}
