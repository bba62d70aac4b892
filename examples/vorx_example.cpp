// Minimal C++ client: connects to the host given on the command line, prints
// the skeleton, asks for streaming once the server is on-line, and prints a
// line per second of frames until the connection closes.
#include <chrono>
#include <iostream>
#include <thread>

#include "vorxsdkclient.h"

class App final : public vorx::Client
{
public:
    long n_frames = 0;
    int last_frame = 0;

protected:
    void errorOccurred(const vorx::String& message) const override
    {
        std::cerr << "error: " << message << "\n";
    }
    void connectionEstablished() override { std::cout << "connected\n"; }
    void connectionClosed() override {}
    void skeletonChanged(const vorx::SkeletonData& skeleton) override
    {
        std::cout << "skeleton: " << skeleton.joints.size() << " joints, " << skeleton.channel_count
                  << " channels\n";
        for (const vorx::JointData& joint : skeleton.joints) {
            std::cout << "  " << joint.name << " (parent " << joint.parent_name << "), "
                      << joint.transforms.size() << " channels\n";
        }
    }
    void attachJoint(const vorx::String&, const vorx::String&) override {}
    void setJointPropertyValue(const vorx::String&, const vorx::String&,
                               const vorx::String&) override
    {
    }
    void onLineChanged() override
    {
        std::cout << "server " << (isOnLine() ? "on-line" : "off-line") << "\n";
        if (isOnLine()) beginStreaming();
    }
    void streamingChanged() override {}
    void frameReceived(int frame, const vorx::ChannelValues&, const vorx::Timecode&) override
    {
        ++n_frames;
        last_frame = frame;
    }
    void markReceived(int, const vorx::String&) override {}
};

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " HOST\n";
        return 2;
    }
    App app;
    if (!app.connectTo(argv[1])) return 1;
    auto second = std::chrono::steady_clock::now();
    // Active until the connection closes, also when the server's header is
    // bad (which reports an error but no closing).
    while (app.isActive()) {
        // Drain everything that has arrived, then do the application's work.
        // A packet may close the connection, after which there is nothing to
        // check for.
        while (app.isActive() && app.checkForEvent()) {
        }
        if (std::chrono::steady_clock::now() - second >= std::chrono::seconds(1)) {
            second += std::chrono::seconds(1);
            std::cout << app.n_frames << " frames, last " << app.last_frame << std::endl;
            app.n_frames = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}
