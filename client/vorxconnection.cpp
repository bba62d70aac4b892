/*
 * Frames a byte stream into packets and builds and parses their bodies. A connection starts with
 * open, acceptFrom or openFed; the four header bytes must be taken with checkForHeader before the
 * first checkForPacket, which would otherwise read 'v' and 'o' as a body size of 30319. Received
 * bytes wait in _input between _input_begin and _input_end until a check consumes them. The
 * senders measure a body, refuse one that is too big, build it in a buffer and pass it to
 * _sendPacket, which prefixes the size and hands it to the writer or, on a fed connection, to
 * _output. The get functions are the counterparts of the put functions and senders, so a change to
 * a layout has to be made on both sides.
 */
#include "misc/vorxconnection.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "Nk/diagnostic.h"
#include "Nk/except.h"
#include "Nk/float32s.h"
#include "Nk/socket_c.h"

namespace {

// Not a string: there is no terminating zero, so sizeof gives 4, the exact number of bytes sent
// and compared.
const unsigned char header_bytes[4] = {'v', 'o', 'r', 'x'};

// The input of a connection that reads ahead: enough for dozens of frames per
// recv, and a read that straddles its end costs one more recv.
const std::size_t read_ahead_size = std::size_t(64) << 10;
// An accepting side reads no more than a header or a size prefix at a time.
const std::size_t exact_read_size = 4;

// Sizes of the fixed parts of the packets that carry joint records.
const std::size_t animation_header_size = 7;   // 'a', channel count, n, total
const std::size_t additional_header_size = 3;  // 'A', n

// Protocol limits a received joint record is held to.
const int max_transforms = 6;

// A 16-bit field read as two's complement, without relying on the
// implementation-defined narrowing of values above 32767.
std::int16_t signed16(int value)
{
    // 32767 stays as it is, 32768 becomes -32768 and 65535 becomes -1.
    return static_cast<std::int16_t>(value > 32767 ? value - 65536 : value);
}

int signed8(unsigned char value)
{
    // 127 stays as it is and 200 becomes -56.
    return value > 127 ? value - 256 : value;
}

}  // namespace

// ---------------------------------------------------------------- VORXClass

void VORXClass::Timecode::set(int h, int m, int s, int f)
{
    // Callers test isValid first, as getFrame does for received values. With asserts compiled out
    // nothing here stops a value outside a byte, and the casts below would wrap it: 256 would be
    // stored as 0.
    assert(isValid(h, m, s, f));
    _hours = static_cast<unsigned char>(h);
    _minutes = static_cast<unsigned char>(m);
    _seconds = static_cast<unsigned char>(s);
    _frames = static_cast<unsigned char>(f);
}

// The inverse of charAxis, giving the characters that travel in joint records.
// _canSendAnimationData tests the axes of a skeleton beforehand, so the assert is not reached
// while sending one.
char VORXClass::axisChar(Axis axis)
{
    switch (axis) {
        case XAxis:
            return 'x';
        case YAxis:
            return 'y';
        case ZAxis:
            return 'z';
    }
    assert(!"axis has no character");
    return '\0';
}

// The character must have passed isAxisChar, as _getJointData ensures for received data. With
// asserts compiled out, another character yields Axis(0) without any sign of an error.
VORXClass::Axis VORXClass::charAxis(char c)
{
    switch (c) {
        case 'x':
            return XAxis;
        case 'y':
            return YAxis;
        case 'z':
            return ZAxis;
        default:
            break;
    }
    assert(!"character is not an axis");
    return Axis(0);
}

// ----------------------------------------------------- listener and writer

VORXConnection::Listener::~Listener() = default;

VORXConnection::Writer::~Writer() = default;

int VORXConnection::Writer::writeWithoutBlocking(const void* data, std::size_t n)
{
    return _socket_ptr->sendWithoutBlocking(static_cast<const BYTE*>(data),
                                            static_cast<unsigned>(n));
}

// ------------------------------------------------------------- connection

VORXConnection::VORXConnection()
    : _listener(nullptr),
      _socket(),
      _writer(&_socket),
      _input_begin(0),
      _input_end(0),
      _read_ahead(false),
      _blocking_wait(false),
      _fed(false),
      _fed_open(false),
      _fed_end(Arrival::Bytes),
      _output_begin(0)
{
}

// The writer (and what it still queues) goes first, then the socket, which
// closes itself.
VORXConnection::~VORXConnection() = default;

// What an earlier connection left in the queue, the input and the flags is reset before the socket
// is created. On failure the error stays recorded for the caller to report. The socket is made
// non-blocking only after connect has returned, in _initSocket. Success says nothing about the
// peer's header, which is still to be read.
bool VORXConnection::open(const char* host)
{
    _writer.discardBufferedData();
    _input_begin = _input_end = 0;
    _read_ahead = true;
    _fed = false;
    _blocking_wait = false;
    // The size is fixed here because _fillInput reads into the buffer as it is and does not grow
    // it. This also undoes any growth from an earlier fed connection.
    _input.resize(read_ahead_size);
    _socket.create();
    if (NkErrorOccurred()) {
        // Connecting without a descriptor would only bury the creation
        // message under a less telling one.
        return false;
    }
    _socket.connect(host, port);
    if (NkErrorOccurred()) {
        _socket.close();
        return false;
    }
    return _initSocket();
}

// May be called on a closed connection. For a fed one it only drops the input and marks it closed:
// _output is left alone, so the owner can still send the requests queued before the close.
void VORXConnection::close()
{
    if (_socket.isValid()) {
        _socket.close();
    }
    _fed_open = false;
    // The blocking mode belonged to the descriptor just closed. A flag left true would make the
    // next send try to end a wait on a socket that never began one.
    _blocking_wait = false;
    // Half a packet left in the queue would break the framing of a later
    // connection opened with this object; so would the rest of one received.
    _writer.discardBufferedData();
    _input_begin = _input_end = 0;
    assert(!_socket.isValid());
}

