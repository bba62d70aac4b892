// Helpers shared by the interface tests: raw skeleton packets (so that a test
// can send what the library's own senders refuse to build, such as channel
// 65535) and bounded polling loops.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <locale>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/testserver.h"

namespace vorxtest {

struct RawTransform
{
    char type;  // 't' or 'r'
    char axis;  // 'x', 'y' or 'z'
    std::uint16_t channel;
};

struct RawJoint
{
    std::string name;
    std::string rotation_order;  // three of 'x', 'y', 'z'
    std::vector<RawTransform> transforms;
    float base_translation[3];
    float base_rotation[3];
    std::string parent_name;
};

inline void putU16(Bytes& bytes, unsigned value)
{
    bytes.push_back((unsigned char)(value >> 8));
    bytes.push_back((unsigned char)value);
}

inline void putF32(Bytes& bytes, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back((unsigned char)(bits >> shift));
}

inline void putStr(Bytes& bytes, const std::string& text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
}

// The body of an 'a' packet holding all joints, its total field equal to
// their number.
inline Bytes animationPacket(int n_channels, const std::vector<RawJoint>& joints)
{
    Bytes body{'a'};
    putU16(body, unsigned(n_channels));
    putU16(body, unsigned(joints.size()));
    for (const RawJoint& joint : joints) {
        Bytes record;
        putStr(record, joint.name);
        record.insert(record.end(), joint.rotation_order.begin(), joint.rotation_order.end());
        putU16(record, unsigned(joint.transforms.size()));
        for (const RawTransform& transform : joint.transforms) {
            record.push_back((unsigned char)transform.type);
            record.push_back((unsigned char)transform.axis);
            putU16(record, transform.channel);
        }
        for (float value : joint.base_translation) putF32(record, value);
        for (float value : joint.base_rotation) putF32(record, value);
        putStr(record, joint.parent_name);
        putU16(body, unsigned(record.size()));
        body.insert(body.end(), record.begin(), record.end());
    }
    putU16(body, unsigned(joints.size()));
    return body;
}

// A skeleton of n_joints joints with four channels each (translation x,
// rotations z, x, y), numbered from 0 in order.
inline std::vector<RawJoint> fourChannelJoints(int n_joints)
{
    std::vector<RawJoint> joints;
    for (int i = 0; i < n_joints; ++i) {
        const std::uint16_t c = std::uint16_t(4 * i);
        joints.push_back({"j" + std::to_string(i),
                          "zxy",
                          {{'t', 'x', c},
                           {'r', 'z', std::uint16_t(c + 1)},
                           {'r', 'x', std::uint16_t(c + 2)},
                           {'r', 'y', std::uint16_t(c + 3)}},
                          {0, 0, 0},
                          {0, 0, 0},
                          i == 0 ? "" : "j" + std::to_string(i - 1)});
    }
    return joints;
}

// Packets after which the libraries write diagnostic lines: the checked one
// (vorxclientsdk_c) all of them, the release one (vorxclientsdk_cpp) only
// the lines that every flavour writes.
struct DiagnosticCase
{
    const char* name;
    std::vector<Bytes> bodies;  // to an on-line client; one event each
    const char* checked;
    const char* release;
};

inline void PrintTo(const DiagnosticCase& c, std::ostream* os)
{
    *os << c.name;
}

inline std::vector<DiagnosticCase> diagnosticCases()
{
    // Three joints of a skeleton announced as five, then three more: one
    // too many.
    Bytes partial = animationPacket(12, fourChannelJoints(3));
    partial.back() = 5;
    Bytes additional{'A'};
    additional.insert(additional.end(), partial.begin() + 3, partial.end() - 2);
    return {
        {"unknown_type", {{'Z'}}, "VORXClient: Unknown packet type: Z\n", ""},
        {"too_many_joints", {partial, additional}, "Got too many joints\n", ""},
        {"attach_cut",
         {{'j', 'h', 0}},
         "Invalid joint attach packet\n",
         "Invalid joint attach packet\n"},
        {"streaming_while_retrieving",
         {{'r'}, {'b'}},
         "Begin streaming received while retrieving.\n",
         "Begin streaming received while retrieving.\n"},
        {"animation_cut",
         {{'a', 0}},
         "Couldn't get channel count\n",
         "Couldn't get channel count\n"},
    };
}

// Calls poll (one checkForEvent) until it has returned true n times. False
// when that has not happened within timeout.
template <class Poll>
bool handleEvents(Poll poll, int n = 1,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (n > 0) {
        if (poll()) {
            --n;
        } else if (std::chrono::steady_clock::now() > deadline) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// For its lifetime, a global locale that groups digits in threes with a
// comma, as many applications' own locales do.
class GroupingLocale
{
public:
    GroupingLocale()
        : _previous(std::locale::global(std::locale(std::locale::classic(), new Punct)))
    {
    }
    ~GroupingLocale() { std::locale::global(_previous); }

private:
    struct Punct : std::numpunct<char>
    {
        char do_thousands_sep() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
    };
    std::locale _previous;
};

// What the standard error stream received while f ran.
template <class F>
std::string stderrOf(F f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

}  // namespace vorxtest
