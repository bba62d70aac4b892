/*
 * Serves the clip from one thread: run() polls, accepts, reads requests and sends what is due, and
 * no step may wait on a single client. Incoming bytes are peeked at first, so a packet is read
 * only when reading it cannot stall. Outgoing packets pass their result through _sent(), which
 * drops a client that fails or falls too far behind. _drop() only closes and marks a client; run()
 * erases marked ones at the end of a round, so references and indexes hold until then. listen()
 * must succeed before run(). Playback position is shared: all streaming clients get the same
 * frame.
 */
#include "simulator.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdarg>

#include "Nk/except.h"
#include "Nk/socket_c.h"
#include "text.h"

namespace vorxtools {

namespace {

// A partial packet may take this long to complete before its sender is
// dropped; the loop never blocks on it meanwhile.
constexpr double kPartialPacketSeconds = 5.0;
// How far the clock may run ahead of the frames sent (after a stall of the
// process, say) before the schedule starts afresh instead of catching up.
constexpr double kMaxLagSeconds = 0.5;
// Caps the connections taken in one round, so that a flood of them cannot hold up frames and
// existing clients. Those left over wait in the listen queue for the next round.
constexpr int kMaxAcceptsPerWake = 16;
constexpr int kMaxFramesPerWake = 1000;

// The text of the pending error, which is then cleared.
std::string takeError()
{
    // The message is copied before the error is cleared. Callers rely on the clearing as well: a
    // pending error left behind would make a later NkErrorOccurred() check blame the wrong step.
    if (!NkErrorOccurred()) return "unknown error";
    const std::string message = NkErrorMessage().text();
    NkClearError();
    return message;
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// Nothing and Partial are the cases in which a read would have to wait; _read() goes on to the
// connection's own reading only for Ready, or once the peer has hung up.
enum class Arrival
{
    Nothing,
    Partial,
    // A whole packet, or something the connection reads without waiting:
    // the end of the stream, an error, a size of 0.
    Ready
};

// Looks, without consuming anything, at what the client has sent, so that
// reading a packet never waits for bytes still on their way.
Arrival peekArrival(NkSocketHandle fd)
{
    // Static, so the large buffer stays off the stack. Every call overwrites it, which is fine on
    // the simulator's one thread but rules out calls from several threads.
    static unsigned char buffer[2 + VORXConnection::max_packet_size];
    long n = NkSocketPeek(fd, buffer, 2);
    if (n < 0) {
        const int error = NkSocketLastError();
        // Would-block and interrupted mean there is nothing to read yet. Any other error counts as
        // Ready, so that the following read meets it and the client is dropped there.
        return NkSocketWouldBlock(error) || NkSocketInterrupted(error) ? Arrival::Nothing
                                                                       : Arrival::Ready;
    }
    if (n == 0) return Arrival::Ready;
    if (n < 2) return Arrival::Partial;
    // The size is big-endian and does not count its own two bytes: 0x01 0x2c gives 300, so the
    // packet is complete once 302 bytes can be peeked.
    const std::size_t size = std::size_t(buffer[0]) << 8 | buffer[1];
    if (size == 0) return Arrival::Ready;
    n = NkSocketPeek(fd, buffer, 2 + size);
    if (n < 0) return Arrival::Ready;
    return std::size_t(n) == 2 + size ? Arrival::Ready : Arrival::Partial;
}

}  // namespace

// The initializers depend on the order of the members in the class: _skeleton_bytes is computed
// from the _skeleton already moved in, _period reads _options, and both time points start from
// _start. A frame rate of 40 gives a period of 0.025 s; 0 falls back to the clip's frame time.
Simulator::Simulator(const Bvh& clip, VORXClass::AnimationData skeleton, SimulatorOptions options,
                     std::FILE* log)
    : _clip(clip),
      _skeleton(std::move(skeleton)),
      _skeleton_bytes(
          VORXConnection::_jointDataSize(_skeleton.joints.begin(), _skeleton.joints.end()) + 7),
      _options(std::move(options)),
      _log_file(log),
      _start(Clock::now()),
      _accept_paused_until(_start),
      _period(_options.frame_rate > 0.0 ? 1.0 / _options.frame_rate : clip.frame_time),
      _next_event(_start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(_options.event_period)))
{
    // _sendFrame() takes the frame number modulo n_frames, so an empty clip would divide by zero.
    assert(clip.n_frames > 0);
}

// After run() the client list is already empty; the loop matters when the simulator is destroyed
// without having run to its end. Errors from closing are cleared so that they do not outlive the
// object.
Simulator::~Simulator()
{
    for (auto& c : _clients) c->connection.close();
    if (_listening.isValid()) _listening.close();
    NkClearError();
}

void Simulator::_log(bool always, const char* format, ...)
{
    // Messages logged with always set are problems or the listening line; the rest appear only
    // when verbose.
    if (!always && !_options.verbose) return;
    const double t = std::chrono::duration<double>(Clock::now() - _start).count();
    char line[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a message longer than the buffer and still terminates it. The flush below
    // makes each line visible at once, even when the log is a pipe or a file.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(_log_file, "vorx-sim: [%9.3f] %s\n", t, line);
    std::fflush(_log_file);
}

bool Simulator::listen(std::string* error, bool* in_use)
{
    *in_use = false;
    const std::string where = _options.bind_address + ":" + std::to_string(VORXConnection::port);
    // Each step runs only while no error is pending, so the first failure is the one reported.
    // Non-blocking mode is needed because _acceptClients() keeps accepting until nobody is left
    // waiting, and a blocking accept would halt the loop there.
    _listening.create();
    if (!NkErrorOccurred()) _listening.bind(_options.bind_address.c_str(), VORXConnection::port);
    if (!NkErrorOccurred()) _listening.listen();
    if (!NkErrorOccurred()) _listening.setNonBlocking(true);
    if (NkErrorOccurred()) {
        const std::string reason = takeError();
        // The socket layer's words, the same on every platform.
        *in_use = contains(reason, "Address already in use");
        *error = "cannot listen on " + where + ": " + reason;
        if (*in_use) {
            *error +=
                "\nAnother server (or vorx-sim) seems to be running there: "
                "stop it, or give another address with --bind.";
        }
        if (_listening.isValid()) _listening.close();
        // Closing may raise an error of its own; the reason has been taken already, so this one is
        // discarded.
        NkClearError();
        return false;
    }
    _log(true, "listening on %s", where.c_str());
    return true;
}

void Simulator::run()
{
    std::vector<NkPollEntry> fds;
    while (!NkStopRequested()) {
        Clock::time_point now = Clock::now();
        const bool accepting = now >= _accept_paused_until;
        fds.clear();
        // Slot 0 is filled even while accepting is paused, with an invalid socket, so that client
        // i stays at slot i + 1.
        fds.push_back(
            NkPollEntry{accepting ? _listening.descriptor() : NkInvalidSocket, NkPollIn, 0});
        bool any_partial = false;
        for (const auto& c : _clients) {
            // While part of a packet waits unread, the descriptor stays readable and polling for
            // input would return at once, again and again. Such a client is polled for hang-up
            // only, and the 10 ms limit on the wait below makes _read() look at it again soon.
            int events = c->partial ? NkPollHangUp : NkPollIn | NkPollHangUp;
            if (!c->connection.allSent()) events |= NkPollOut;
            any_partial = any_partial || c->partial;
            fds.push_back(NkPollEntry{c->connection.descriptor(), events, 0});
        }

        // Sleep until the next frame or event is due, or input arrives.
        double wait = 1.0;
        // The time until frame _n_sent is due. With a period of 0.025 s, 3 frames sent since
        // _origin and 0.06 s elapsed, that is 0.075 - 0.06 = 0.015 s. An overdue frame gives a
        // negative number, which the poll call raises to 0.
        if (_playing)
            wait = std::min(wait, std::chrono::duration<double>(_origin - now).count() +
                                      (_n_sent - _origin_frame) * _period.count());
        if (_options.event_period > 0.0)
            wait = std::min(wait, std::chrono::duration<double>(_next_event - now).count());
        if (any_partial) wait = std::min(wait, 0.01);
        if (!accepting) wait = std::min(wait, 0.1);
        const int n = NkSocketsPoll(fds.data(), int(fds.size()), std::max(wait, 0.0));
        if (n < 0) {
            _log(true, "poll failed: %s", NkSocketErrorText(NkSocketLastError()).text());
            break;
        }
        if (NkStopRequested()) break;
        // The poll may have slept, so the time is taken again; everything due in this round is
        // measured against this value.
        now = Clock::now();

        // fds[i + 1] belongs to _clients[i]; clients accepted below come
        // after them and are not looked at in this round.
        const std::size_t n_polled = fds.size() - 1;
        if (n > 0 && (fds[0].got & NkPollIn)) _acceptClients(now);
        for (std::size_t i = 0; i < n_polled; ++i) {
            Client& c = *_clients[i];
            // A client can die earlier in this same loop, when a mark from another client is
            // passed on to it and the send fails.
            if (c.dead) continue;
            const int revents = n > 0 ? fds[i + 1].got : 0;
            if (revents & NkPollOut) {
                c.connection.flush();
                // An empty queue is the only moment when the bound can be reset, since _sent()
                // adds to it without knowing how much has left since.
                if (c.connection.allSent()) c.queued_bound = 0;
            }
            // Called without events too: a client with a partial packet has to be looked at after
            // a plain timeout, to find the rest of its packet or to time it out.
            _read(c, revents, now);
        }
        if (NkErrorOccurred()) _log(true, "unexpected error: %s", takeError().c_str());

        if (_options.event_period > 0.0 && now >= _next_event) {
            _sendEvent();
            _next_event += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(_options.event_period));
            // Keeps a long stall from being made up event by event. With a period of 2 s and a
            // wake 10 s late, one event goes out now and one in the next round, then the 2 s
            // spacing resumes.
            if (_next_event < now) _next_event = now;
        }
        _sendDueFrames(now);

        // The one place where run() removes clients while serving. Erasing earlier would
        // invalidate the indexes of the read loop and the references held by callers of _sent().
        _clients.erase(
            std::remove_if(_clients.begin(), _clients.end(), [](const auto& c) { return c->dead; }),
            _clients.end());
        // With nobody streaming the clip pauses. _n_sent is kept, so the next 'b' request resumes
        // at the following frame instead of the start.
        if (_playing && !_anyStreaming()) _playing = false;
    }
    _log(false, "shutting down (%zu client%s)", _clients.size(), _clients.size() == 1 ? "" : "s");
    for (auto& c : _clients) c->connection.close();
    _clients.clear();
    NkClearError();
}

void Simulator::_acceptClients(Clock::time_point now)
{
    for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
        auto c = std::make_unique<Client>();
        if (!c->connection.acceptFrom(_listening)) {
            const std::string reason = takeError();
            // This error is how a non-blocking accept says that no more connections are waiting,
            // the normal end of the loop.
            if (!contains(reason, "Resource temporarily unavailable")) {
                // Out of descriptors, say: the listening socket stays
                // readable, so wait a little instead of spinning.
                _log(true, "cannot accept a connection: %s", reason.c_str());
                _accept_paused_until = now + std::chrono::milliseconds(100);
            }
            return;
        }
        c->id = _next_id++;
        c->peer = NkSocketPeerName(c->connection.descriptor()).text();
        // A packet is read once all of it has arrived (peekArrival), so the
        // largest must fit in the receive buffer: the default one's window
        // may hold less, and a client sending one then stalls for good.
        const int room = 4 * (2 + int(VORXConnection::max_packet_size));
        NkSocketSetReceiveBufferSize(c->connection.descriptor(), room);
        // Clients are held by pointer, so growing the vector here does not move any Client. The
        // client must be in the list before the welcome, which may already drop it; a dead entry
        // is then erased with the others.
        _clients.push_back(std::move(c));
        _welcome(*_clients.back());
    }
}

