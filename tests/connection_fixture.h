// The fixture of the connection tests: a client connected to the loopback
// test server end on this test's own address.
#pragma once

#include <gtest/gtest.h>

#include "Nk/except.h"
#include "Nk/socket_c.h"
#include "misc/vorxconnection.h"
#include "support/loopback.h"
#include "support/testserver.h"

namespace {

// Makes the server end's close reset the connection, so that the client's
// next read fails with ECONNRESET instead of seeing an orderly end.
inline void resetOnClose(vorxtest::TestServer& server)
{
    NkSocketSetResetOnClose(server.connection().descriptor());
}

class Connection : public ::testing::Test
{
protected:
    Connection() : server(vorxtest::nextLoopbackAddress()) {}

    void SetUp() override
    {
        ASSERT_TRUE(server.listening()) << server.error();
        ASSERT_TRUE(client.open(server.address().c_str())) << NkErrorMessage().text();
        ASSERT_TRUE(server.accept()) << server.error();
        ASSERT_FALSE(NkErrorOccurred());
    }

    void TearDown() override
    {
        // Every path of the connection leaves the error state as it found it.
        EXPECT_FALSE(NkErrorOccurred());
        NkClearError();
    }

    vorxtest::TestServer server;
    VORXConnection client;
};

}  // namespace
