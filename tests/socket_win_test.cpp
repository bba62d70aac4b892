// What only Winsock has: its error codes in the Linux words, any other code
// in the system's text with its number, and the code of a failing call kept
// through the diagnostics that follow it.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <string>

#include "socket_fixture.h"

namespace {

TEST(SocketWindows, WinsockCodesReadInLinuxWords)
{
    struct Case
    {
        int code;
        const char* text;
    };
    // The words follow what Linux would say in the same situation, not the matching names:
    // WSAESHUTDOWN reads "Broken pipe" and WSAENOTSOCK reads "Bad file descriptor".
    const Case socket_cases[] = {
        {WSAECONNREFUSED, "Connection refused"},
        {WSAECONNRESET, "Connection reset by peer"},
        {WSAECONNABORTED, "Software caused connection abort"},
        {WSAETIMEDOUT, "Connection timed out"},
        {WSAEHOSTUNREACH, "No route to host"},
        {WSAENETUNREACH, "Network is unreachable"},
        {WSAESHUTDOWN, "Broken pipe"},
        {WSAEINTR, "Interrupted system call"},
        {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
        {WSAENOTSOCK, "Bad file descriptor"},
        {WSAEADDRINUSE, "Address already in use"},
        {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    };
    for (const Case& c : socket_cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(std::string(NkSocketErrorText(c.code).text()), c.text);
    }
    // Lookup failures have their own function, which writes into a buffer of the caller's with its
    // size given.
    const Case host_cases[] = {
        {WSAHOST_NOT_FOUND, "Unknown host"},
        {WSATRY_AGAIN, "Host name lookup failure"},
        {WSANO_RECOVERY, "Unknown server error"},
        {WSANO_DATA, "No address associated with name"},
    };
    for (const Case& c : host_cases) {
        SCOPED_TRACE(c.code);
        char reason[256];
        NkHostErrorString(c.code, reason, sizeof reason);
        EXPECT_EQ(std::string(reason), c.text);
    }
    EXPECT_TRUE(NkSocketWouldBlock(WSAEWOULDBLOCK));
    EXPECT_FALSE(NkSocketWouldBlock(WSAECONNRESET));
    EXPECT_TRUE(NkSocketInterrupted(WSAEINTR));
}

// The number is kept as a suffix so that a code without Linux words can still be identified: 12345
// must end in " (WSA 12345)".
TEST(SocketWindows, OtherCodesGiveTheSystemTextAndTheNumber)
{
    for (int code : {WSASYSNOTREADY, WSAEPROCLIM, 12345}) {
        SCOPED_TRACE(code);
        const std::string text = NkSocketErrorText(code).text();
        const std::string number = " (WSA " + std::to_string(code) + ")";
        // Some text has to precede the suffix. The check also keeps the unsigned subtraction below
        // from wrapping around.
        ASSERT_GT(text.size(), number.size());
        EXPECT_EQ(text.substr(text.size() - number.size()), number);
        EXPECT_NE(text[0], ' ');
    }
}

// This works on the platform layer directly, so no NkSocket owns the descriptor and the test
// closes it itself.
TEST_F(SocketTest, FailedConnectKeepsItsCodeThroughTheDiagnostics)
{
    const std::string refused = vorxtest::nextLoopbackAddress();
    const NkSocketHandle fd = NkSocketCreate();
    ASSERT_NE(fd, NkInvalidSocket);
    ::testing::internal::CaptureStderr();
    // The connect call returns 0 on failure. It writes its diagnostics before returning, and those
    // writes must not disturb the code read next.
    EXPECT_EQ(NkSocketConnect(fd, refused.c_str(), kPort), 0);
    // Read before the captured text is fetched, since that file access may set a new last error.
    const int error = NkSocketLastError();
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, WSAECONNREFUSED) << diagnostics;
    // The address resolved and only the connect failed, so the lookup's own error has to be 0.
    // That lets a caller tell the two failures apart.
    EXPECT_EQ(NkHostLastError(), 0);
    EXPECT_EQ(NkSocketClose(fd), 0);
}

}  // namespace