// The input gets no size here, since feed grows it when needed. Arrival::Bytes in _fed_end stands
// for a stream that has not ended. Output left from the previous fed connection is dropped at this
// point.
void VORXConnection::openFed()
{
    assert(!isOpen());
    _writer.discardBufferedData();
    _input_begin = _input_end = 0;
    _read_ahead = true;
    _blocking_wait = false;
    _fed = true;
    _fed_open = true;
    _fed_end = Arrival::Bytes;
    _output.clear();
    _output_begin = 0;
}

// Appends behind the waiting bytes, moving or growing the buffer only when the tail is too short.
// With a buffer of 65536 bytes, begin at 65000 and end at 65500, feeding 100 finds 36 bytes of
// room: the 500 waiting bytes move to the front and the new ones follow at offset 500, without an
// allocation.
void VORXConnection::feed(const unsigned char* data, std::size_t n)
{
    assert(_fed_open && !fedEnded());
    // With nothing waiting, both indices go back to zero and the whole buffer is room again, with
    // no bytes to move.
    if (_input_begin == _input_end) {
        _input_begin = _input_end = 0;
    }
    if (_input.size() - _input_end < n) {
        // What waits is at most part of one packet once the owner takes the
        // events as it feeds: moving it to the front is cheap.
        const std::size_t waiting = _nInputBytes();
        if (waiting > 0) {
            std::memmove(_input.data(), _input.data() + _input_begin, waiting);
        }
        _input_begin = 0;
        _input_end = waiting;
        // Moving was not enough. The buffer at least doubles, so repeated small feeds do not
        // reallocate each time, and a single large feed gets exactly what it needs if that is
        // more: 100000 bytes into an empty buffer make it 100000 long.
        if (_input.size() - waiting < n) {
            _input.resize(std::max(std::max(_input.size() * 2, read_ahead_size), waiting + n));
        }
    }
    if (n > 0) {
        std::memcpy(_input.data() + _input_end, data, n);
        _input_end += n;
    }
}

// Bytes fed earlier stay in the input and are still handed out. The checks look at _fed_end only
// when no whole header or packet is left, which keeps the end behind the data that came before it.
void VORXConnection::endFed(bool failed)
{
    assert(_fed_open);
    _fed_end = failed ? Arrival::Failed : Arrival::EndOfStream;
}

// The pointer goes into the _output vector, so it holds only until the next write,
// consumeFedOutput or openFed. When nothing is queued the result is null and *n is 0.
const unsigned char* VORXConnection::fedOutput(std::size_t* n) const
{
    *n = _output.size() - _output_begin;
    return *n > 0 ? _output.data() + _output_begin : nullptr;
}

// Called with the number of bytes the owner has really sent, which may be fewer than fedOutput
// offered. Of 10 queued bytes, consuming 4 moves the start to offset 4 and keeps 6; consuming
// those empties the vector. Advancing an index avoids shifting the rest after a partial send. A
// larger n is cut to what is queued.
void VORXConnection::consumeFedOutput(std::size_t n)
{
    _output_begin += std::min(n, _output.size() - _output_begin);
    if (_output_begin == _output.size()) {
        _output.clear();
        _output_begin = 0;
    }
}

// Distinguishes four outcomes: nothing arrived yet, a read error, an invalid header, and the
// header received. A peer that closes before sending four bytes counts as an invalid header, not
// as a read error.
VORXConnection::ResultCode VORXConnection::checkForHeader(bool block)
{
    assert(isOpen());
    if (_fed) {
        return _checkForFedHeader();
    }
    // Requests the writer still queues are offered to the socket first. The peer may be waiting
    // for them before it sends anything, and this call may be about to sleep.
    flush();
    Arrival arrival = Arrival::Bytes;
    if (_nInputBytes() == 0) {
        arrival = _fillInput(sizeof header_bytes, block);
        if (arrival == Arrival::Nothing) {
            return NoHeaderResultCode;
        }
    }
    // Once the header has begun, the rest of it is waited for.
    if (arrival == Arrival::Bytes) {
        arrival = _awaitInput(sizeof header_bytes);
    }
    // An error already recorded, for example while flushing, counts as a failed read even if the
    // four bytes came in. It is cleared because the result code now carries the failure, and a
    // pending error would make the next _sendPacket fail.
    if (arrival == Arrival::Failed || NkErrorOccurred()) {
        NkClearError();
        return HeaderReadErrorResultCode;
    }
    if (arrival == Arrival::EndOfStream) {
        return InvalidHeaderResultCode;
    }
    const unsigned char* bytes = _input.data() + _input_begin;
    _input_begin += sizeof header_bytes;
    return _isValidHeader(bytes) ? HeaderReceivedResultCode : InvalidHeaderResultCode;
}

// On success the buffer holds the body without its size prefix, beginning with the type character.
// It is allocated only once a nonzero size is known, so after a read error in the middle of a body
// it is partly filled and its contents must not be used.
VORXConnection::ResultCode VORXConnection::checkForPacket(NkBinaryBuffer* buffer, bool block)
{
    assert(isOpen());
    assert(buffer != nullptr);
    if (_fed) {
        return _checkForFedPacket(buffer);
    }
    flush();
    // Only with nothing taken in does a call without blocking ask the socket
    // whether anything is there: the recv that finds out brings the bytes.
    if (_nInputBytes() == 0) {
        // The default case covers both a failed read and the end of the stream. A peer that closes
        // neatly between two packets is therefore reported as a read error as well.
        switch (_fillInput(2, block)) {
            case Arrival::Nothing:
                return NoPacketResultCode;
            case Arrival::Bytes:
                break;
            default:
                NkClearError();
                return PacketReadErrorResultCode;
        }
    }
    // A packet has begun: it is read whole, waiting as long as it takes.
    if (_awaitInput(2) != Arrival::Bytes) {
        NkClearError();
        return PacketReadErrorResultCode;
    }
    // The high byte comes first: the bytes 1 and 44 give 1 * 256 + 44 = 300. Two bytes limit a
    // body to 65535.
    const std::size_t size = std::size_t(_input[_input_begin]) << 8 | _input[_input_begin + 1];
    _input_begin += 2;
    // A body needs at least its type character. The prefix has already been consumed, so the input
    // stands at the next packet's prefix.
    if (size == 0) {
        return InvalidPacketResultCode;
    }
    buffer->alloc(static_cast<int>(size));
    unsigned char* body = buffer->begin();
    std::size_t got = 0;
    // Takes the body in as many pieces as it arrives in. For a size of 300 with 100 bytes in the
    // input, the first turn copies 100 and refills; the second copies 200 and leaves what follows,
    // the start of later packets, in the input. Without reading ahead, the request is capped at
    // the missing bytes, so nothing of the next packet is taken from the socket.
    for (;;) {
        const std::size_t n = std::min(size - got, _nInputBytes());
        std::memcpy(body + got, _input.data() + _input_begin, n);
        _input_begin += n;
        got += n;
        if (got == size) {
            return PacketReceivedResultCode;
        }
        // The input is empty. Reading ahead, it takes what comes next;
        // otherwise the rest of the body goes straight where it belongs.
        const Arrival arrival =
            _read_ahead ? _fillInput(1, true) : _receiveSome(body + got, size - got, true, &got);
        if (arrival != Arrival::Bytes) {
            NkClearError();
            return PacketReadErrorResultCode;
        }
        if (got == size) {
            return PacketReceivedResultCode;
        }
    }
}

