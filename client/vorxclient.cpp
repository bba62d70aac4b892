#include "vorxclient.h"

#include <cassert>

#include "Nk/binarybuffer.h"
#include "Nk/diagnostic.h"
#include "Nk/except.h"

VORXClient::~VORXClient()
{
    // No hook: the derived part is already gone.
    _connection.close();
}

bool VORXClient::connect(const char* host)
{
    assert(!_connection.isOpen());
    if (!_connection.open(host)) {
        // Cleared before the hook runs, so that a connect retried from inside
        // the hook does not fail on this record.
        const NkStr message = NkErrorMessage();
        NkClearError();
        _errorOccurred(message.text());
        return false;
    }
    assert(!_header_received);
    return true;
}

void VORXClient::disconnect()
{
    if (!_connection.isOpen()) return;
    _connection.close();
    _clearFlags();
    _connectionClosed();
}

void VORXClient::_clearFlags()
{
    _header_received = false;
    _is_on_line = false;
    _is_streaming = false;
    _is_retrieving = false;
}

void VORXClient::beginStreaming()
{
    assert(isOnLine());
    _checkSent(_connection.sendBeginStreamingPacket());
}

void VORXClient::endStreaming()
{
    // On-line is enough: the streaming flag can lag behind the server, whose
    // 'b' may still be on its way.
    assert(isStreaming() || isOnLine());
    _checkSent(_connection.sendEndPacket());
}

void VORXClient::beginRetrieving()
{
    assert(!isStreaming());
    _checkSent(_connection.sendBeginRetrievingPacket());
}

void VORXClient::endRetrieving()
{
    assert(isRetrieving());
    _checkSent(_connection.sendEndPacket());
}

void VORXClient::sendMark(MarkType type, int number, const char* name)
{
    assert(isOnLine());
    _checkSent(_connection.sendMarkPacket(type, number, name));
}

// The operations below have no state precondition; on a closed connection
// they send nothing.

void VORXClient::setOnLine()
{
    if (_connection.isOpen()) _checkSent(_connection.sendOnLinePacket());
}

void VORXClient::setOffLine()
{
    if (_connection.isOpen()) _checkSent(_connection.sendOffLinePacket());
}

void VORXClient::sendRCommand()
{
    if (_connection.isOpen()) _checkSent(_connection.sendRCommandPacket());
}

void VORXClient::save(const char* name)
{
    if (_connection.isOpen()) _checkSent(_connection.sendSavePacket(name));
}

void VORXClient::jointAttached(const std::string& first, const std::string& second)
{
    if (_connection.isOpen()) _checkSent(_connection.sendJointAttachPacket(first, second));
}

bool VORXClient::acknowledgeFrame(int frame)
{
    return _connection.isOpen() && _checkSent(_connection.sendFrameAckPacket(frame));
}

bool VORXClient::_checkSent(bool sent)
{
    if (!sent) _sendFailed();
    return sent;
}

void VORXClient::_sendFailed()
{
    // The connection has cleared the error state already, so the message is
    // the one it kept.
    std::string message = _connection.lastSendError();
    if (message.empty()) message = "packet send error";
    if (_connection.isOpen()) {
        // Refused before any byte left (too big to encode): the stream is
        // intact, so the connection stays as it is.
        _errorOccurred(message.c_str());
        return;
    }
    // The connection has closed itself, so disconnect() would find nothing
    // to close; the state is settled here before the hooks run.
    _clearFlags();
    _errorOccurred(message.c_str());
    _connectionClosed();
}

bool VORXClient::checkForEvent(bool block)
{
    assert(_connection.isOpen());
    if (!_header_received) {
        _checkForHeader(block);
        return _header_received;
    }

    NkBinaryBuffer buffer;
    const VORXConnection::ResultCode result = _connection.checkForPacket(&buffer, block);
    switch (result) {
        case VORXConnection::NoPacketResultCode:
            return false;
        case VORXConnection::InvalidPacketResultCode:
            _errorOccurred("Invalid packet received from server.");
            return true;
        case VORXConnection::PacketReadErrorResultCode:
            disconnect();
            return true;
        default:
            assert(result == VORXConnection::PacketReceivedResultCode);
            _handlePacket(buffer);
            return true;
    }
}

void VORXClient::_checkForHeader(bool block)
{
    switch (_connection.checkForHeader(block)) {
        case VORXConnection::HeaderReceivedResultCode:
            _header_received = true;
            _connectionEstablished();
            break;
        case VORXConnection::HeaderReadErrorResultCode:
            _connection.close();
            _errorOccurred("Read error from server while reading header.");
            break;
        case VORXConnection::InvalidHeaderResultCode:
            _connection.close();
            _errorOccurred("Invalid header from server.");
            break;
        default:  // NoHeaderResultCode
            break;
    }
}

