// The streaming server simulator: one thread, one poll loop over the
// listening socket and every client connection.
//
// Each client gets the header, the on-line packet and the skeleton, then
// waits for requests: 'b' starts a stream of frames to that client from the
// clip's current position, 'e' stops it, 'm' goes back to every client, the
// rest is logged. The clip plays while at least one client streams, at the
// clip's frame rate (or the one given), scheduled against a monotonic clock,
// looping, with frame numbers counting up from 0 across loops and a
// timecode from the time played.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Nk/compiler.h"
#include "Nk/socket.h"
#include "bvh.h"
#include "misc/vorxconnection.h"

namespace vorxtools {

struct SimulatorOptions
{
    std::string bind_address = "127.0.0.1";
    // Frames per second; 0 plays the clip at its own frame time.
    double frame_rate = 0.0;
    // Seconds between the packets sent to exercise a client's other hooks
    // (marks, joint attach requests, joint property values, off-line,
    // on-line, in turn); 0 sends none.
    double event_period = 0.0;
    // A client with more than this queued and not taken is dropped.
    std::size_t max_queued_bytes = std::size_t(4) << 20;
    // Log connections and requests, not only problems.
    bool verbose = true;
};

class Simulator
{
public:
    // clip must have at least one frame and outlive the simulator; skeleton
    // is its skeleton (skeletonFromBvh). Log lines go to log.
    Simulator(const Bvh& clip, VORXClass::AnimationData skeleton, SimulatorOptions options,
              std::FILE* log);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listens on the bind address, port 4161. Returns false with *error set
    // and *in_use telling whether the address was taken by another server.
    bool listen(std::string* error, bool* in_use);

    // Serves until a stop request (NkStopRequestsCatch) comes; one ends the
    // wait for input at once.
    void run();

private:
    typedef std::chrono::steady_clock Clock;

    struct Client
    {
        int id = 0;
        std::string peer;
        VORXConnection connection;
        bool streaming = false;
        bool dead = false;
        // Bytes handed to the connection since its queue was last seen
        // empty: never less than what is queued, so bounding it bounds the
        // queue.
        std::size_t queued_bound = 0;
        // Part of a packet has arrived; the rest is awaited without
        // blocking the loop.
        bool partial = false;
        Clock::time_point partial_since;
    };

    void _acceptClients(Clock::time_point now);
    void _welcome(Client& c);
    void _read(Client& c, int revents, Clock::time_point now);
    void _handlePacket(Client& c, NkBinaryBuffer& body);
    // After a send of about bytes: drops the client when the send failed or
    // too much is queued for it. Returns whether the client is still served.
    bool _sent(Client& c, bool ok, std::size_t bytes, const char* what);
    // Closes the client's connection; an empty why means it went away.
    void _drop(Client& c, const std::string& why);
    void _sendDueFrames(Clock::time_point now);
    void _sendFrame();
    void _sendEvent();
    VORXClass::Timecode _timecode(long long frame) const;
    bool _anyStreaming() const;
    void _log(bool always, const char* format, ...) NK_PRINTF_FORMAT(3, 4);

    const Bvh& _clip;
    VORXClass::AnimationData _skeleton;
    std::size_t _skeleton_bytes;
    SimulatorOptions _options;
    std::FILE* _log_file;
    NkSocket _listening;
    std::vector<std::unique_ptr<Client>> _clients;
    int _next_id = 1;
    bool _on_line = true;
    Clock::time_point _start;
    Clock::time_point _accept_paused_until;

    // Playback: frame k of the stream is frame k % n_frames of the clip and
    // is due at _origin + (k - _origin_frame) * _period.
    std::chrono::duration<double> _period;
    long long _n_sent = 0;
    bool _playing = false;
    Clock::time_point _origin;
    long long _origin_frame = 0;
    std::vector<float> _values;

    Clock::time_point _next_event;
    int _event_index = 0;
    int _n_events = 0;
};

}  // namespace vorxtools
