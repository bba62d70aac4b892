// The fixture of the C++ interface tests: a client that records every hook,
// and the loopback test server end on this test's own address.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface_support.h"
#include "vorxsdkclient.h"

namespace {

using Log = std::vector<std::string>;

// Records every hook as one line of text.
class Recorder final : public vorx::Client
{
public:
    // Keeps a reference to the caller's log, so that log has to outlive the recorder.
    explicit Recorder(Log* log) : _log(*log) {}

    // Copies of what the latest skeleton and frame hooks were given, kept so that a test can look
    // at them after the hook has returned.
    vorx::SkeletonData skeleton;
    vorx::ChannelValues values;
    vorx::Timecode timecode;
    // Run inside the hook, after it has been recorded.
    std::function<void()> on_skeleton;
    // Skipped while empty. When it runs, values and timecode already hold the new frame.
    std::function<void()> on_frame;

protected:
    void errorOccurred(const vorx::String& message) const override
    {
        // The hook is const but can still append, because constness does not extend through the
        // reference member.
        _log.push_back("error: " + message);
    }
    void connectionEstablished() override { _log.push_back("established"); }
    void connectionClosed() override { _log.push_back("closed"); }
    void skeletonChanged(const vorx::SkeletonData& data) override
    {
        _log.push_back("skeleton");
        skeleton = data;
        if (on_skeleton) on_skeleton();
    }
    void attachJoint(const vorx::String& first, const vorx::String& second) override
    {
        _log.push_back("attach " + first + " " + second);
    }
    void setJointPropertyValue(const vorx::String& joint_name, const vorx::String& property_name,
                               const vorx::String& value) override
    {
        _log.push_back("property " + joint_name + " " + property_name + " " + value);
    }
    // The hook carries no argument, so the line records what isOnLine() answers at the moment of
    // the call.
    void onLineChanged() override { _log.push_back(isOnLine() ? "on-line" : "off-line"); }
    void streamingChanged() override
    {
        _log.push_back(isStreaming() ? "streaming" : "not streaming");
    }
    void frameReceived(int frame, const vorx::ChannelValues& frame_values,
                       const vorx::Timecode& frame_timecode) override
    {
        _log.push_back("frame " + std::to_string(frame));
        values = frame_values;
        timecode = frame_timecode;
        if (on_frame) on_frame();
    }
    void markReceived(int number, const vorx::String& name) override
    {
        _log.push_back("mark " + std::to_string(number) + " " + name);
    }

private:
    Log& _log;
};

class CppInterface : public ::testing::Test
{
protected:
    // Polls until n events have been handled and gives up after the default three seconds, which
    // cover all n together, not each one.
    bool handle(int n = 1)
    {
        return vorxtest::handleEvents([this] { return client.checkForEvent(); }, n);
    }
    // Connected: the header has been received.
    void connect()
    {
        ASSERT_TRUE(server.listening()) << server.error();
        // The connect comes before the accept on the same thread: the listening socket completes
        // it from its queue. The established hook is expected only once the header has been
        // handled.
        ASSERT_TRUE(client.connectTo(server.address().c_str()));
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(server.sendHeader());
        ASSERT_TRUE(handle());
        ASSERT_EQ(log, Log{"established"});
        // Emptied so that a test compares the log with its own events alone.
        log.clear();
    }
    void connectOnLine()
    {
        connect();
        ASSERT_TRUE(server.connection().sendOnLinePacket() && server.flushAll());
        ASSERT_TRUE(handle());
        ASSERT_EQ(log, Log{"on-line"});
        log.clear();
    }
    // On-line with a skeleton of n_joints four-channel joints, streaming.
    void connectStreaming(int n_joints)
    {
        connectOnLine();
        // The channel count has to match the joints: 3 joints give 4 * 3 = 12 channels, numbered 0
        // to 11.
        ASSERT_TRUE(server.sendPacket(
            vorxtest::animationPacket(4 * n_joints, vorxtest::fourChannelJoints(n_joints))));
        ASSERT_TRUE(server.connection().sendBeginStreamingPacket() && server.flushAll());
        // Two packets are two events, the skeleton first and then the start of streaming.
        ASSERT_TRUE(handle(2));
        ASSERT_EQ(log, (Log{"skeleton", "streaming"}));
        log.clear();
    }

    // The order of these members matters: client takes the address of log, so log is declared
    // first, and destruction in reverse order removes the client before the log and the server.
    vorxtest::TestServer server{vorxtest::nextLoopbackAddress()};
    Log log;
    Recorder client{&log};
};

}  // namespace
