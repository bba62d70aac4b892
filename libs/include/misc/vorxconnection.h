// The wire protocol: its data types (VORXClass) and one end of a connection
// (VORXConnection) with the header check, the 16-bit size framing, buffered
// sending and every packet body in both directions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Nk/binarybuffer.h"
#include "Nk/nonblockingwriter.h"
#include "Nk/socket.h"

// Holder of the types that travel over the protocol. Axes and transform types
// count from 1; 0 means "not set" and has no character on the wire.
class VORXClass
{
public:
    enum Axis
    {
        XAxis = 1,
        YAxis = 2,
        ZAxis = 3
    };

    // Exactly three floats (x, y, z), created as zeros.
    class Vector3 : public std::vector<float>
    {
    public:
        Vector3() : std::vector<float>(3, 0.0f) {}
        Vector3(float x, float y, float z) : std::vector<float>{x, y, z} {}
    };

    // One animated degree of freedom of a joint.
    struct Transform
    {
        enum Type
        {
            UndefinedType = 0,
            TranslationType = 1,
            RotationType = 2
        };

        Transform() : type(UndefinedType), axis(Axis(0)), channel_number(0) {}
        Transform(Type type_, Axis axis_, std::int16_t channel_number_)
            : type(type_), axis(axis_), channel_number(channel_number_)
        {
        }

        Type type;
        Axis axis;
        // Index into each frame's values. It travels as an unsigned 16-bit
        // number: received values 32768..65535 are held as negative numbers,
        // and a negative number cannot be sent.
        std::int16_t channel_number;
    };

    struct JointData
    {
        std::string name;
        std::array<Axis, 3> rotation_order{{Axis(0), Axis(0), Axis(0)}};
        std::vector<Transform> transforms;
        Vector3 base_translation;
        Vector3 base_rotation;
        std::string parent_name;
    };

    // The skeleton.
    struct AnimationData
    {
        void clear()
        {
            joints.clear();
            n_channels = 0;
        }

        std::vector<JointData> joints;
        int n_channels = 0;
    };

    // Four bytes; the null timecode (a frame without one) has all four 255.
    class Timecode
    {
    public:
        Timecode() { setNull(); }
        Timecode(int h, int m, int s, int f) { set(h, m, s, f); }

        // 0..99 hours, 0..59 minutes and seconds, 0..29 frames.
        static bool isValid(int h, int m, int s, int f)
        {
            return h >= 0 && h <= 99 && m >= 0 && m <= 59 && s >= 0 && s <= 59 && f >= 0 && f <= 29;
        }
        // Requires isValid(h, m, s, f).
        void set(int h, int m, int s, int f);
        void setNull() { _hours = _minutes = _seconds = _frames = 255; }
        // Only the hours byte decides.
        bool isNull() const { return _hours == 255; }

        int hours() const { return _hours; }
        int minutes() const { return _minutes; }
        int seconds() const { return _seconds; }
        int frames() const { return _frames; }

    private:
        unsigned char _hours;
        unsigned char _minutes;
        unsigned char _seconds;
        unsigned char _frames;
    };

    enum MarkType
    {
        StartMarkType = 1,
        EndMarkType = 2
    };

    struct Mark
    {
        MarkType type = MarkType(0);
        int number = 0;
        std::string name;
    };

    struct JointPropertyValue
    {
        std::string joint_name;
        std::string property_name;
        std::string value;
    };

    // 'x', 'y' or 'z'; requires one of the three axes.
    static char axisChar(Axis axis);
    // Requires 'x', 'y' or 'z'. Received characters are checked with
    // isAxisChar first, so that no received byte reaches the assertion.
    static Axis charAxis(char c);
    static bool isAxisChar(char c) { return c == 'x' || c == 'y' || c == 'z'; }
};

