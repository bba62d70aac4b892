// The fixtures of the socket tests: listeners on this test's own loopback
// addresses, and a client connected the way the connection connects.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Nk/except.h"
#include "Nk/socket.h"
#include "Nk/socket_c.h"
#include "support/loopback.h"

namespace {

const int kPort = 4161;

inline std::string lastMessage()
{
    return NkErrorMessage().text();
}

inline std::string withErrno(const char* prefix, int error)
{
    return prefix + std::string(strerror(error));
}

class SocketTest : public ::testing::Test
{
protected:
    void SetUp() override { NkClearError(); }
    void TearDown() override { NkClearError(); }
};

// A listener on a fresh loopback address, a client connected to it the way
// the connection connects, and the server end of that connection.
class ConnectedSocketTest : public SocketTest
{
protected:
    void SetUp() override
    {
        SocketTest::SetUp();
        host = vorxtest::nextLoopbackAddress();
        listener.create();
        listener.bind(host.c_str(), kPort);
        listener.listen();
        ASSERT_FALSE(NkErrorOccurred()) << lastMessage();
        connectClient();
    }

    void connectClient()
    {
        client.create();
        client.connect(host.c_str(), kPort);
        ASSERT_FALSE(NkErrorOccurred()) << lastMessage();
        client.setNonBlocking(true);
        client.setNoDelay(true);
        listener.accept(server);
        ASSERT_FALSE(NkErrorOccurred()) << lastMessage();
    }

    void serverSends(const std::string& bytes)
    {
        ASSERT_EQ(server.send(reinterpret_cast<const BYTE*>(bytes.data()),
                              static_cast<unsigned>(bytes.size())),
                  static_cast<int>(bytes.size()));
    }

    // Waits (bounded) until the client sees input.
    bool clientBecomesReady()
    {
        int flag = 0;
        const NkSocketHandle fd = client.descriptor();
        return NkSocketsWaitReadyFlagged(&fd, &flag, 1, 5, 0) == 1 && flag == 1;
    }

    std::string host;
    NkSocket listener;
    NkSocket server;
    NkSocket client;
};

}  // namespace