// The same outcomes as a read from the socket would give for the same bytes
// and the same end, without the wait.
VORXConnection::ResultCode VORXConnection::_checkForFedHeader()
{
    // Nothing is consumed while the header is incomplete, so the next call starts over with
    // whatever has been fed by then. Three bytes followed by endFed(false) give an invalid header;
    // followed by endFed(true), a read error.
    if (_nInputBytes() < sizeof header_bytes) {
        switch (_fed_end) {
            case Arrival::Bytes:
                return NoHeaderResultCode;
            case Arrival::Failed:
                return HeaderReadErrorResultCode;
            default:
                return InvalidHeaderResultCode;
        }
    }
    const unsigned char* bytes = _input.data() + _input_begin;
    _input_begin += sizeof header_bytes;
    return _isValidHeader(bytes) ? HeaderReceivedResultCode : InvalidHeaderResultCode;
}

VORXConnection::ResultCode VORXConnection::_checkForFedPacket(NkBinaryBuffer* buffer)
{
    const std::size_t waiting = _nInputBytes();
    const unsigned char* bytes = _input.data() + _input_begin;
    const std::size_t size = waiting < 2 ? 0 : std::size_t(bytes[0]) << 8 | bytes[1];
    // The test for two bytes has to come first, because waiting - 2 is unsigned and would wrap for
    // 0 or 1. With 5 bytes waiting and a size of 4, 3 < 4 means the packet is incomplete: nothing
    // is consumed and the call can be repeated. Once the stream has ended, what is missing can no
    // longer come, and even an empty input is a read error.
    if (waiting < 2 || waiting - 2 < size) {
        return fedEnded() ? PacketReadErrorResultCode : NoPacketResultCode;
    }
    // Only the index moves here; the buffer does not, so bytes still points at the prefix for the
    // copy below.
    _input_begin += 2 + size;
    if (size == 0) {
        return InvalidPacketResultCode;
    }
    buffer->alloc(static_cast<int>(size));
    std::memcpy(buffer->begin(), bytes + 2, size);
    return PacketReceivedResultCode;
}

// Takes the next connection from a listening socket. On failure the error stays recorded for the
// caller. The header is not sent here: sendHeader does that, and it has to go out before any
// packet.
bool VORXConnection::acceptFrom(const NkSocket& listening)
{
    assert(!_socket.isValid());
    _writer.discardBufferedData();
    _input_begin = _input_end = 0;
    _read_ahead = false;
    _fed = false;
    _blocking_wait = false;
    _input.resize(exact_read_size);
    listening.accept(_socket);
    if (NkErrorOccurred()) {
        return false;
    }
    return _initSocket();
}

// Uses write and not _sendPacket because the header travels without a size prefix. A failure
// leaves the error recorded and the connection open; reporting and closing are left to the caller.
bool VORXConnection::sendHeader()
{
    assert(_socket.isValid());
    const int result = write(header_bytes, sizeof header_bytes);
    return result >= 0 && !NkErrorOccurred();
}

// The queue is tested before the blocking wait is ended, so a connection with nothing to send
// stays in blocking mode and keeps its cheaper receive. If the mode cannot be switched back, the
// queued bytes stay where they are.
void VORXConnection::flush()
{
    if (!_fed && !allSent() && _endBlockingWait()) {
        _writer.sendBufferedData();
    }
}

// A fed connection takes the bytes whole and returns their number. Otherwise the socket must leave
// blocking mode before the writer uses it, since a send to a peer that is not reading could sleep.
// A result of -1 means the bytes were not taken.
int VORXConnection::write(const void* data, std::size_t size)
{
    if (_fed) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        _output.insert(_output.end(), bytes, bytes + size);
        return static_cast<int>(size);
    }
    return _endBlockingWait() ? _writer.write(data, size) : -1;
}

// The input is asked before the socket: a recv that reads ahead may have taken several packets at
// once, and the socket would then report nothing while they still wait here. True promises at
// least one byte or an event on the socket, not a whole packet.
bool VORXConnection::isReadable()
{
    flush();
    return _nInputBytes() > 0 || _socket.ready();
}

// Reads raw bytes with no regard to packets, so it must not be called in the middle of one that
// checkForPacket is to read. For a size of 10 with 4 bytes in the input, 4 are copied and 6 are
// asked of the socket. If that read fails the result is -1, and the 4 bytes are not put back into
// the input.
int VORXConnection::receive(unsigned char* data, unsigned int size)
{
    flush();
    const std::size_t n = std::min<std::size_t>(size, _nInputBytes());
    if (n > 0) {
        std::memcpy(data, _input.data() + _input_begin, n);
        _input_begin += n;
    }
    if (n == size) {
        return static_cast<int>(n);
    }
    // The socket's read waits only on a non-blocking socket without failing
    // on a signal; a blocking recv would end with EINTR.
    if (!_endBlockingWait()) {
        return -1;
    }
    const int rest = _socket.receive(data + n, static_cast<unsigned>(size - n));
    return rest < 0 ? -1 : static_cast<int>(n) + rest;
}

