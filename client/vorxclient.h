// VORXClient: the client side of the streaming protocol. It owns one
// connection, waits for the server's header, and turns each received packet
// into a change of its state and a call of one of its hooks. Nothing happens
// on its own: the owner drives it with checkForEvent, and every hook runs on
// the caller's thread inside the call that caused it.
//
// The connection is either its own socket (connect) or fed by an owner who
// has the socket (openFed): the same header check, packets, states and hooks
// either way, and a fed client never waits.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "misc/vorxconnection.h"

class NkBinaryBuffer;

class VORXClient : public VORXClass
{
public:
    VORXClient() = default;
    // Closes an open connection without raising any hook.
    virtual ~VORXClient();
    VORXClient(const VORXClient&) = delete;
    VORXClient& operator=(const VORXClient&) = delete;

    // Opens the connection to host on port 4161. Returns true when it is open
    // (the header is still to come: _connectionEstablished waits for it);
    // false after raising _errorOccurred with the socket layer's message.
    // Requires !isActive().
    bool connect(const char* host);
    // Closes an open connection, clears every flag and raises
    // _connectionClosed; does nothing when the connection is not open.
    void disconnect();

    // Opens a fed connection: the header is still to come, from the bytes
    // fed. No hook. Requires !isActive().
    void openFed() { _connection.openFed(); }
    // Hands over n received bytes; checkForEvent handles them. Requires an
    // active fed connection whose end was not reported.
    void feed(const unsigned char* data, std::size_t n) { _connection.feed(data, n); }
    // The fed stream has ended (closed by the peer, or failed): once the
    // bytes fed before are handled, checkForEvent reports it as a socket's
    // end would be. Requires an active fed connection.
    void endFed(bool failed) { _connection.endFed(failed); }
    bool isFed() const { return _connection.isFed(); }
    bool fedEnded() const { return _connection.fedEnded(); }
    // The bytes the requests have queued on a fed connection; they outlive
    // its closing, until the next openFed.
    const unsigned char* fedOutput(std::size_t* n) const { return _connection.fedOutput(n); }
    void consumeFedOutput(std::size_t n) { _connection.consumeFedOutput(n); }

    // The connection is open.
    bool isActive() const { return _connection.isOpen(); }
    // The server's header has arrived on the open connection.
    bool isConnected() const { return _header_received; }
    bool isOnLine() const { return _is_on_line; }
    bool isStreaming() const { return _is_streaming; }
    bool isRetrieving() const { return _is_retrieving; }

    // Requests. None changes a flag: flags follow only what the server
    // sends. A send that failed on the socket raises _errorOccurred with the
    // failure's message, leaves the client closed with every flag false, and
    // raises _connectionClosed. A packet too big to encode is not sent:
    // _errorOccurred with the reason, and the connection stays open.
    void beginStreaming();                                       // requires isOnLine()
    void endStreaming();                                         // requires on-line or streaming
    void beginRetrieving();                                      // requires !isStreaming()
    void endRetrieving();                                        // requires isRetrieving()
    void sendMark(MarkType type, int number, const char* name);  // requires isOnLine()
    // These have no state precondition: on a closed connection they send
    // nothing (and acknowledgeFrame returns false).
    void setOnLine();
    void setOffLine();
    void sendRCommand();
    void save(const char* name);
    void jointAttached(const std::string& first, const std::string& second);
    // Returns whether the 'F' packet was sent or queued.
    bool acknowledgeFrame(int frame);

    // Handles at most one header or one packet. Returns false when nothing
    // had arrived (block false) or when the header phase failed; true when a
    // header or a packet was handled, whatever the packet held. Waits for a
    // header or packet when block is true, and once one has begun to arrive
    // whatever block is; a fed connection never waits, and returns false
    // while no whole header or packet (or the end) is there. Requires
    // isActive().
    bool checkForEvent(bool block);

protected:
    // The hooks. References passed to them live only for the call.
    virtual void _connectionEstablished() = 0;
    virtual void _connectionClosed() = 0;
    virtual void _errorOccurred(const char* message) = 0;
    virtual void _skeletonChanged(const AnimationData& data) = 0;
    virtual void _onLineChanged() = 0;
    virtual void _streamingChanged() = 0;
    virtual void _retrievingChanged() = 0;
    virtual void _attachJoint(const std::string& first, const std::string& second) = 0;
    virtual void _setJointPropertyValue(const JointPropertyValue& value) = 0;
    virtual void _frameReceived(int frame, const std::vector<float>& values,
                                const Timecode& timecode) = 0;
    virtual void _markReceived(const Mark& mark) = 0;

private:
    void _checkForHeader(bool block);
    void _handlePacket(NkBinaryBuffer& buffer);
    void _checkForCompleteSkeleton();
    void _clearAssembly();
    // Reports a send the connection failed or refused.
    void _sendFailed();
    // Returns sent; runs _sendFailed when it is false.
    bool _checkSent(bool sent);
    void _clearFlags();

    bool _header_received = false;
    VORXConnection _connection;
    bool _is_on_line = false;
    bool _is_streaming = false;
    bool _is_retrieving = false;
    int _n_channels = 0;
    AnimationData _animation_data;
    std::size_t _n_total_joints = 0;
    // Storage for the values of received frames, kept between frames.
    std::vector<float> _frame_values;
};
