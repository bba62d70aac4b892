// The DDS side of vorx-ros2: one Cyclone DDS participant and its writers,
// named as ROS 2 names its topics (rt/...) and types (pkg::msg::dds_::T_).
// Used from one thread; the client's thread never calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rosmapping.h"

namespace vorxros2 {

struct Stamp
{
    std::int32_t sec;
    std::uint32_t nanosec;
};

// The system clock's time, as ROS time counts it.
Stamp stampOf(std::chrono::system_clock::time_point t);

// One frame in ROS's words, for one server.
struct FrameMessages
{
    Stamp stamp;
    const std::vector<std::string>* parent_ids;  // per joint: its parent's frame id
    const std::vector<std::string>* frame_ids;
    std::vector<RosTransform> transforms;  // per joint
    const JointStateLayout* layout;
    std::vector<double> positions;  // per channel
    std::vector<RosVector> bones;   // pairs of points
    std::string frame_text;         // TimeReference's source
    std::int32_t timecode_seconds;  // of the day; -1 without timecode
};

class Publisher
{
public:
    // A participant on domain; its network is what CYCLONEDDS_URI names.
    // ok() tells whether it and every writer came up; error() says why not.
    Publisher(std::uint32_t domain, std::size_t n_servers, const std::string& world_frame);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    bool ok() const { return _ok; }
    const std::string& error() const { return _error; }

    // The ROS namespace of server s's topics: "/vorx" for the first,
    // "/vorx/sN" for the Nth after it.
    static std::string topicNamespace(std::size_t s);

    // /tf, joint states, the figure and the frame's number and timecode. A
    // joint whose transform is not finite is left out of /tf (its children's
    // are relative, and go); joint states carry the values as they are.
    // False when a writer refused (a reader too slow for the writer's
    // history: that message is dropped).
    bool publishFrame(std::size_t server, const FrameMessages& frame);
    bool publishMark(std::size_t server, const std::string& text);

private:
    struct Writers
    {
        std::int32_t joint_states = 0, skeleton = 0, marks = 0, frame = 0;
    };
    std::int32_t makeWriter(const void* descriptor, const std::string& topic, int depth,
                            bool transient_local);

    bool _ok = false;
    std::string _error;
    std::string _world_frame;
    std::int32_t _participant = 0;
    std::int32_t _tf = 0;
    std::vector<Writers> _writers;
};

}  // namespace vorxros2
