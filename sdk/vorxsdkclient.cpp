// vorx::Client and its implementation object, which derives from the
// protocol client, turns protocol values into the public types and raises
// the public hooks.
#include "vorxsdkclient.h"

#include <cassert>
#include <chrono>
#include <utility>

#include "vorxsession.h"

namespace vorx {

// Conversions from the protocol's types (axes and transform types counting
// from 1) to the public ones (counting from 0). The protocol's parsers admit
// only valid axes, transform types and three-element vectors, so the
// fallbacks below are never taken on received data; they keep a build
// without checks from reading out of bounds.

Axis converted(VORXClass::Axis axis)
{
    switch (axis) {
        case VORXClass::XAxis:
            return Axis::X;
        case VORXClass::YAxis:
            return Axis::Y;
        case VORXClass::ZAxis:
            return Axis::Z;
    }
    assert(false && "axis out of range");
    return Axis::X;
}

TransformType converted(VORXClass::Transform::Type type)
{
    switch (type) {
        case VORXClass::Transform::TranslationType:
            return TransformType::Translation;
        case VORXClass::Transform::RotationType:
            return TransformType::Rotation;
        case VORXClass::Transform::UndefinedType:
            assert(type != VORXClass::Transform::UndefinedType);
            return TransformType::Translation;
    }
    assert(false && "transform type out of range");
    return TransformType::Translation;
}

Transform converted(const VORXClass::Transform& orig)
{
    Transform result;
    result.type = converted(orig.type);
    result.axis = converted(orig.axis);
    result.channel_number = orig.channel_number;
    return result;
}

std::array<Axis, 3> converted(const std::array<VORXClass::Axis, 3>& orig)
{
    return {{converted(orig[0]), converted(orig[1]), converted(orig[2])}};
}

Vector3 converted(const VORXClass::Vector3& orig)
{
    assert(orig.size() == 3);
    Vector3 result;
    result.x = orig.size() > 0 ? orig[0] : 0.0f;
    result.y = orig.size() > 1 ? orig[1] : 0.0f;
    result.z = orig.size() > 2 ? orig[2] : 0.0f;
    return result;
}

JointData converted(const VORXClass::JointData& orig)
{
    JointData result;
    result.name = orig.name;
    result.parent_name = orig.parent_name;
    result.rotation_order = converted(orig.rotation_order);
    result.transforms.reserve(orig.transforms.size());
    for (const VORXClass::Transform& transform : orig.transforms) {
        result.transforms.push_back(converted(transform));
    }
    result.base_translation = converted(orig.base_translation);
    result.base_rotation = converted(orig.base_rotation);
    return result;
}

SkeletonData converted(const VORXClass::AnimationData& orig)
{
    std::vector<JointData> joints;
    joints.reserve(orig.joints.size());
    for (const VORXClass::JointData& joint : orig.joints) {
        joints.push_back(converted(joint));
    }
    SkeletonData result;
    result.joints = std::move(joints);
    result.channel_count = orig.n_channels;
    return result;
}

Timecode converted(const VORXClass::Timecode& orig)
{
    Timecode result;
    result.hours = orig.hours();
    result.minutes = orig.minutes();
    result.seconds = orig.seconds();
    result.frames = orig.frames();
    return result;
}

namespace {

// Returns the wall-clock time of day in seconds.
double currentTime()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

}  // namespace

// Hidden even though its enclosing class is exported: nothing of it belongs
// to the interface.
class VORX_LOCAL_ Client::Impl : public VORXSession
{
public:
    explicit Impl(Client* client) : client_ptr(client) {}
    ~Impl() override = default;

    static Impl& implOf(Client* client)
    {
        assert(client && client->impl_ptr);
        return *client->impl_ptr;
    }
    static const Impl& implOf(const Client* client)
    {
        assert(client && client->impl_ptr);
        return *client->impl_ptr;
    }

