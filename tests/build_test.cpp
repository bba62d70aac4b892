// The two flavours differ only by their compile-time switches; the tests link
// the checked one.
#include <gtest/gtest.h>

#include <cerrno>

#include "Nk/diagnostic.h"
#include "support/loopback.h"

TEST(Build, TestsSeeCheckedFlavour)
{
#ifdef NDEBUG
    FAIL() << "tests must be built with assertions on";
#endif
    EXPECT_EQ(VORX_DIAGNOSTICS, 1);
    // The internals linked here are the checked ones: their checked-only
    // lines are written, with errno left alone.
    testing::internal::CaptureStderr();
    errno = EINTR;
    NkCheckedDiagnostic("checked %d\n", 1);
    NkDiagnostic("every %s\n", "flavour");
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "checked 1\nevery flavour\n");
}

TEST(Build, LoopbackAddressesAreDistinct)
{
    const std::string a = vorxtest::nextLoopbackAddress();
    const std::string b = vorxtest::nextLoopbackAddress();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("127.", 0), 0u);
}