// Makes one successful read, which may bring fewer than want bytes; _awaitInput repeats it until
// there are enough. The precondition matters: it keeps room above zero, and a recv of zero bytes
// returns 0, which would look like the end of the stream. With one byte waiting and want 4, an
// accepting side asks for 3 bytes and a side reading ahead for 65535.
VORXConnection::Arrival VORXConnection::_fillInput(std::size_t want, bool wait)
{
    assert(_nInputBytes() < want);
    // What waits is less than a header or a size prefix: move it to the front.
    const std::size_t waiting = _nInputBytes();
    std::memmove(_input.data(), _input.data() + _input_begin, waiting);
    _input_begin = 0;
    _input_end = waiting;
    const std::size_t room = (_read_ahead ? _input.size() : want) - waiting;
    return _receiveSome(_input.data() + waiting, room, wait, &_input_end);
}

// Returns after the first bytes arrive, however few, and adds their number to *got; with any other
// outcome *got is unchanged. Nothing is returned only when wait is false.
VORXConnection::Arrival VORXConnection::_receiveSome(unsigned char* data, std::size_t n, bool wait,
                                                     std::size_t* got)
{
    for (;;) {
        // Without waiting, the flag keeps the recv from sleeping even while a
        // wait has left the socket in blocking mode.
        const long k = _socket.receiveSome(data, n, !wait);
        if (k > 0) {
            *got += static_cast<std::size_t>(k);
            return Arrival::Bytes;
        }
        if (k == 0) {
            return Arrival::EndOfStream;
        }
        // Fetched directly after the failed recv, before another call can replace it.
        const int error = NkSocketLastError();
        // A signal interrupted the call; this says nothing about the connection, so the recv is
        // repeated even when not waiting.
        if (NkSocketInterrupted(error)) {
            continue;
        }
        if (!NkSocketWouldBlock(error)) {
            return Arrival::Failed;
        }
        if (!wait) {
            return Arrival::Nothing;
        }
        // Nothing there yet. In blocking mode the recv itself sleeps in the
        // kernel and returns with the bytes that wake it, one system call
        // fewer between their arrival and the caller than a wait for
        // readiness and a recv after it. The socket stays so until something
        // is to be sent (_endBlockingWait); if it cannot be switched, poll
        // waits instead.
        if (!_blocking_wait && _socket.beginBlockingWait()) {
            _blocking_wait = true;
            continue;
        }
        // Readiness brings no bytes by itself: after the wait the loop goes back to the recv,
        // which fetches them or tells of the end or the failure.
        const NkSocketHandle fd = _socket.descriptor();
        if (NkSocketsWaitReadyFlagged(&fd, nullptr, 1, -1, 0) < 0) {
            return Arrival::Failed;
        }
    }
}

// Has to succeed before each use of the socket that relies on non-blocking mode: flush, write and
// receive call it. On failure _blocking_wait stays true, so the next attempt to send tries the
// switch again.
bool VORXConnection::_endBlockingWait()
{
    if (!_blocking_wait) {
        return true;
    }
    // On failure sending now could wait: nothing is sent, and the failure is
    // recorded for the sender to report.
    if (!_socket.endBlockingWait()) {
        return false;
    }
    _blocking_wait = false;
    return true;
}

// Bytes that arrived before a failure or the end remain in the input. n must not exceed the size
// of _input: an accepting side has four bytes there, and _fillInput would read past them for more.
VORXConnection::Arrival VORXConnection::_awaitInput(std::size_t n)
{
    while (_nInputBytes() < n) {
        const Arrival arrival = _fillInput(n, true);
        if (arrival != Arrival::Bytes) {
            return arrival;
        }
    }
    return Arrival::Bytes;
}

// The size prefix and the body go to the writer in one piece, so that a small
// packet leaves in one segment despite TCP no-delay.
bool VORXConnection::_sendPacket(const NkBinaryBuffer& buf)
{
    // True means the packet was sent or is queued, not that the peer has it. False means
    // _sendFailed has run: the listener was told and the connection is closed. Callers check the
    // size beforehand, because an assert is all that guards it here.
    assert(isOpen());
    const std::size_t size = static_cast<std::size_t>(buf.size());
    assert(isValidPacketSize(size));
    if (_fed) {
        // A fed connection's output takes everything; sending is its owner's.
        unsigned char prefix[2];
        NkBinaryBuffer::_setUShort(&prefix, static_cast<int>(size));
        write(prefix, 2);
        write(buf.begin(), size);
        return true;
    }
    // A request that fails for an error already pending must not reach the
    // server, not even in part: test before writing anything.
    if (NkErrorOccurred()) {
        _sendFailed();
        return false;
    }

    // Bodies up to 254 bytes fit on the stack with their prefix; from 255 on the vector is used.
    // It is declared outside the block below because bytes points into it until the write is done.
    unsigned char small[256];
    std::vector<unsigned char> large;
    unsigned char* bytes = small;
    if (size + 2 > sizeof small) {
        large.resize(size + 2);
        bytes = large.data();
    }
    unsigned char prefix[2];
    NkBinaryBuffer::_setUShort(&prefix, static_cast<int>(size));
    bytes[0] = prefix[0];
    bytes[1] = prefix[1];
    if (size > 0) {
        std::memcpy(bytes + 2, buf.begin(), size);
    }

    if (write(bytes, size + 2) < 0) {
        // The socket refused the bytes: the packet is lost, so this is a
        // failed send even though the writer records nothing.
        NkSetError("Error sending data on socket: %s",
                   NkSocketErrorText(NkSocketLastError()).text());
    }
    // Catches the refusal recorded just above as well as an error the writer recorded itself while
    // accepting the bytes.
    if (NkErrorOccurred()) {
        _sendFailed();
        return false;
    }
    return true;
}

// A packet that is nothing but its type character: three bytes on the wire, the size 1 and the
// type.
bool VORXConnection::_sendCommandPacket(char type)
{
    NkBinaryBuffer buf(1);
    unsigned char* iter = buf.begin();
    buf.putChar(&iter, type);
    return _sendPacket(buf);
}

// The order matters. The message is copied before the pending error is cleared, as its text comes
// from that error. The listener is told while the connection is still open. The close comes last
// and is conditional, because the listener may already have closed the connection.
void VORXConnection::_sendFailed()
{
    NkDiagnostic("packet send error\n");
    _last_send_error = NkErrorOccurred() ? NkErrorMessage().text() : "packet send error";
    if (_listener != nullptr) {
        _listener->connectionError(_last_send_error);
    }
    NkClearError();
    if (isOpen()) {
        close();
    }
}