// One end of a protocol connection. The connecting side (the client) opens it
// and receives the header; the accepting side (a server, the test server)
// accepts it and sends the header. Both then exchange packets: a 16-bit
// big-endian body size followed by the body, whose first byte is the type.
//
// Outgoing bytes go through a non-blocking writer that queues what the socket
// does not take at once; every readiness test and every read drains that
// queue first.
//
// A wait for input sleeps in recv itself, with the socket in blocking mode
// from then until the next byte is to be sent or receive() must wait (the
// socket's read would fail on a signal); reads that must not wait pass
// MSG_DONTWAIT, so the socket never makes the caller wait where it must not.
//
// A connection that was opened reads ahead: one recv takes what the socket
// holds, up to 64 KiB, and the following calls take their header or packets
// from it before they ask the socket again. An accepted connection reads only
// the bytes of the header or packet it takes, so that an accepting side that
// polls the descriptors of several connections sees every byte not yet taken.
//
// A fed connection (openFed) has no socket: its owner hands it the bytes
// received (feed), takes the bytes to send (fedOutput, consumeFedOutput) and
// reports the end of the stream (endFed). It never waits: a header or packet
// not yet whole is left in the input until its rest is fed, and counts as
// the stream cut short once the end is reported. It touches neither the
// error state nor anything else shared, so fed connections of different
// threads never meet.
class VORXConnection : public VORXClass
{
public:
    enum ResultCode
    {
        NoHeaderResultCode = 0,
        HeaderReceivedResultCode = 1,
        InvalidHeaderResultCode = 2,
        HeaderReadErrorResultCode = 3,
        InvalidPacketResultCode = 4,
        PacketReceivedResultCode = 5,
        NoPacketResultCode = 6,
        PacketReadErrorResultCode = 7
    };

    static constexpr int port = 4161;
    static constexpr std::size_t max_packet_size = 65535;

    // Told the message of a failed send.
    class Listener
    {
    public:
        virtual ~Listener();
        virtual void connectionError(const std::string& message) = 0;
    };

    // The writer whose sink is the connection's socket.
    class Writer : public NkNonBlockingWriter
    {
    public:
        explicit Writer(NkSocket* socket_ptr) : _socket_ptr(socket_ptr) {}
        ~Writer() override;
        int writeWithoutBlocking(const void* data, std::size_t n) override;

    private:
        NkSocket* _socket_ptr;
    };

    typedef std::vector<JointData>::const_iterator JointIterator;

    VORXConnection();
    // Drops what is still queued and closes an open socket.
    ~VORXConnection();
    VORXConnection(const VORXConnection&) = delete;
    VORXConnection& operator=(const VORXConnection&) = delete;

    bool isOpen() const { return _socket.isValid() || _fed_open; }
    // The socket's descriptor (-1 while closed), for an accepting side that
    // waits on several connections at once. Reading or writing it directly
    // bypasses the writer's queue; on an opened connection, bytes already
    // read ahead do not show on it (isReadable() counts them).
    NkSocketHandle descriptor() const { return _socket.descriptor(); }
    // Connects (blocking) to host on port 4161 and makes the socket
    // non-blocking with TCP no-delay. Returns false with the failure left
    // recorded in the error state (NkErrorMessage() gives its text).
    bool open(const char* host);
    // Closes an open connection and drops the bytes still queued for it and
    // those received and not yet taken, so that none of them reaches a later
    // connection; does nothing when closed. A fed connection keeps its output
    // for its owner to send before closing its socket.
    void close();

    // Opens a fed connection. Requires a closed connection; drops the output
    // an earlier fed connection left.
    void openFed();
    // Appends n received bytes to the input (copied). Requires an open fed
    // connection whose end is not reported.
    void feed(const unsigned char* data, std::size_t n);
    // The stream has ended: closed by the peer, or failed.
    void endFed(bool failed);
    bool isFed() const { return _fed; }
    bool fedEnded() const { return _fed_end != Arrival::Bytes; }
    // The bytes to send: *n of them from the result (null when none).
    const unsigned char* fedOutput(std::size_t* n) const;
    // n of the bytes fedOutput gave have been sent.
    void consumeFedOutput(std::size_t n);

    // Requires an open connection. NoHeaderResultCode when block is false and
    // nothing is readable; otherwise waits for four bytes and returns
    // HeaderReceivedResultCode, InvalidHeaderResultCode (short or different)
    // or HeaderReadErrorResultCode (error state cleared).
    ResultCode checkForHeader(bool block);
    // Requires an open connection and an empty buffer, which is allocated at
    // the body's size. NoPacketResultCode when block is false and nothing is
    // readable; once a packet has begun to arrive, waits for all of it.
    // PacketReceivedResultCode with the body in *buffer,
    // InvalidPacketResultCode for a size of 0 (only the two size bytes are
    // consumed), PacketReadErrorResultCode when the size or the body was cut
    // short (error state cleared). The connection stays open in every case.
    ResultCode checkForPacket(NkBinaryBuffer* buffer, bool block);

    // The accepting side. Requires a closed connection; accepts the next
    // pending connection of listening. False when the accept recorded an
    // error (left in the error state).
    bool acceptFrom(const NkSocket& listening);
    // Requires an open connection. Hands the four header bytes to the writer;
    // false when that failed.
    bool sendHeader();