// Sends the opening packets in their fixed order, stopping at the first failure so that nothing
// more is sent on a closed connection. The current _on_line state is used, so a client that
// arrives between the off-line and on-line events is told off-line.
void Simulator::_welcome(Client& c)
{
    _log(false, "client %d (%s) connected", c.id, c.peer.c_str());
    if (!_sent(c, c.connection.sendHeader(), 4, "the header")) return;
    const bool on_line =
        _on_line ? c.connection.sendOnLinePacket() : c.connection.sendOffLinePacket();
    if (!_sent(c, on_line, 3, "the on-line state")) return;
    _sent(c, c.connection.sendAnimationData(_skeleton), _skeleton_bytes, "the skeleton");
}

bool Simulator::_sent(Client& c, bool ok, std::size_t bytes, const char* what)
{
    if (c.dead) return false;
    if (!ok) {
        const std::string& reason = c.connection.lastSendError();
        NkClearError();
        _drop(c, std::string("cannot send ") + what + (reason.empty() ? "" : ": " + reason));
        return false;
    }
    if (c.connection.allSent()) {
        c.queued_bound = 0;
        return true;
    }
    // Bytes already taken still count until the queue is seen empty. For a clip of 100 channels a
    // frame counts 412 bytes, so under the default limit of 4194304 a queue that never empties
    // allows 10180 frames, and the next one drops the client.
    c.queued_bound += bytes;
    if (c.queued_bound > _options.max_queued_bytes) {
        _drop(c, "it is not reading: more than " + std::to_string(_options.max_queued_bytes >> 20) +
                     " MiB queued for it");
        return false;
    }
    return true;
}

