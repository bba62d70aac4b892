// What only Winsock has: its error codes in the Linux words, any other code
// in the system's text with its number, and the code of a failing call kept
// through the diagnostics that follow it.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    // A blocking Winsock 1.1 call under way, not a connect in progress.
    EXPECT_FALSE(NkSocketWouldBlock(WSAEINPROGRESS));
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

// Valid UTF-8: each lead byte followed by as many continuation bytes as it
// announces.
bool isUtf8(const std::string& text)
{
    int follow = 0;
    for (const char byte : text) {
        const unsigned c = static_cast<unsigned char>(byte);
        if (follow > 0) {
            if ((c >> 6) != 2) return false;
            --follow;
        } else if (c >= 0x80) {
            follow = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
            if (follow < 0) return false;
        }
    }
    return follow == 0;
}

TEST(SocketWindows, SystemTextsAreUtf8)
{
    for (const int code : {int(WSASYSNOTREADY), int(WSAEPROCLIM), int(ERROR_ACCESS_DENIED),
                           int(ERROR_FILE_NOT_FOUND)}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(isUtf8(NkSocketErrorText(code).text()));
    }
}

TEST(SocketWindows, SocketsAreNotInherited)
{
    const NkSocketHandle fd = NkSocketCreate();
    ASSERT_NE(fd, NkInvalidSocket);
    DWORD flags = HANDLE_FLAG_INHERIT;
    ASSERT_TRUE(
        ::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(fd)), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    EXPECT_EQ(NkSocketClose(fd), 0);
}

// In a process of its own (a death test's child starts afresh), so that the
// close is the first Winsock call: it must say what Linux says.
TEST(SocketWindows, CloseAsTheFirstCallGivesTheBadDescriptorText)
{
    EXPECT_EXIT(
        {
            const int closed = NkSocketClose(NkSocketHandle(12345));
            std::fputs(NkSocketErrorText(NkSocketLastError()).text(), stderr);
            std::exit(closed == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^Bad file descriptor$");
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
