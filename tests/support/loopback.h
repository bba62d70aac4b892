// Loopback addresses for tests. The client's port is fixed at 4161, so each
// test listens on addresses of its own. A process claims blocks of
// 127.0.0.0/8 at run time: block 127.X.Y.0/24 (X in 2..254) is its own while
// it holds a listening socket on 127.X.Y.1 port 4160, and it hands out
// 127.X.Y.2 to 127.X.Y.254. Every test program of the project (C++, Python,
// C#, the browser tests) claims the same way, so two runs of the suite side by
// side, from two build folders or two clones, never meet. Nothing here ever
// leaves 127.0.0.0/8.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "Nk/socket_c.h"

namespace vorxtest {

constexpr int claim_port = 4160;

// Claims a free block and returns its first two varying octets (X * 256 + Y).
// The claim lasts until the process ends (the socket is never closed). It
// goes through the library's own socket layer, so it works on every platform.
inline int claimLoopbackBlock()
{
    static std::mt19937 random(
        std::random_device{}() ^
        unsigned(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        unsigned(std::chrono::system_clock::now().time_since_epoch().count() >> 10) << 16);
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const int x = 2 + int(random() % 253);
        const int y = int(random() % 256);
        const NkSocketHandle fd = NkSocketCreate();
        if (fd == NkInvalidSocket) break;
        const std::string address = "127." + std::to_string(x) + "." + std::to_string(y) + ".1";
        // No SO_REUSEADDR: a second claim of the same block must fail.
        if (NkSocketBind(fd, address.c_str(), claim_port) == 1 && NkSocketListen(fd, 1) == 0)
            return x * 256 + y;
        NkSocketClose(fd);
    }
    std::fprintf(stderr, "loopback: no free block of 127.0.0.0/8 could be claimed\n");
    std::abort();
}

// A loopback address that no other test, in this or any other process, uses.
inline std::string nextLoopbackAddress()
{
    static int block = -1;
    static int host = 254;
    if (host == 254) {
        block = claimLoopbackBlock();
        host = 1;
    }
    ++host;
    return "127." + std::to_string(block / 256) + "." + std::to_string(block % 256) + "." +
           std::to_string(host);
}

}  // namespace vorxtest