void Simulator::_drop(Client& c, const std::string& why)
{
    // Several sends in one round can fail for the same client; only the first logs and closes.
    if (c.dead) return;
    if (why.empty())
        _log(false, "client %d (%s) disconnected", c.id, c.peer.c_str());
    else
        _log(true, "client %d (%s) dropped: %s", c.id, c.peer.c_str(), why.c_str());
    c.connection.close();
    c.dead = true;
    c.streaming = false;
}

void Simulator::_read(Client& c, int revents, Clock::time_point now)
{
    if (c.partial) {
        // After a hang-up the rest can no longer come, so waiting ends and the connection is left
        // to report the end of the stream.
        if (peekArrival(c.connection.descriptor()) == Arrival::Partial &&
            !(revents & NkPollHangUp)) {
            if (std::chrono::duration<double>(now - c.partial_since).count() >
                kPartialPacketSeconds)
                _drop(c, "it sent part of a packet and nothing more");
            return;
        }
        c.partial = false;
    } else if (!(revents & (NkPollIn | NkPollHangUp))) {
        return;
    }
    // A few packets per wake, so one busy client cannot starve the others.
    for (int i = 0; i < 16 && !c.dead; ++i) {
        const Arrival arrival = peekArrival(c.connection.descriptor());
        if (arrival == Arrival::Nothing) return;
        if (arrival == Arrival::Partial && !(revents & NkPollHangUp)) {
            c.partial = true;
            // Set once, when the packet is first found incomplete, and not moved by further bytes:
            // a client that trickles a packet byte by byte still has to finish it within
            // kPartialPacketSeconds.
            c.partial_since = now;
            return;
        }
        NkBinaryBuffer body;
        switch (c.connection.checkForPacket(&body, false)) {
            case VORXConnection::PacketReceivedResultCode:
                _handlePacket(c, body);
                break;
            case VORXConnection::InvalidPacketResultCode:
                _log(true, "client %d: packet of size 0 ignored", c.id);
                break;
            case VORXConnection::NoPacketResultCode:
                return;
            default:
                NkClearError();
                // The empty reason logs this as an ordinary disconnect, shown only when verbose.
                _drop(c, "");
                return;
        }
    }
}