    Client& client() const
    {
        assert(client_ptr);
        return *client_ptr;
    }

    // Cleared by the owner's destructor: from then on no hook reaches the
    // application, whose part of the object is already gone.
    Client* client_ptr;

protected:
    void _stateError(const char* message) override
    {
        if (client_ptr) client().errorOccurred(String(message));
    }
    void _connectionEstablished() override
    {
        if (client_ptr) client().connectionEstablished();
    }
    void _connectionClosed() override
    {
        if (client_ptr) client().connectionClosed();
    }
    void _errorOccurred(const char* message) override
    {
        if (client_ptr) client().errorOccurred(String(message ? message : ""));
    }
    void _skeletonChanged(const AnimationData& data) override
    {
        _noteSkeleton(data);
        if (client_ptr) client().skeletonChanged(converted(data));
    }
    void _onLineChanged() override
    {
        if (client_ptr) client().onLineChanged();
    }
    void _streamingChanged() override
    {
        _noteStreamingChanged();
        if (client_ptr) client().streamingChanged();
    }
    // The public client never asks for retrieving; a change of it is not
    // passed on.
    void _retrievingChanged() override {}
    void _attachJoint(const std::string& first, const std::string& second) override
    {
        if (client_ptr) client().attachJoint(first, second);
    }
    void _setJointPropertyValue(const JointPropertyValue& value) override
    {
        if (client_ptr) {
            client().setJointPropertyValue(value.joint_name, value.property_name, value.value);
        }
    }
    void _frameReceived(int frame, const ChannelValues& values,
                        const VORXClass::Timecode& timecode) override
    {
        // Fed first, so that a sample from inside the hook includes this
        // frame; the clock is read only for the sampler.
        if (samplingEnabled()) _noteFrame(frame, values, currentTime());
        if (client_ptr) client().frameReceived(frame, values, converted(timecode));
    }
    void _markReceived(const Mark& mark) override
    {
        if (client_ptr) client().markReceived(mark.number, mark.name);
    }
};

Client::Client() : impl_ptr(new Impl(this)) {}

Client::~Client()
{
    impl_ptr->client_ptr = nullptr;
    delete impl_ptr;
}

bool Client::connectTo(const char* host)
{
    return Impl::implOf(this).requestConnect(host);
}

void Client::disconnect()
{
    Impl::implOf(this).disconnect();
}

bool Client::isActive() const
{
    return Impl::implOf(this).isActive();
}

bool Client::isConnected() const
{
    return Impl::implOf(this).isConnected();
}

bool Client::isOnLine() const
{
    return Impl::implOf(this).isOnLine();
}

bool Client::isStreaming() const
{
    return Impl::implOf(this).isStreaming();
}

bool Client::checkForEvent()
{
    return Impl::implOf(this).requestCheckForEvent(false);
}

void Client::waitForEvent()
{
    Impl::implOf(this).requestCheckForEvent(true);
}

void Client::beginStreaming()
{
    Impl::implOf(this).requestBeginStreaming();
}

void Client::endStreaming()
{
    Impl::implOf(this).requestEndStreaming();
}

void Client::sendStartMark(int number, const String& name)
{
    Impl::implOf(this).requestMark(VORXClass::StartMarkType, number, name.c_str());
}

void Client::sendEndMark(int number, const String& name)
{
    Impl::implOf(this).requestMark(VORXClass::EndMarkType, number, name.c_str());
}

void Client::jointAttached(const String& first, const String& second)
{
    Impl::implOf(this).requestJointAttached(first, second);
}

void Client::setSamplingEnabled(bool enabled)
{
    Impl::implOf(this).setSamplingEnabled(enabled);
}

bool Client::sample(std::vector<float>& values, float time_delta)
{
    return Impl::implOf(this).sample(values, double(time_delta));
}

int Client::sampleChannelCount() const
{
    return Impl::implOf(this).sampleChannelCount();
}

}  // namespace vorx
