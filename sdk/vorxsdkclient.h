// The C++ interface of the VORX client SDK (libvorxclientsdk_cpp).
//
// Derive from vorx::Client, implement its ten hooks, call connectTo(host),
// then drive all input by calling checkForEvent() until it returns false, or
// waitForEvent(). Every hook runs on the caller's thread inside one of those
// calls (or inside disconnect() or a request). Nothing runs in the
// background, and a client is used from one thread.
//
// A hook may throw: the exception leaves the library's call at once and
// reaches its caller. The event it reported counts as handled (events of the
// same packet not yet reported are not reported at all); the client's state
// is that of the events reported, and the client stays usable.
//
// This header includes only standard headers and vorxexport.h.
#ifndef VORXSDKCLIENT_H
#define VORXSDKCLIENT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vorxexport.h"

namespace vorx {

using String = std::string;
// One value per channel, indexed by Transform::channel_number.
using ChannelValues = std::vector<float>;

class Axis
{
public:
    enum Value : std::int32_t
    {
        X = 0,
        Y = 1,
        Z = 2
    };

    constexpr Axis() : _value(X) {}
    constexpr Axis(Value value) : _value(value) {}
    constexpr operator Value() const { return _value; }

private:
    Value _value;
};

class TransformType
{
public:
    enum Value : std::int32_t
    {
        // A translation along the transform's axis.
        Translation = 0,
        // A rotation about the transform's axis, in degrees.
        Rotation = 1
    };

    constexpr TransformType() : _value(Translation) {}
    constexpr TransformType(Value value) : _value(value) {}
    constexpr operator Value() const { return _value; }

private:
    Value _value;
};

struct Vector3
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// One animated degree of freedom of a joint.
struct Transform
{
    TransformType type;
    Axis axis;
    // Index of this transform's value in every frame's ChannelValues. A
    // number that travelled as 32768..65535 is negative here.
    std::int16_t channel_number = 0;
};

struct JointData
{
    String name;
    String parent_name;
    // In the order the server sent it.
    std::array<Axis, 3> rotation_order;
    std::vector<Transform> transforms;
    Vector3 base_translation;
    Vector3 base_rotation;
};

struct SkeletonData
{
    std::vector<JointData> joints;
    // The number of values in each frame of this skeleton.
    int channel_count = 0;
};

// A frame without timecode has 255 in all four fields.
struct Timecode
{
    int hours = 255;
    int minutes = 255;
    int seconds = 255;
    int frames = 255;
};

// A client of the streaming server. Objects are destroyed through their own
// type (the destructor is not virtual) and are not copied. Destroying a
// client closes its connection without calling any hook; do not destroy it
// from inside one of its own hooks.
//
// States: idle (isActive() false) until connectTo succeeds; then opening
// until the server's header arrives (connectionEstablished, isConnected()
// true); a closing by disconnect(), by the server or by a failed send makes
// it idle again (connectionClosed). Requests made in the wrong state send
// nothing and report one of "Not active.", "Already active.", "Not
// connected." or "Server is not on-line." through errorOccurred.
class VORX_CLIENT_API Client
{
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Returns true when the TCP connection to host, port 4161, is open;
    // false after errorOccurred with the reason, also when already active.
    // Blocks for as long as the connect takes.
    bool connectTo(const char* host);
    // Closes an open connection and raises connectionClosed; does nothing
    // when not active.
    void disconnect();

    // From a successful connectTo until the connection closes.
    bool isActive() const;
    // The server's header has arrived on the open connection.
    bool isConnected() const;
    // The server has reported itself on-line.
    bool isOnLine() const;
    // The server has reported streaming begun and not ended.
    bool isStreaming() const;

    // Handles at most one header or packet. Returns false at once when no
    // byte of one has arrived. Once its first byte is there it waits for the
    // rest, with no time limit, and a signal does not end that wait: only the
    // rest arriving, the server closing or the connection failing does. A
    // server sends each packet whole, so on a sound connection this is the
    // time the rest of at most 64 KiB takes to arrive; a server or network
    // that stalls mid-packet holds the call for as long as it stalls. An
    // application whose loop must never stall runs its clients on a thread of
    // their own (every call, for every client, from that thread) and hands on
    // what arrives. Returns true when one was handled; false when nothing had
    // arrived, and false after errorOccurred when not active. Call it until it
    // returns false to drain what has arrived.
    bool checkForEvent();
    // Waits, with no time limit, until one header or packet has arrived whole
    // and handles it; the server closing or the connection failing ends the
    // wait too (connectionClosed).
    void waitForEvent();

    // The requests below only ask: isStreaming() and the other states change
    // when the server answers. The first four require the server on-line.
    void beginStreaming();
    // Sends the request even when isStreaming() is still false, since the
    // server's begin may be on its way.
    void endStreaming();
    void sendStartMark(int number, const String& name);
    void sendEndMark(int number, const String& name);
    // Tells the server that a joint was attached. Requires isConnected().
    void jointAttached(const String& first, const String& second);

    // While enabled, received frames feed an adaptive sampler; enabling and
    // disabling keep what it holds. It is emptied at every skeleton change
    // and every start or end of streaming.
    void setSamplingEnabled(bool enabled);
    // Returns false, values untouched, unless sampling is enabled, the
    // client is streaming and a frame is stored. Otherwise advances the play
    // position by time_delta seconds and replaces values by the channel
    // values interpolated at it.
    bool sample(std::vector<float>& values, float time_delta);
    // The channel count of the current skeleton while sampling is enabled,
    // otherwise 0.
    int sampleChannelCount() const;

protected:
    // The hooks. References are valid only during the call: copy what you
    // keep.
    virtual void errorOccurred(const String& message) const = 0;
    virtual void connectionEstablished() = 0;
    virtual void connectionClosed() = 0;
    virtual void skeletonChanged(const SkeletonData& skeleton) = 0;
    virtual void attachJoint(const String& first, const String& second) = 0;
    virtual void setJointPropertyValue(const String& joint_name, const String& property_name,
                                       const String& value) = 0;
    // isOnLine() already holds the new state.
    virtual void onLineChanged() = 0;
    // isStreaming() already holds the new state.
    virtual void streamingChanged() = 0;
    // values holds one value per channel of the current skeleton; a frame
    // without timecode has 255 in all four timecode fields.
    virtual void frameReceived(int frame, const ChannelValues& values,
                               const Timecode& timecode) = 0;
    virtual void markReceived(int number, const String& name) = 0;

private:
    class Impl;
    // Owned: created by the constructor, deleted by the destructor.
    Impl* impl_ptr;
};

}  // namespace vorx

#endif  // VORXSDKCLIENT_H