void Simulator::_handlePacket(Client& c, NkBinaryBuffer& body)
{
    const unsigned char* cursor = body.begin();
    // There is at least a type byte here: a packet of size 0 is reported as
    // InvalidPacketResultCode and does not reach this method.
    const char type = char(*cursor++);
    switch (type) {
        case 'b':
            // The answer goes out before streaming is set, so the client sees it ahead of its
            // first frame.
            if (!_sent(c, c.connection.sendBeginStreamingPacket(), 3, "the streaming answer"))
                return;
            // Only the first streaming client starts the clock; later ones join at the current
            // position. Setting _origin_frame to _n_sent makes the next frame due at once,
            // whatever time passed during the pause.
            if (!_playing) {
                _playing = true;
                _origin = Clock::now();
                _origin_frame = _n_sent;
            }
            c.streaming = true;
            _log(false, "client %d: streaming from frame %lld", c.id, _n_sent);
            return;
        case 'e':
            if (!_sent(c, c.connection.sendEndPacket(), 3, "the end answer")) return;
            c.streaming = false;
            _log(false, "client %d: streaming ended", c.id);
            return;
        case 'm': {
            VORXClass::Mark mark;
            if (!VORXConnection::getMarkData(body, &cursor, &mark)) {
                _log(true, "client %d: malformed mark packet ignored", c.id);
                return;
            }
            _log(false, "client %d: %s mark %d \"%s\", sent to every client", c.id,
                 mark.type == VORXClass::StartMarkType ? "start" : "end", mark.number,
                 printable(mark.name, 200).c_str());
            // The sender gets its mark back too, and clients that do not stream get it as well.
            // One of these sends may drop c itself, so nothing after the loop uses its connection.
            for (auto& other : _clients) {
                if (!other->dead)
                    _sent(
                        *other,
                        other->connection.sendMarkPacket(mark.type, mark.number, mark.name.c_str()),
                        mark.name.size() + 9, "a mark");
            }
            return;
        }
        case 'j': {
            std::string first, second;
            if (VORXConnection::getJointAttachData(body, &cursor, &first, &second))
                _log(false, "client %d: joint attached: \"%s\" to \"%s\"", c.id,
                     printable(first, 200).c_str(), printable(second, 200).c_str());
            else
                _log(true, "client %d: malformed joint attach packet ignored", c.id);
            return;
        }
        default:
            if (type >= ' ' && type < 127)
                _log(false, "client %d: packet '%c' (%d bytes) ignored", c.id, type, body.size());
            else
                _log(false, "client %d: packet of type 0x%02x (%d bytes) ignored", c.id,
                     unsigned(type) & 0xff, body.size());
            return;
    }
}