// For a packet that was never begun: unlike _sendFailed it neither calls the listener nor closes
// the connection. After a sender returned false, a connection that is still open therefore points
// to a refusal. The return value is fixed so that senders can write it as one return statement.
bool VORXConnection::_refuse(const char* reason)
{
    _last_send_error = reason;
    return false;
}

// False, with the socket closed and the error left recorded, when the socket
// cannot be made non-blocking.
bool VORXConnection::_initSocket()
{
    _socket.setNonBlocking(true);
    if (NkErrorOccurred()) {
        _socket.close();
        return false;
    }
    _socket.setNoDelay(true);
    return true;
}

// Reads four bytes unconditionally; both callers have made sure that they are there.
bool VORXConnection::_isValidHeader(const unsigned char* bytes)
{
    for (std::size_t i = 0; i < sizeof header_bytes; ++i) {
        if (bytes[i] != header_bytes[i]) {
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------------ senders

namespace {

// The limit follows from the size prefix, whose two bytes cannot express more than 65535.
const char too_large[] = "Packet too large to send: a body may hold at most 65535 bytes.";

}  // namespace

bool VORXConnection::sendMarkPacket(MarkType type, int number, const char* name)
{
    assert(type == StartMarkType || type == EndMarkType);
    assert(name != nullptr);
    // The 7 covers 'm', the 's' or 'e', four bytes of number and the zero that ends the name: the
    // name "go" makes a body of 9 bytes. The assert on iter below checks that the count agrees
    // with what was written.
    const std::size_t size = std::strlen(name) + 7;
    if (!isValidPacketSize(size)) {
        return _refuse(too_large);
    }
    NkBinaryBuffer buf(static_cast<int>(size));
    unsigned char* iter = buf.begin();
    buf.putChar(&iter, 'm');
    buf.putChar(&iter, type == StartMarkType ? 's' : 'e');
    buf.putInt(&iter, number);
    buf.putString(&iter, name);
    assert(iter == buf.end());
    return _sendPacket(buf);
}

bool VORXConnection::sendJointAttachPacket(const std::string& first, const std::string& second)
{
    // Besides the text there are the type character and two terminating zeros: "arm" and "hand"
    // give 3 + 4 + 3 = 10 bytes.
    const std::size_t size = first.size() + second.size() + 3;
    if (!isValidPacketSize(size)) {
        return _refuse(too_large);
    }
    NkBinaryBuffer buf(static_cast<int>(size));
    unsigned char* iter = buf.begin();
    buf.putChar(&iter, 'j');
    buf.putString(&iter, first);
    buf.putString(&iter, second);
    assert(iter == buf.end());
    return _sendPacket(buf);
}

bool VORXConnection::sendJointPropertyPacket(const std::string& joint_name,
                                             const std::string& property_name,
                                             const std::string& value)
{
    // The type character plus one terminating zero for each of the three strings.
    const std::size_t size = joint_name.size() + property_name.size() + value.size() + 4;
    if (!isValidPacketSize(size)) {
        return _refuse(too_large);
    }
    NkBinaryBuffer buf(static_cast<int>(size));
    unsigned char* iter = buf.begin();
    buf.putChar(&iter, 'p');
    buf.putString(&iter, joint_name);
    buf.putString(&iter, property_name);
    buf.putString(&iter, value);
    assert(iter == buf.end());
    return _sendPacket(buf);
}

bool VORXConnection::sendSavePacket(const std::string& name)
{
    const std::size_t size = name.size() + 2;
    if (!isValidPacketSize(size)) {
        return _refuse(too_large);
    }
    NkBinaryBuffer buf(static_cast<int>(size));
    unsigned char* iter = buf.begin();
    buf.putChar(&iter, 's');
    buf.putString(&iter, name);
    assert(iter == buf.end());
    return _sendPacket(buf);
}

bool VORXConnection::sendFrameAckPacket(int frame)
{
    // One byte of type and four of number. The size is constant, so there is nothing to refuse.
    NkBinaryBuffer buf(5);
    unsigned char* iter = buf.begin();
    buf.putChar(&iter, 'F');
    buf.putInt(&iter, frame);
    assert(iter == buf.end());
    return _sendPacket(buf);
}

bool VORXConnection::sendFramePacket(int frame, const std::vector<float>& values,
                                     const Timecode& timecode)
{
    assert(frame >= 0);
    // Must equal what putFrameData computes, which only asserts the limit. Three values take 12 +
    // 6 = 18 bytes without a timecode and 22 with one. At most 16382 values fit without a timecode
    // and 16381 with one.
    const std::size_t size = 4 * values.size() + (timecode.isNull() ? 6 : 10);
    if (!isValidPacketSize(size)) {
        return _refuse(too_large);
    }
    NkBinaryBuffer buf;
    putFrameData(buf, frame, values, timecode);
    return _sendPacket(buf);
}

// Sends one 'a' packet with as many joints as fit, then 'A' packets until the rest have gone. The
// first packet may carry no joint at all, if the first record fits behind the shorter 'A' header
// only. The loop ends because the check above guarantees that each 'A' packet takes at least one
// joint. If a send fails halfway, the connection is already closed, so the peer gets no later
// packet that would follow a broken skeleton.
bool VORXConnection::sendAnimationData(const AnimationData& data)
{
    if (!_canSendAnimationData(data)) {
        return _refuse(
            "Animation data cannot be sent: a joint record does not fit in a packet, or a "
            "count, channel number, axis or transform type cannot be encoded.");
    }
    std::size_t n_joints_put = 0;
    {
        NkBinaryBuffer buf;
        putAnimationData(buf, data, &n_joints_put);
        if (!_sendPacket(buf)) {
            return false;
        }
    }
    while (n_joints_put != data.joints.size()) {
        NkBinaryBuffer buf;
        putAdditionalJoints(buf, data, &n_joints_put);
        if (!_sendPacket(buf)) {
            return false;
        }
    }
    return true;
}

// Everything the building operations assert about the data, checked up front
// so that a skeleton that cannot travel is refused before its first packet.
bool VORXConnection::_canSendAnimationData(const AnimationData& data) const
{
    // Both counts travel as unsigned 16-bit numbers.
    if (data.n_channels < 0 || data.n_channels > 65535 || data.joints.size() > 65535) {
        return false;
    }
    const auto is_axis = [](Axis axis) { return axis == XAxis || axis == YAxis || axis == ZAxis; };
    for (const JointData& joint : data.joints) {
        // Every joint must fit in an 'A' packet of its own, or the splitting
        // would make no progress.
        if (additional_header_size + _jointDataSize(joint) + 2 > max_packet_size) {
            return false;
        }
        // The same limit _getJointData applies, so a skeleton that passes is not rejected by such
        // a receiver for its transforms.
        if (joint.transforms.size() > static_cast<std::size_t>(max_transforms)) {
            return false;
        }
        for (Axis axis : joint.rotation_order) {
            if (!is_axis(axis)) {
                return false;
            }
        }
        for (const Transform& transform : joint.transforms) {
            if (transform.type != Transform::TranslationType &&
                transform.type != Transform::RotationType) {
                return false;
            }
            if (!is_axis(transform.axis) || transform.channel_number < 0) {
                return false;
            }
        }
        // _putJointData reads the elements 0 to 2 of both without a test of its own beyond an
        // assert.
        if (joint.base_translation.size() != 3 || joint.base_rotation.size() != 3) {
            return false;
        }
    }
    return true;
}

// ----------------------------------------------------------------- building

std::size_t VORXConnection::_jointDataSize(const JointData& joint)
{
    // In order: the name with its zero, three rotation order characters, the transform count, four
    // bytes per transform (type, axis, channel), six floats, and the parent name with its zero. A
    // joint "hip" with three transforms and an empty parent name takes 4 + 3 + 2 + 12 + 24 + 1 =
    // 46 bytes. The sum must match what _putJointData writes.
    return (joint.name.size() + 1) + 3 + 2 + 4 * joint.transforms.size() + 24 +
           (joint.parent_name.size() + 1);
}

std::size_t VORXConnection::_jointDataSize(JointIterator begin, JointIterator end)
{
    std::size_t size = 0;
    for (JointIterator it = begin; it != end; ++it) {
        // Unlike the size of a single record, the size of a range includes each record's two-byte
        // length prefix.
        size += _jointDataSize(*it) + 2;
    }
    return size;
}

std::size_t VORXConnection::_animationDataSize(JointIterator begin, JointIterator end)
{
    const std::size_t size = animation_header_size + _jointDataSize(begin, end);
    assert(size <= max_packet_size);
    return size;
}

// Counts joints from begin on and stops at the first that does not fit, even if a smaller one
// follows, because the joints have to travel in order. With records of 48 bytes including the
// prefix, 1365 fit behind a 7-byte header: 7 + 65520 = 65527, and one more would exceed 65535. The
// result is 0 for an empty range or when the first joint is too big.
std::size_t VORXConnection::_nJointsThatCanFitInPacket(std::size_t initial_packet_size,
                                                       JointIterator begin, JointIterator end)
{
    std::size_t total_size = initial_packet_size;
    std::size_t n = 0;
    JointIterator it = begin;
    for (; it != end; ++it) {
        const std::size_t candidate = total_size + _jointDataSize(*it) + 2;
        if (candidate > max_packet_size) {
            break;
        }
        total_size = candidate;
        ++n;
    }
    assert(total_size == initial_packet_size + _jointDataSize(begin, it));
    assert(isValidPacketSize(total_size));
    return n;
}

// Of 2000 joints with 48-byte records, 1365 go into this packet and *n_joints_put becomes 1365,
// leaving 635 for putAdditionalJoints. The caller must have checked the data: the channel count,
// the joint count and the axes are not refused here.
void VORXConnection::putAnimationData(NkBinaryBuffer& buffer, const AnimationData& data,
                                      std::size_t* n_joints_put)
{
    assert(n_joints_put != nullptr);
    const JointIterator begin = data.joints.begin();
    const std::size_t n =
        _nJointsThatCanFitInPacket(animation_header_size, begin, data.joints.end());
    const JointIterator end = begin + static_cast<std::ptrdiff_t>(n);
    buffer.alloc(static_cast<int>(_animationDataSize(begin, end)));
    unsigned char* iter = buffer.begin();
    buffer.putChar(&iter, 'a');
    buffer.putUShort(&iter, data.n_channels);
    buffer.putUShort(&iter, static_cast<int>(n));
    for (JointIterator it = begin; it != end; ++it) {
        _putJointData(buffer, &iter, *it);
    }
    assert(data.joints.size() <= 65535);
    // The number of joints in the whole skeleton, not in this packet. The receiver learns from it
    // whether 'A' packets are still to come.
    buffer.putUShort(&iter, static_cast<int>(data.joints.size()));
    assert(isValidPacketSize(static_cast<std::size_t>(buffer.size())));
    assert(iter == buffer.end());
    *n_joints_put = n;
}

// *n_joints_put is both the index of the first joint to put and, afterwards, the number put so
// far. If the next joint is too big for a packet it does not change, and a caller looping until
// the end would never finish; _canSendAnimationData rules this out for sendAnimationData.
void VORXConnection::putAdditionalJoints(NkBinaryBuffer& buffer, const AnimationData& data,
                                         std::size_t* n_joints_put)
{
    assert(n_joints_put != nullptr);
    assert(*n_joints_put <= data.joints.size());
    const JointIterator begin = data.joints.begin() + static_cast<std::ptrdiff_t>(*n_joints_put);
    const std::size_t n =
        _nJointsThatCanFitInPacket(additional_header_size, begin, data.joints.end());
    const JointIterator end = begin + static_cast<std::ptrdiff_t>(n);
    buffer.alloc(static_cast<int>(additional_header_size + _jointDataSize(begin, end)));
    unsigned char* iter = buffer.begin();
    buffer.putChar(&iter, 'A');
    buffer.putUShort(&iter, static_cast<int>(n));
    for (JointIterator it = begin; it != end; ++it) {
        _putJointData(buffer, &iter, *it);
    }
    assert(iter == buffer.end());
    *n_joints_put += n;
}

void VORXConnection::putFrameData(NkBinaryBuffer& buffer, int frame,
                                  const std::vector<float>& values, const Timecode& timecode)
{
    const std::size_t size = 4 * values.size() + 5 + (timecode.isNull() ? 1 : 5);
    assert(isValidPacketSize(size));
    buffer.alloc(static_cast<int>(size));
    unsigned char* iter = buffer.begin();
    buffer.putChar(&iter, 'f');
    buffer.putInt(&iter, frame);
    for (float value : values) {
        buffer.putFloat32(&iter, value);
    }
    // A length byte precedes the timecode: 0 and nothing more for a null one, 4 and four bytes
    // otherwise. getFrame decides by this byte.
    if (timecode.isNull()) {
        buffer.putChar(&iter, 0);
    } else {
        buffer.putChar(&iter, 4);
        buffer.putChar(&iter, static_cast<char>(timecode.hours()));
        buffer.putChar(&iter, static_cast<char>(timecode.minutes()));
        buffer.putChar(&iter, static_cast<char>(timecode.seconds()));
        buffer.putChar(&iter, static_cast<char>(timecode.frames()));
    }
    assert(iter == buffer.end());
}

void _putJointData(NkBinaryBuffer& buffer, unsigned char** iter, const VORXClass::JointData& joint)
{
    typedef VORXClass::Transform Transform;
    unsigned char* const start = *iter;
    const std::size_t length = VORXConnection::_jointDataSize(joint);
    assert(length <= 65535);
    // The length excludes its own two bytes, which is why the assert at the end expects length +
    // 2. It lets the reader cut out the record before looking inside.
    buffer.putUShort(iter, static_cast<int>(length));
    buffer.putString(iter, joint.name);
    for (VORXClass::Axis axis : joint.rotation_order) {
        buffer.putChar(iter, VORXClass::axisChar(axis));
    }
    buffer.putUShort(iter, static_cast<int>(joint.transforms.size()));
    for (const Transform& transform : joint.transforms) {
        if (transform.type == Transform::TranslationType) {
            buffer.putChar(iter, 't');
        } else {
            assert(transform.type == Transform::RotationType);
            buffer.putChar(iter, 'r');
        }
        buffer.putChar(iter, VORXClass::axisChar(transform.axis));
        buffer.putUShort(iter, transform.channel_number);
    }
    assert(joint.base_translation.size() == 3 && joint.base_rotation.size() == 3);
    for (int i = 0; i < 3; ++i) {
        buffer.putFloat32(iter, joint.base_translation[i]);
    }
    for (int i = 0; i < 3; ++i) {
        buffer.putFloat32(iter, joint.base_rotation[i]);
    }
    buffer.putString(iter, joint.parent_name);
    assert(static_cast<std::size_t>(*iter - start) == length + 2);
    (void)start;
}

// ------------------------------------------------------------------ parsing

namespace {

// Appends n joint records to data->joints. Joints are appended as they are
// parsed rather than allocated up front: a count of 65535 in a short body
// must not cost 65535 joints.
bool getJoints(NkBinaryBuffer& buffer, const unsigned char** iter, int n,
               VORXClass::AnimationData* data)
{
    for (int i = 0; i < n; ++i) {
        // The joint is parsed in place, so after a failure the last element is incomplete and
        // stays in the list. The data must then not be used; the next getAnimationData clears it.
        data->joints.emplace_back();
        if (!VORXConnection::_getJointData(buffer, iter, &data->joints.back())) {
            NkDiagnostic("Couldn't get joint data.\n");
            return false;
        }
    }
    return true;
}

}  // namespace

// Expects *iter behind the type character. Returning true does not mean that the skeleton is
// complete: with 1365 joints here and a total of 2000, the caller has to collect 635 more through
// getAdditionalJoints before using it.
bool VORXConnection::getAnimationData(NkBinaryBuffer& buffer, const unsigned char** iter,
                                      AnimationData* data, std::size_t* total_joints)
{
    assert(iter != nullptr && data != nullptr && total_joints != nullptr);
    // Whatever an earlier failed or unfinished parse left must not leak into
    // this skeleton.
    data->joints.clear();
    int n_channels = 0;
    if (!buffer.getUShort(iter, &n_channels)) {
        NkDiagnostic("Couldn't get channel count\n");
        return false;
    }
    data->n_channels = n_channels;
    int n = 0;
    if (!buffer.getUShort(iter, &n)) {
        NkDiagnostic("Couldn't get joint count\n");
        return false;
    }
    if (!getJoints(buffer, iter, n, data)) {
        return false;
    }
    // A body that ends after its records carries no total; the skeleton then consists of the
    // joints in this packet.
    if (buffer.end() - *iter < 2) {
        *total_joints = static_cast<std::size_t>(n);
        return true;
    }
    int total = 0;
    // The result needs no test, since the check above has established that two bytes are left.
    buffer.getUShort(iter, &total);
    // A total below the number of joints already received could never be reached by adding more.
    if (total < n) {
        NkDiagnostic("Invalid total joints.\n");
        return false;
    }
    *total_joints = static_cast<std::size_t>(total);
    return true;
}

// Appends to the joints already in data, so getAnimationData must have run first. The total is not
// known here: comparing it with the number of joints collected is up to the caller.
bool VORXConnection::getAdditionalJoints(NkBinaryBuffer& buffer, const unsigned char** iter,
                                         AnimationData* data)
{
    assert(iter != nullptr && data != nullptr);
    int n = 0;
    if (!buffer.getUShort(iter, &n)) {
        NkDiagnostic("Couldn't get joint count\n");
        return false;
    }
    return getJoints(buffer, iter, n, data);
}

// Reads fields in the order _putJointData writes them. On failure the joint keeps whatever was
// read up to then, while *iter may already stand behind the record.
bool VORXConnection::_getJointData(NkBinaryBuffer& buffer, const unsigned char** iter,
                                   JointData* joint)
{
    assert(iter != nullptr && joint != nullptr);
    NkBinaryBuffer record;
    if (!buffer.getBuffer(iter, &record)) {
        NkDiagnostic("Couldn't read joint data buffer.\n");
        return false;
    }
    // From here on only the record is read: a bad record cannot run into the
    // next one.
    const unsigned char* it = record.begin();
    if (!record.getString(&it, &joint->name)) {
        NkDiagnostic("Couldn't read joint name.\n");
        return false;
    }
    char order[3];
    for (char& c : order) {
        if (!record.getChar(&it, &c)) {
            NkDiagnostic("Couldn't read rotation order.\n");
            return false;
        }
    }
    // Checked before any conversion, because charAxis asserts on a character that is not an axis.
    for (char c : order) {
        if (!isAxisChar(c)) {
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) {
        joint->rotation_order[static_cast<std::size_t>(i)] = charAxis(order[i]);
    }
    int n_transforms = 0;
    if (!record.getUShort(&it, &n_transforms)) {
        NkDiagnostic("Couldn't read transform count.\n");
        return false;
    }
    // Rejected before the loop, so a count such as 65535 in a damaged record adds no transforms.
    if (n_transforms > max_transforms) {
        return false;
    }
    assert(joint->transforms.size() == 0);
    for (int i = 0; i < n_transforms; ++i) {
        char type_char = 0;
        char axis_char = 0;
        int channel = 0;
        if (!record.getChar(&it, &type_char) || !record.getChar(&it, &axis_char) ||
            !record.getUShort(&it, &channel)) {
            return false;
        }
        Transform::Type type;
        if (type_char == 't') {
            type = Transform::TranslationType;
        } else if (type_char == 'r') {
            type = Transform::RotationType;
        } else {
            return false;
        }
        if (!isAxisChar(axis_char)) {
            return false;
        }
        joint->transforms.emplace_back(type, charAxis(axis_char), signed16(channel));
    }
    for (int i = 0; i < 3; ++i) {
        // The elements are written by index, so a new JointData has to come with its three
        // elements in place.
        if (!record.getFloat32(&it, &joint->base_translation[static_cast<std::size_t>(i)])) {
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (!record.getFloat32(&it, &joint->base_rotation[static_cast<std::size_t>(i)])) {
            return false;
        }
    }
    // Bytes left in the record after the parent name are ignored: *iter already stands at the next
    // record.
    return record.getString(&it, &joint->parent_name);
}

// n_channels must be the channel count of the current skeleton, because the frame does not carry
// one. On failure *frame and *values may already be overwritten, so a caller must not use them
// unless the result is true.
bool VORXConnection::getFrame(NkBinaryBuffer& buffer, const unsigned char** iter, int* frame,
                              std::vector<float>* values, int n_channels, Timecode* timecode)
{
    assert(iter != nullptr && frame != nullptr && values != nullptr && timecode != nullptr);
    assert(n_channels >= 0);
    int number = 0;
    if (!buffer.getInt(iter, &number)) {
        return false;
    }
    *frame = number;
    values->resize(static_cast<std::size_t>(n_channels), 0.0f);
    // One bounds test for all the whole floats there are.
    const std::size_t n_whole = static_cast<std::size_t>(buffer.end() - *iter) / 4;
    // The bytes counted above include those of the timecode. With 2 channels and 8 + 5 = 13 bytes
    // left, 3 whole floats would fit but only 2 belong to the values.
    const std::size_t n_read = std::min(n_whole, static_cast<std::size_t>(n_channels));
    NkDecodeFloat32s(*iter, n_read, values->data());
    *iter += 4 * n_read;
    if (n_read < static_cast<std::size_t>(n_channels)) {
        return false;
    }
    unsigned char length = 0;
    // A frame that ends right after its values is accepted just like one with a zero length byte:
    // both mean that there is no timecode.
    if (!buffer.getByte(iter, &length) || length == 0) {
        timecode->setNull();
        return true;
    }
    // Lengths 1..3 cannot hold a timecode; 128..255 read as negative.
    if (signed8(length) <= 3) {
        return false;
    }
    unsigned char bytes[4];
    // Exactly four bytes are read even if the length says more; any after them are left unread.
    for (unsigned char& byte : bytes) {
        if (!buffer.getByte(iter, &byte)) {
            return false;
        }
    }
    const int h = signed8(bytes[0]);
    const int m = signed8(bytes[1]);
    const int s = signed8(bytes[2]);
    const int f = signed8(bytes[3]);
    // Values that form no valid timecode do not cost the frame: it is delivered with a null
    // timecode instead.
    if (Timecode::isValid(h, m, s, f)) {
        timecode->set(h, m, s, f);
    } else {
        timecode->setNull();
    }
    return true;
}

// Everything is read into locals first, so *mark is untouched when the result is false.
bool VORXConnection::getMarkData(NkBinaryBuffer& buffer, const unsigned char** iter, Mark* mark)
{
    assert(iter != nullptr && mark != nullptr);
    char type_char = 0;
    int number = 0;
    std::string name;
    if (!buffer.getChar(iter, &type_char) || !buffer.getInt(iter, &number) ||
        !buffer.getString(iter, &name)) {
        return false;
    }
    MarkType type;
    if (type_char == 's') {
        type = StartMarkType;
    } else if (type_char == 'e') {
        type = EndMarkType;
    } else {
        return false;
    }
    mark->type = type;
    mark->number = number;
    mark->name = name;
    return true;
}

bool VORXConnection::getJointAttachData(NkBinaryBuffer& buffer, const unsigned char** iter,
                                        std::string* first, std::string* second)
{
    assert(iter != nullptr && first != nullptr && second != nullptr);
    // The order of the two reads is guaranteed by &&, and each advances *iter. If the second
    // fails, *first has already been overwritten.
    return buffer.getString(iter, first) && buffer.getString(iter, second);
}

bool VORXConnection::getJointPropertyValueData(const NkBinaryBuffer& buffer,
                                               const unsigned char** iter,
                                               JointPropertyValue* value)
{
    assert(iter != nullptr && value != nullptr);
    // The strings come in the order sendJointPropertyPacket writes them. A failure stops at the
    // missing one and leaves the earlier fields of *value set.
    return buffer.getString(iter, &value->joint_name) &&
           buffer.getString(iter, &value->property_name) && buffer.getString(iter, &value->value);
}
