// Loopback addresses for tests. The client's port is fixed at 4161, so each
// test listens on an address of its own: 127.<net>.<hi>.<lo>, where <net> is
// given to each test executable by the build (VORX_TEST_NET) and <hi>.<lo>
// counts up within the executable. Nothing here ever leaves 127.0.0.0/8.
#pragma once

#include <string>

#ifndef VORX_TEST_NET
#error "VORX_TEST_NET must be defined by the build for each test executable"
#endif

namespace vorxtest {

// A loopback address that no other test, in this or any other test
// executable, uses.
inline std::string nextLoopbackAddress()
{
    static int n = 0;
    const int k = n++;
    return "127." + std::to_string(VORX_TEST_NET) + "." + std::to_string(k / 250) + "." +
           std::to_string(1 + k % 250);
}

}  // namespace vorxtest