bool Simulator::_anyStreaming() const
{
    for (const auto& c : _clients) {
        if (c->streaming && !c->dead) return true;
    }
    return false;
}

VORXClass::Timecode Simulator::_timecode(long long frame) const
{
    // A little more than the product, so that whole seconds and frames
    // computed from rates like 1/40 do not fall just short of the boundary.
    const double t = double(frame) * _period.count() + 1e-9;
    const long long whole = (long long)std::floor(t);
    // Timecode frames are thirtieths of a second, whatever the clip's rate. At 40 frames per
    // second, frame 99 is at 2.475 s: whole is 2 and 0.475 * 30 = 14.25 gives 14, so 00:00:02:14.
    // The clamp keeps rounding from producing -1 or 30. Hours wrap to 0 after 99.
    const int frames = std::min(29, std::max(0, int((t - double(whole)) * 30.0)));
    return VORXClass::Timecode(int(whole / 3600 % 100), int(whole / 60 % 60), int(whole % 60),
                               frames);
}

void Simulator::_sendDueFrames(Clock::time_point now)
{
    if (!_playing) return;
    if (!_anyStreaming()) {
        _playing = false;
        return;
    }
    // How late the next frame is. With a period of 0.025 s and 20 frames sent since _origin, it
    // was due at 0.5 s; at 1.2 s the lag is 0.7 s, so the schedule restarts at now and one frame
    // goes out instead of a burst of 29.
    const double lag = std::chrono::duration<double>(now - _origin).count() -
                       double(_n_sent - _origin_frame) * _period.count();
    if (lag > kMaxLagSeconds) {
        _log(true, "fell %.2f s behind the frame rate; going on from now", lag);
        _origin = now;
        _origin_frame = _n_sent;
    }
    // A bounded burst, so that requests and signals are seen in between.
    for (int n = 0; n < kMaxFramesPerWake && std::chrono::duration<double>(now - _origin).count() >=
                                                 double(_n_sent - _origin_frame) * _period.count();
         ++n) {
        _sendFrame();
        // Sending may have dropped the last streaming client; going on would advance the clip with
        // nobody receiving it.
        if (!_anyStreaming()) break;
    }
}

