// Shared by the fault-injection and soak tests: a C++ client that records
// every hook as a line, bounded polling, and packet bodies made with the
// protocol's own builders.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Nk/binarybuffer.h"
#include "misc/vorxconnection.h"
#include "vorxsdkclient.h"
#include "support/testserver.h"

namespace vorxtest {

typedef std::vector<std::string> Log;

// Records every hook as one line. With sampling on, a sample is drawn after
// every frame and its size checked against the skeleton.
class Recorder final : public vorx::Client
{
public:
    explicit Recorder(Log* log) : _log(log) {}

    // Frames whose sample had the wrong number of values.
    int bad_samples = 0;
    // Run inside the frame hook after it has been recorded (frame number).
    std::function<void(int)> on_frame;
    // Whether the frame hook records a line (the soak counts instead).
    bool log_frames = true;

protected:
    void errorOccurred(const vorx::String& message) const override
    {
        _log->push_back("error: " + message);
    }
    void connectionEstablished() override { _log->push_back("established"); }
    void connectionClosed() override { _log->push_back("closed"); }
    void skeletonChanged(const vorx::SkeletonData& skeleton) override
    {
        _log->push_back("skeleton " + std::to_string(skeleton.joints.size()) + " " +
                        std::to_string(skeleton.channel_count));
    }
    void attachJoint(const vorx::String& first, const vorx::String& second) override
    {
        _log->push_back("attach " + first + " " + second);
    }
    void setJointPropertyValue(const vorx::String& joint_name, const vorx::String& property_name,
                               const vorx::String& value) override
    {
        _log->push_back("property " + joint_name + " " + property_name + " " + value);
    }
    void onLineChanged() override { _log->push_back(isOnLine() ? "on-line" : "off-line"); }
    void streamingChanged() override
    {
        _log->push_back(isStreaming() ? "streaming" : "not streaming");
    }
    void frameReceived(int frame, const vorx::ChannelValues& values,
                       const vorx::Timecode& timecode) override
    {
        if (log_frames) {
            _log->push_back("frame " + std::to_string(frame) + " " + std::to_string(values.size()) +
                            " " + std::to_string(timecode.hours));
        }
        std::vector<float> sampled;
        if (sample(sampled, 0.001f) && int(sampled.size()) != sampleChannelCount()) {
            ++bad_samples;
        }
        if (on_frame) on_frame(frame);
    }
    void markReceived(int number, const vorx::String& name) override
    {
        _log->push_back("mark " + std::to_string(number) + " " + name);
    }

private:
    Log* _log;
};

// Polls until done() holds, with short pauses while nothing has arrived.
// False when it still does not hold after timeout.
inline bool pollUntil(vorx::Client& client, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!client.isActive() || !client.checkForEvent()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return true;
}

// A skeleton of n_joints joints: a root with three translations and every
// joint with three rotations, channels numbered in order.
inline VORXClass::AnimationData chainSkeleton(int n_joints)
{
    VORXClass::AnimationData data;
    std::int16_t channel = 0;
    for (int i = 0; i < n_joints; ++i) {
        VORXClass::JointData joint;
        joint.name = "joint" + std::to_string(i);
        joint.parent_name = i == 0 ? "" : "joint" + std::to_string(i - 1);
        joint.rotation_order = {{VORXClass::ZAxis, VORXClass::XAxis, VORXClass::YAxis}};
        if (i == 0) {
            for (VORXClass::Axis axis : {VORXClass::XAxis, VORXClass::YAxis, VORXClass::ZAxis}) {
                joint.transforms.emplace_back(VORXClass::Transform::TranslationType, axis,
                                              channel++);
            }
        }
        for (VORXClass::Axis axis : {VORXClass::ZAxis, VORXClass::XAxis, VORXClass::YAxis}) {
            joint.transforms.emplace_back(VORXClass::Transform::RotationType, axis, channel++);
        }
        joint.base_translation = VORXClass::Vector3(0.0f, 10.0f, 0.0f);
        data.joints.push_back(joint);
    }
    data.n_channels = channel;
    return data;
}

// The body of the 'a' packet of a skeleton that fits in one.
inline Bytes animationBody(const VORXClass::AnimationData& data)
{
    NkBinaryBuffer buffer;
    std::size_t n_put = 0;
    VORXConnection::putAnimationData(buffer, data, &n_put);
    return bytesOf(buffer);
}

// A frame of n_values values that change with the frame number.
inline Bytes frameBody(int frame, int n_values, const VORXClass::Timecode& timecode)
{
    std::vector<float> values(static_cast<std::size_t>(n_values));
    for (int i = 0; i < n_values; ++i) values[i] = float(frame % 360) + 0.25f * float(i);
    NkBinaryBuffer buffer;
    VORXConnection::putFrameData(buffer, frame, values, timecode);
    return bytesOf(buffer);
}

inline Bytes markBody(char type, int number, const std::string& name)
{
    Bytes body{'m', static_cast<unsigned char>(type)};
    for (int shift = 24; shift >= 0; shift -= 8) {
        body.push_back(static_cast<unsigned char>(static_cast<unsigned>(number) >> shift));
    }
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    return body;
}

}  // namespace vorxtest