    // The senders. Each returns true when the packet was sent or queued.
    // False means one of two things; lastSendError() gives the reason either
    // way, isOpen() tells which:
    // - the send failed (an error was pending, or the socket refused the
    //   bytes): "packet send error" went to the standard error stream, the
    //   listener (if any) was told, the error state was cleared and the
    //   connection closed;
    // - the packet could not be encoded (a body above 65535 bytes, or for
    //   sendAnimationData a joint or field out of range): nothing was sent
    //   and the connection stays open.
    bool sendBeginStreamingPacket() { return _sendCommandPacket('b'); }
    bool sendBeginRetrievingPacket() { return _sendCommandPacket('r'); }
    bool sendEndPacket() { return _sendCommandPacket('e'); }
    bool sendOnLinePacket() { return _sendCommandPacket('1'); }
    bool sendOffLinePacket() { return _sendCommandPacket('0'); }
    bool sendRCommandPacket() { return _sendCommandPacket('R'); }
    // Requires a start or end mark type.
    bool sendMarkPacket(MarkType type, int number, const char* name);
    bool sendJointAttachPacket(const std::string& first, const std::string& second);
    bool sendJointPropertyPacket(const std::string& joint_name, const std::string& property_name,
                                 const std::string& value);
    bool sendSavePacket(const std::string& name);
    bool sendFrameAckPacket(int frame);
    // Requires frame >= 0.
    bool sendFramePacket(int frame, const std::vector<float>& values, const Timecode& timecode);
    // One 'a' packet and as many 'A' packets as the joints need, each body at
    // most 65535 bytes. Checks the whole skeleton first: when a joint record
    // cannot fit in any packet, a joint has more than 6 transforms (which no
    // receiver accepts), or a count, channel number, axis or transform type
    // cannot be encoded, returns false having sent nothing.
    bool sendAnimationData(const AnimationData& data);

    // The text of the most recent failed or refused send; empty while none
    // has failed. It outlives the error state, which a failed send clears.
    const std::string& lastSendError() const { return _last_send_error; }

    // Always null unless set here; told the message of every failed send.
    void setListener(Listener* listener) { _listener = listener; }

    // Building. Each allocates the empty buffer it is given at the exact body
    // size and asserts that it filled it.
    //
    // The 'a' packet: as many whole joints from the first as fit, with the
    // skeleton's total joint count last. *n_joints_put becomes the number of
    // joints written. Requires n_channels and the joint count in 0..65535.
    static void putAnimationData(NkBinaryBuffer& buffer, const AnimationData& data,
                                 std::size_t* n_joints_put);
    // An 'A' packet of as many whole joints as fit from index *n_joints_put;
    // adds their number to *n_joints_put.
    static void putAdditionalJoints(NkBinaryBuffer& buffer, const AnimationData& data,
                                    std::size_t* n_joints_put);
    static void putFrameData(NkBinaryBuffer& buffer, int frame, const std::vector<float>& values,
                             const Timecode& timecode);

    // L, the bytes of a joint record after its 16-bit length field.
    static std::size_t _jointDataSize(const JointData& joint);
    // The bytes of the records of a range of joints, length fields included.
    static std::size_t _jointDataSize(JointIterator begin, JointIterator end);
    // 7 + the records of the range; requires a valid packet size.
    static std::size_t _animationDataSize(JointIterator begin, JointIterator end);
    // How many whole joints from begin fit after initial_packet_size bytes
    // within one body (greedy, in order); 0 when even the first does not.
    static std::size_t _nJointsThatCanFitInPacket(std::size_t initial_packet_size,
                                                  JointIterator begin, JointIterator end);

    // Parsing. Each takes the body with the cursor just after the type byte,
    // returns false at the first field missing or malformed (writing the
    // messages noted below to the standard error stream, never touching the
    // error state), and ignores bytes after the last field it reads. Output
    // pointers must not be null.
    //
    // 'a': always starts from an empty joint list. *total_joints is the
    // packet's total field, or its joint count when the field is absent.
    // Messages: "Couldn't get channel count", "Couldn't get joint count",
    // "Couldn't get joint data.", "Invalid total joints.".
    static bool getAnimationData(NkBinaryBuffer& buffer, const unsigned char** iter,
                                 AnimationData* data, std::size_t* total_joints);
    // 'A': appends its joints to data->joints.
    static bool getAdditionalJoints(NkBinaryBuffer& buffer, const unsigned char** iter,
                                    AnimationData* data);
    // 'f': reads exactly n_channels values. A frame that ends after its values
    // has a null timecode, as has one whose four timecode bytes are out of
    // range; a timecode length of 1..3 or above 127 fails.
    static bool getFrame(NkBinaryBuffer& buffer, const unsigned char** iter, int* frame,
                         std::vector<float>* values, int n_channels, Timecode* timecode);
    // 'm': *mark untouched on failure, including a type other than 's', 'e'.
    static bool getMarkData(NkBinaryBuffer& buffer, const unsigned char** iter, Mark* mark);
    // 'j': the first string is stored even when the second is missing.
    static bool getJointAttachData(NkBinaryBuffer& buffer, const unsigned char** iter,
                                   std::string* first, std::string* second);
    // 'p': each string is stored as soon as it is read.
    static bool getJointPropertyValueData(const NkBinaryBuffer& buffer, const unsigned char** iter,
                                          JointPropertyValue* value);
    // One joint record, read from a sub-buffer bounded by its length field, so
    // the cursor passes the whole record even when its contents are bad.
    // Requires a joint without transforms. An axis character other than x, y,
    // z, a transform character other than t, r, or more than 6 transforms
    // fails.
    static bool _getJointData(NkBinaryBuffer& buffer, const unsigned char** iter, JointData* joint);