void Simulator::_sendFrame()
{
    const int n_channels = _clip.channelCount();
    // The clip loops: with 100 frames, stream frame 250 is row 50.
    const float* values = _clip.frame(int(_n_sent % _clip.n_frames));
    _values.assign(values, values + n_channels);
    // Frame numbers are not negative on the wire: after 2^31 frames they
    // start from 0 again.
    const int number = int(_n_sent % 2147483648LL);
    // Takes the full count, not the wrapped number, so the timecode runs on when the frame number
    // returns to 0.
    const VORXClass::Timecode timecode = _timecode(_n_sent);
    const std::size_t bytes = std::size_t(n_channels) * 4 + 12;
    for (auto& c : _clients) {
        if (c->streaming && !c->dead)
            _sent(*c, c->connection.sendFramePacket(number, _values, timecode), bytes, "a frame");
    }
    // Once per frame, not per client, which keeps all streaming clients on the same frame and the
    // schedule in step.
    ++_n_sent;
}

void Simulator::_sendEvent()
{
    // Picks one of six kinds of event in turn, while n numbers the events without wrapping: the
    // first round has k 0 to 5 with n 1 to 6, and the next start mark is number 7.
    const int k = _event_index++ % 6;
    const int n = ++_n_events;
    // A joint with channels, not an End Site.
    std::string joint = "joint";
    // The search starts at a different joint for each event and wraps around. With 5 joints and n
    // = 3 it tries 3, 4, 0, 1, 2 and takes the first with channels. If none has any, or there are
    // no joints, the name "joint" stays.
    for (std::size_t i = 0; i < _skeleton.joints.size(); ++i) {
        const auto& j = _skeleton.joints[(std::size_t(n) + i) % _skeleton.joints.size()];
        if (!j.transforms.empty()) {
            joint = j.name;
            break;
        }
    }
    const std::string mark_name = "sim mark " + std::to_string(n);
    const std::string value = (n % 2) ? "red" : "green";
    switch (k) {
        case 0:
        case 1:
            _log(false, "sending %s mark %d \"%s\"", k == 0 ? "start" : "end", n,
                 mark_name.c_str());
            break;
        case 2:
            _log(false, "asking to attach \"prop\" to joint \"%s\"", printable(joint, 200).c_str());
            break;
        case 3:
            _log(false, "setting property \"color\" of joint \"%s\" to \"%s\"",
                 printable(joint, 200).c_str(), value.c_str());
            break;
        case 4:
            _log(false, "going off-line");
            break;
        default:
            _log(false, "going on-line");
            break;
    }
    // Changed before the sends and even with no client connected, because _welcome() reports this
    // state to clients that connect later.
    if (k == 4) _on_line = false;
    if (k == 5) _on_line = true;
    for (auto& c : _clients) {
        if (c->dead) continue;
        VORXConnection& con = c->connection;
        switch (k) {
            case 0:
            case 1:
                _sent(*c,
                      con.sendMarkPacket(k == 0 ? VORXClass::StartMarkType : VORXClass::EndMarkType,
                                         n, mark_name.c_str()),
                      mark_name.size() + 9, "a mark");
                break;
            case 2:
                _sent(*c, con.sendJointAttachPacket(joint, "prop"), joint.size() + 9,
                      "a joint attach request");
                break;
            case 3:
                _sent(*c, con.sendJointPropertyPacket(joint, "color", value),
                      joint.size() + value.size() + 12, "a joint property");
                break;
            case 4:
                _sent(*c, con.sendOffLinePacket(), 3, "the off-line state");
                break;
            default:
                _sent(*c, con.sendOnLinePacket(), 3, "the on-line state");
                break;
        }
    }
}

}  // namespace vorxtools
