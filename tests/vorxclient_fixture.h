// The fixture of the protocol client's tests: a client that records every
// hook with the flags it saw, packet builders, and the loopback test server
// end on this test's own address.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Nk/except.h"
#include "support/loopback.h"
#include "support/testserver.h"
#include "vorxclient.h"

namespace {

using vorxtest::Bytes;

typedef std::vector<std::string> Events;

inline std::string flagsOf(const VORXClient& c)
{
    return std::string(c.isOnLine() ? "1" : "0") + (c.isStreaming() ? "1" : "0") +
           (c.isRetrieving() ? "1" : "0");
}

inline std::string timecodeText(const VORXClass::Timecode& tc)
{
    if (tc.isNull()) return "null";
    return std::to_string(tc.hours()) + ":" + std::to_string(tc.minutes()) + ":" +
           std::to_string(tc.seconds()) + ":" + std::to_string(tc.frames());
}

inline std::string valuesText(const std::vector<float>& values)
{
    std::string s = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%g", i > 0 ? "," : "", values[i]);
        s += text;
    }
    return s + "]";
}

// Records every hook as one line; the flag hooks carry the three flags
// (on-line, streaming, retrieving) as they were inside the hook.
class RecordingClient : public VORXClient
{
public:
    explicit RecordingClient(Events* events) : _events(events) {}

    // Runs after each hook has been recorded, with the line recorded.
    std::function<void(const std::string&)> after_hook;
    AnimationData last_skeleton;

private:
    void _record(const std::string& line)
    {
        _events->push_back(line);
        if (after_hook) after_hook(line);
    }

    void _connectionEstablished() override { _record("established"); }
    void _connectionClosed() override { _record("closed"); }
    void _errorOccurred(const char* message) override { _record(std::string("error ") + message); }
    void _skeletonChanged(const AnimationData& data) override
    {
        last_skeleton = data;
        std::string names;
        for (const JointData& j : data.joints) names += j.name + ";";
        _record("skeleton " + std::to_string(data.joints.size()) + " joints " +
                std::to_string(data.n_channels) + " channels " + names);
    }
    void _onLineChanged() override { _record("onLine " + flagsOf(*this)); }
    void _streamingChanged() override { _record("streaming " + flagsOf(*this)); }
    void _retrievingChanged() override { _record("retrieving " + flagsOf(*this)); }
    void _attachJoint(const std::string& first, const std::string& second) override
    {
        _record("attach " + first + "," + second);
    }
    void _setJointPropertyValue(const JointPropertyValue& v) override
    {
        _record("property " + v.joint_name + "," + v.property_name + "," + v.value);
    }
    void _frameReceived(int frame, const std::vector<float>& values,
                        const Timecode& timecode) override
    {
        _record("frame " + std::to_string(frame) + " " + valuesText(values) + " " +
                timecodeText(timecode));
    }
    void _markReceived(const Mark& mark) override
    {
        _record("mark " + std::to_string(mark.type) + " " + std::to_string(mark.number) + " " +
                mark.name);
    }

    Events* _events;
};

inline Bytes str(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes u16(int v)
{
    return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

inline Bytes i32(int v)
{
    const unsigned u = static_cast<unsigned>(v);
    return {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
            static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
}

// A joint with one rotation channel per joint, so that a record can be told
// apart from its neighbours by its name.
inline VORXClass::JointData joint(const std::string& name, int channel)
{
    VORXClass::JointData j;
    j.name = name;
    j.rotation_order = {{VORXClass::ZAxis, VORXClass::XAxis, VORXClass::YAxis}};
    j.transforms.emplace_back(VORXClass::Transform::RotationType, VORXClass::XAxis,
                              static_cast<std::int16_t>(channel));
    j.parent_name = channel == 0 ? "" : "root";
    return j;
}

// Records (with their length fields) of joints named <prefix>0, <prefix>1, ...
inline Bytes records(const std::string& prefix, int n)
{
    Bytes out;
    for (int i = 0; i < n; ++i) {
        const VORXClass::JointData j = joint(prefix + std::to_string(i), i);
        NkBinaryBuffer buf(static_cast<int>(VORXConnection::_jointDataSize(j) + 2));
        unsigned char* iter = buf.begin();
        _putJointData(buf, &iter, j);
        const Bytes b = vorxtest::bytesOf(buf);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// An 'a' body: n joints, with a total field unless total is negative.
inline Bytes animationBody(int n_channels, const std::string& prefix, int n, int total)
{
    Bytes b = cat({{'a'}, u16(n_channels), u16(n), records(prefix, n)});
    if (total >= 0) b = cat({b, u16(total)});
    return b;
}

inline Bytes additionalBody(const std::string& prefix, int n)
{
    return cat({{'A'}, u16(n), records(prefix, n)});
}

inline Bytes frameBody(int frame, int n_floats, float value)
{
    Bytes b = cat({{'f'}, i32(frame)});
    for (int i = 0; i < n_floats; ++i) {
        NkBinaryBuffer buf(4);
        unsigned char* iter = buf.begin();
        buf.putFloat32(&iter, value);
        b = cat({b, vorxtest::bytesOf(buf)});
    }
    return b;
}

// A limit on waits for a condition, never reached when all is well: wide
// enough for a loaded machine and for Wine's slow loopback.
constexpr auto step_timeout = std::chrono::seconds(60);

class VORXClientTest : public ::testing::Test
{
protected:
    VORXClientTest() : server(vorxtest::nextLoopbackAddress()), client(&events) {}

    void SetUp() override
    {
        ASSERT_TRUE(server.listening()) << server.error();
        ASSERT_TRUE(client.connect(server.address().c_str()));
        ASSERT_TRUE(server.accept());
        EXPECT_TRUE(client.isActive());
        EXPECT_FALSE(client.isConnected());
    }

    // Polls until one header or packet has been handled (true), the
    // connection has closed (false) or the deadline has passed (false).
    bool pump()
    {
        const auto deadline = std::chrono::steady_clock::now() + step_timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!client.isActive()) return false;
            if (client.checkForEvent(false)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Header in, _connectionEstablished out; the events start empty.
    void establish()
    {
        ASSERT_TRUE(server.sendHeader());
        ASSERT_TRUE(pump());
        ASSERT_EQ(events, (Events{"established"}));
        ASSERT_TRUE(client.isConnected());
        events.clear();
    }

    // Sends body and handles it; returns what went to the standard error
    // stream meanwhile.
    std::string deliver(const Bytes& body)
    {
        EXPECT_TRUE(server.sendPacket(body));
        testing::internal::CaptureStderr();
        EXPECT_TRUE(pump());
        return testing::internal::GetCapturedStderr();
    }

    void deliverAll(const std::string& types)
    {
        for (char t : types) deliver({static_cast<unsigned char>(t)});
    }

    vorxtest::TestServer server;
    Events events;
    RecordingClient client;
};

}  // namespace
