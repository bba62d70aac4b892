// The whole client on an arbitrary server byte stream. The checked C++ client
// connects over real loopback TCP to a server end of this fuzzer, which
// writes the stream into the kernel at once and then ends it; the client is
// polled until it has closed, with sampling on and a sample drawn after every
// event and inside the frame hook. Its hooks answer with requests, as an
// application would, so the sending side runs too (the server end never
// reads them).
//
// Input: one byte of options, then the stream.
//   bit 0      the stream follows a valid header (otherwise it starts raw)
//   bit 1      waitForEvent instead of checkForEvent
//   bit 2      the hooks send requests
//   bit 3      disconnect from inside the hook of the eighth event
//   bits 4..6  the time step of every sample
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Nk/binarybuffer.h"
#include "Nk/except.h"
#include "fuzz_check.h"
#include "misc/vorxconnection.h"
#include "support/loopback.h"
#include "vorxsdkclient.h"
#include "support/testserver.h"

namespace {

// The fuzzer's own loopback address, claimed at start by each process (so
// that libFuzzer's -jobs and -fork run side by side).
const std::string& serverAddress()
{
    static const std::string address = vorxtest::nextLoopbackAddress();
    return address;
}

// The client writes no more than a few kernel buffers can hold (the server
// end never reads), and the server end sends it all before the client polls.
const std::size_t max_stream = 1 << 16;

bool isTimecode(const vorx::Timecode& t)
{
    const bool null = t.hours == 255 && t.minutes == 255 && t.seconds == 255 && t.frames == 255;
    const bool valid = t.hours >= 0 && t.hours <= 99 && t.minutes >= 0 && t.minutes <= 59 &&
                       t.seconds >= 0 && t.seconds <= 59 && t.frames >= 0 && t.frames <= 29;
    return null || valid;
}

class FuzzClient : public vorx::Client
{
public:
    FuzzClient(unsigned options, float time_step) : _options(options), _time_step(time_step) {}

    int n_established = 0;
    int n_closed = 0;
    mutable int n_errors = 0;
    mutable std::string last_error;
    // While tracing, each hook appends a word; the hooks then send nothing.
    mutable std::string trace;

    // Starts over for a second connection, as a plain application.
    void startTrace()
    {
        _options = 0;
        _tracing = true;
        n_established = n_closed = n_errors = 0;
        trace.clear();
    }

    // A sample is either refused or one value per channel of the skeleton.
    void checkedSample()
    {
        std::vector<float> values{1.0f, 2.0f};
        const std::vector<float> before = values;
        if (sample(values, _time_step)) {
            VORX_FUZZ_CHECK(values.size() == static_cast<std::size_t>(sampleChannelCount()));
            VORX_FUZZ_CHECK(isStreaming());
        } else {
            VORX_FUZZ_CHECK(values == before);
        }
    }

    void checkFlags() const
    {
        VORX_FUZZ_CHECK(!isConnected() || isActive());
        VORX_FUZZ_CHECK(!isOnLine() || isConnected());
        VORX_FUZZ_CHECK(!isStreaming() || isConnected());
    }

protected:
    void errorOccurred(const vorx::String& message) const override
    {
        VORX_FUZZ_CHECK(!message.empty());
        ++n_errors;
        last_error = message;
        note("error");
    }
    void connectionEstablished() override
    {
        VORX_FUZZ_CHECK(isConnected() && n_established == 0);
        ++n_established;
        note("established");
        event();
    }
    void connectionClosed() override
    {
        VORX_FUZZ_CHECK(!isActive() && !isConnected() && !isOnLine() && !isStreaming());
        ++n_closed;
        note("closed");
    }
    void skeletonChanged(const vorx::SkeletonData& skeleton) override
    {
        VORX_FUZZ_CHECK(skeleton.channel_count >= 0 && skeleton.channel_count <= 65535);
        for (const vorx::JointData& joint : skeleton.joints) {
            for (vorx::Axis axis : joint.rotation_order) {
                VORX_FUZZ_CHECK(axis >= vorx::Axis::X && axis <= vorx::Axis::Z);
            }
            VORX_FUZZ_CHECK(joint.transforms.size() <= 6);
            for (const vorx::Transform& t : joint.transforms) {
                VORX_FUZZ_CHECK(t.axis >= vorx::Axis::X && t.axis <= vorx::Axis::Z);
                VORX_FUZZ_CHECK(t.type == vorx::TransformType::Translation ||
                                t.type == vorx::TransformType::Rotation);
            }
        }
        _n_channels = skeleton.channel_count;
        note("skeleton " + std::to_string(skeleton.joints.size()) + " " +
             std::to_string(skeleton.channel_count));
        // The sampler has just been emptied.
        std::vector<float> values;
        VORX_FUZZ_CHECK(!sample(values, _time_step));
        event();
    }
    void attachJoint(const vorx::String& first, const vorx::String& second) override
    {
        if (_options & 4) jointAttached(second, first);
        event();
    }
    void setJointPropertyValue(const vorx::String&, const vorx::String&,
                               const vorx::String&) override
    {
        event();
    }
    void onLineChanged() override
    {
        if ((_options & 4) && isOnLine()) beginStreaming();
        note(isOnLine() ? "on-line" : "off-line");
        event();
    }
    void streamingChanged() override
    {
        if ((_options & 4) && isStreaming() && _n_events % 3 == 2) endStreaming();
        event();
    }
    void frameReceived(int frame, const vorx::ChannelValues& values,
                       const vorx::Timecode& timecode) override
    {
        VORX_FUZZ_CHECK(values.size() == static_cast<std::size_t>(_n_channels));
        VORX_FUZZ_CHECK(isTimecode(timecode));
        // Every value is read, so that a short sequence shows.
        volatile float sum = 0.0f;
        for (float v : values) sum = sum + v;
        checkedSample();
        note("frame " + std::to_string(frame) + " " + std::to_string(values.size()));
        event();
    }
    void markReceived(int number, const vorx::String& name) override
    {
        if (_options & 4) {
            sendStartMark(number, name);
            sendEndMark(number, name);
        }
        event();
    }

private:
    void note(const std::string& word) const
    {
        if (_tracing) trace += (trace.empty() ? "" : ", ") + word;
    }
    void event()
    {
        checkFlags();
        if ((_options & 8) && ++_n_events == 8) disconnect();
    }