void VORXClient::_handlePacket(NkBinaryBuffer& buffer)
{
    const unsigned char* cursor = buffer.begin();
    char type = 0;
    // A received body holds at least its type byte.
    if (!buffer.getChar(&cursor, &type)) return;

    switch (type) {
        case 'a':
            // Each skeleton starts afresh, whatever an unfinished or failed
            // one left behind: the parser requires an empty joint list.
            _clearAssembly();
            if (!VORXConnection::getAnimationData(buffer, &cursor, &_animation_data,
                                                  &_n_total_joints)) {
                _clearAssembly();
                _errorOccurred("Invalid animation data packet.");
            } else {
                _checkForCompleteSkeleton();
            }
            break;
        case 'A':
            if (!VORXConnection::getAdditionalJoints(buffer, &cursor, &_animation_data)) {
                // Half-read joints would count towards the announced total.
                _clearAssembly();
                _errorOccurred("Invalid additional joints packet.");
            } else {
                _checkForCompleteSkeleton();
            }
            break;
        case '1':
            _is_on_line = true;
            _onLineChanged();
            break;
        case '0':
            _is_on_line = false;
            _onLineChanged();
            break;
        case 'b':
            if (_is_retrieving) {
                NkDiagnostic("Begin streaming received while retrieving.\n");
                _is_retrieving = false;
                _retrievingChanged();
                // A hook that disconnected has cleared every flag; one that
                // polled and took a later 'r' has the newer state already.
                if (!_header_received || _is_retrieving) return;
            }
            _is_streaming = true;
            _streamingChanged();
            break;
        case 'r':
            if (_is_streaming) {
                NkDiagnostic("Begin retrieving received while streaming.\n");
                _is_streaming = false;
                _streamingChanged();
                if (!_header_received || _is_streaming) return;
            }
            _is_retrieving = true;
            _retrievingChanged();
            break;
        case 'e':
            if (_is_streaming) {
                assert(!_is_retrieving);
                _is_streaming = false;
                _streamingChanged();
            } else if (_is_retrieving) {
                assert(!_is_streaming);
                _is_retrieving = false;
                _retrievingChanged();
            }
            break;
        case 'f': {
            // Without its frame number a frame cannot be passed on: any number
            // would be made up. A frame cut short later is passed on, with
            // the values not read 0 and a null timecode.
            if (buffer.end() - cursor < 4) {
                NkDiagnostic("Invalid frame packet\n");
                break;
            }
            int frame = 0;
            // One frame after another fills the same storage, taken out for
            // the time of the hook: a hook that polls and gets the next frame
            // finds none to take and leaves these values alone.
            std::vector<float> values;
            values.swap(_frame_values);
            // getFrame overwrites every value that the packet holds; those a
            // packet cut short lacks must read as 0.
            const std::ptrdiff_t n_bytes = buffer.end() - cursor;
            if (n_bytes < 4 + 4 * static_cast<std::ptrdiff_t>(_n_channels)) values.clear();
            Timecode timecode;
            VORXConnection::getFrame(buffer, &cursor, &frame, &values, _n_channels, &timecode);
            _frameReceived(frame, values, timecode);
            _frame_values.swap(values);
            break;
        }
        case 'm': {
            Mark mark;
            if (VORXConnection::getMarkData(buffer, &cursor, &mark)) _markReceived(mark);
            break;
        }
        case 'j': {
            std::string first;
            std::string second;
            if (VORXConnection::getJointAttachData(buffer, &cursor, &first, &second)) {
                _attachJoint(first, second);
            } else {
                NkDiagnostic("Invalid joint attach packet\n");
            }
            break;
        }
        case 'p': {
            JointPropertyValue value;
            if (VORXConnection::getJointPropertyValueData(buffer, &cursor, &value)) {
                _setJointPropertyValue(value);
            } else {
                NkDiagnostic("Invalid joint property packet\n");
            }
            break;
        }
        default:
            NkCheckedDiagnostic("VORXClient: Unknown packet type: %c\n", type);
            break;
    }
}

void VORXClient::_checkForCompleteSkeleton()
{
    const std::size_t n_joints = _animation_data.joints.size();
    if (n_joints == _n_total_joints) {
        // Taken out before the hook, so that a hook that polls starts the
        // next skeleton on an empty assembly and does not have it cleared
        // on return.
        AnimationData complete;
        complete.joints.swap(_animation_data.joints);
        complete.n_channels = _animation_data.n_channels;
        _clearAssembly();
        _n_channels = complete.n_channels;
        _skeletonChanged(complete);
    } else if (n_joints > _n_total_joints) {
        NkCheckedDiagnostic("Got too many joints\n");
        _clearAssembly();
    }
    // Fewer: the rest comes in further 'A' packets.
}

void VORXClient::_clearAssembly()
{
    _animation_data.joints.clear();
    _animation_data.n_channels = 0;
    _n_total_joints = 0;
}