    // A body size that can be sent: at most 65535 bytes.
    static bool isValidPacketSize(std::size_t size) { return size <= max_packet_size; }

    // The wrappers through which every write goes, and reads for a caller
    // that cuts the stream itself. Each readiness test and read flushes the
    // writer first.
    void flush();
    // The writer's write: size, or -1 when the socket failed.
    int write(const void* data, std::size_t size);
    // True when bytes received and not yet taken wait, or the socket is
    // readable.
    bool isReadable();
    // Reads exactly size bytes, those received and not yet taken first,
    // waiting as long as it takes: the count read, fewer when the peer
    // closed, -1 with an error recorded.
    int receive(unsigned char* data, unsigned int size);
    // True when nothing is left queued.
    bool allSent() const { return _writer.nBufferedBytes() == 0; }

private:
    // How a read ended.
    enum class Arrival
    {
        Bytes,        // at least one byte came
        Nothing,      // without waiting: nothing was there
        EndOfStream,  // the peer closed
        Failed        // a socket error
    };

    // Received bytes not yet taken.
    std::size_t _nInputBytes() const { return _input_end - _input_begin; }
    // Adds to the input what one recv brings: as much as fits when reading
    // ahead, otherwise no more than want bytes in all. Requires fewer than
    // want bytes waiting. With wait set, waits without a time limit until at
    // least one byte (or the end of the stream) is there.
    Arrival _fillInput(std::size_t want, bool wait);
    // One recv of at most n bytes into data, adding the count to *got;
    // waits as _fillInput does.
    Arrival _receiveSome(unsigned char* data, std::size_t n, bool wait, std::size_t* got);
    // Waits until the input holds n bytes (n at most 4).
    Arrival _awaitInput(std::size_t n);
    // Puts the socket back in non-blocking mode where a wait left it; false,
    // with the failure recorded, when it stays blocking.
    bool _endBlockingWait();
    ResultCode _checkForFedHeader();
    ResultCode _checkForFedPacket(NkBinaryBuffer* buffer);
    bool _sendPacket(const NkBinaryBuffer& buf);
    bool _sendCommandPacket(char type);
    void _sendFailed();
    // A packet that cannot be encoded: keeps the reason, sends nothing.
    bool _refuse(const char* reason);
    bool _canSendAnimationData(const AnimationData& data) const;
    bool _initSocket();
    static bool _isValidHeader(const unsigned char* bytes);

    Listener* _listener;
    NkSocket _socket;
    Writer _writer;
    std::string _last_send_error;
    // Received bytes, [_input_begin, _input_end) not yet taken.
    std::vector<unsigned char> _input;
    std::size_t _input_begin;
    std::size_t _input_end;
    // Set by open, cleared by acceptFrom; see the class comment.
    bool _read_ahead;
    // A wait for input has left the socket in blocking mode (the socket keeps
    // its mode from before, for _endBlockingWait).
    bool _blocking_wait;
    // Set by openFed, cleared by open and acceptFrom.
    bool _fed;
    bool _fed_open;
    // Bytes while the stream goes on; then how it ended.
    Arrival _fed_end;
    // A fed connection's bytes to send, [_output_begin, end) not yet taken.
    std::vector<unsigned char> _output;
    std::size_t _output_begin;
};

// Writes one joint record at *iter (its length field, then the record) and
// advances *iter past it. Requires a record that fits the buffer, a length
// of at most 65535, axes and transform types that have characters, and
// channel numbers that are not negative.
void _putJointData(NkBinaryBuffer& buffer, unsigned char** iter, const VORXClass::JointData& joint);