    unsigned _options;
    bool _tracing = false;
    float _time_step;
    int _n_channels = 0;
    int _n_events = 0;
};

vorxtest::TestServer& server()
{
    static vorxtest::TestServer* const instance = new vorxtest::TestServer(serverAddress());
    return *instance;
}

// The server end's side of a finished connection is dropped with a reset
// rather than a closing handshake, so that nothing lingers in TIME_WAIT
// between runs.
void dropServerSide(vorxtest::TestServer& end)
{
    const struct linger abort_on_close = {1, 0};
    ::setsockopt(end.connection().descriptor(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                 sizeof abort_on_close);
    end.closeConnection();
}

// Connects the client, has the server end send stream and end it, and polls
// until the client has closed. Each event consumes at least the two bytes of
// a size prefix (or the four of the header), so the events are bounded.
void play(FuzzClient& client, const vorxtest::Bytes& stream, bool wait)
{
    vorxtest::TestServer& end = server();
    VORX_FUZZ_CHECK_WHY(end.listening(), end.error());
    {
        const vorxfuzz::TimerHeldOff held_off;
        VORX_FUZZ_CHECK_WHY(client.connectTo(serverAddress().c_str()), client.last_error);
    }
    VORX_FUZZ_CHECK_WHY(end.accept(), end.error());
    VORX_FUZZ_CHECK_WHY(end.sendRaw(stream), end.error());
    ::shutdown(end.connection().descriptor(), SHUT_WR);

    const std::size_t max_events = stream.size() / 2 + 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t n_events = 0;
    while (client.isActive()) {
        bool handled = true;
        if (wait) {
            client.waitForEvent();
        } else {
            handled = client.checkForEvent();
        }
        client.checkFlags();
        client.checkedSample();
        if (handled) {
            VORX_FUZZ_CHECK(++n_events <= max_events);
        } else if (client.isActive()) {
            VORX_FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    // Closed exactly once after an established connection; a failed header
    // is an error and no closing.
    VORX_FUZZ_CHECK(client.n_closed == client.n_established);
    VORX_FUZZ_CHECK(client.n_established == 1 || client.n_errors >= 1);
    VORX_FUZZ_CHECK(!NkErrorOccurred());
    dropServerSide(end);
}

// A plain session made with the protocol's builders: header, on-line, a
// skeleton of two joints on four channels, one frame.
const vorxtest::Bytes& plainSession()
{
    static const vorxtest::Bytes bytes = [] {
        VORXClass::AnimationData skeleton;
        skeleton.n_channels = 4;
        for (int j = 0; j < 2; ++j) {
            VORXClass::JointData joint;
            joint.name = j == 0 ? "hips" : "head";
            joint.parent_name = j == 0 ? "" : "hips";
            joint.rotation_order = {{VORXClass::ZAxis, VORXClass::XAxis, VORXClass::YAxis}};
            joint.transforms.emplace_back(VORXClass::Transform::RotationType, VORXClass::ZAxis,
                                          std::int16_t(2 * j));
            joint.transforms.emplace_back(VORXClass::Transform::TranslationType, VORXClass::YAxis,
                                          std::int16_t(2 * j + 1));
            skeleton.joints.push_back(joint);
        }
        NkBinaryBuffer animation;
        std::size_t n_put = 0;
        VORXConnection::putAnimationData(animation, skeleton, &n_put);
        NkBinaryBuffer frame;
        VORXConnection::putFrameData(frame, 5, {1.0f, 2.0f, 3.0f, 4.0f},
                                     VORXClass::Timecode(1, 2, 3, 4));
        vorxtest::Bytes out{'v', 'o', 'r', 'x', 0, 1, '1'};
        for (const NkBinaryBuffer* body : {&animation, &frame}) {
            const vorxtest::Bytes framed = vorxtest::framed(vorxtest::bytesOf(*body));
            out.insert(out.end(), framed.begin(), framed.end());
        }
        return out;
    }();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > max_stream) return 0;
    const unsigned options = data[0];
    const float steps[8] = {1.0f / 60,
                            0.0f,
                            -1.0f / 60,
                            1.0f / 1000,
                            10.0f,
                            1e30f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()};
    vorxtest::Bytes stream;
    if (options & 1) stream = {'v', 'o', 'r', 'x'};
    stream.insert(stream.end(), data + 1, data + size);

    FuzzClient client(options, steps[(options >> 4) & 7]);
    client.setSamplingEnabled(true);
    play(client, stream, (options & 2) != 0);

    // The same object connects again and follows a plain session: nothing
    // of the connection before may reach it.
    client.startTrace();
    play(client, plainSession(), false);
    VORX_FUZZ_CHECK_WHY(client.trace == "established, on-line, skeleton 2 4, frame 5 4, closed",
                        client.trace);
    return 0;
}
