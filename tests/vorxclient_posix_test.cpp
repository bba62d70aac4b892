// The protocol client where the system's own sockets report a reset: under
// Wine (over Linux sockets) a reset reads as an orderly end of the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vorxclient_fixture.h"

namespace {

// The client sends first, so that the server's close with unread data resets
// the connection and the read fails instead of ending.
TEST_F(VORXClientTest, ResetBeforeTheHeaderClosesWithoutConnectionClosed)
{
    client.sendRCommand();
    ASSERT_TRUE(vorxtest::waitReadable(server.connection()));
    server.closeConnection();

    const auto deadline = std::chrono::steady_clock::now() + step_timeout;
    bool handled = false;
    while (client.isActive() && std::chrono::steady_clock::now() < deadline) {
        handled = client.checkForEvent(false) || handled;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(handled);
    EXPECT_EQ(events, (Events{"error Read error from server while reading header."}));
    EXPECT_FALSE(client.isActive());
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(NkErrorOccurred());
}

}  // namespace
