/*
 * Puts a state check in front of each protocol call: a request whose check fails reports its
 * message through _stateError and returns false before anything reaches VORXClient.
 */
#include "vorxsession.h"

bool VORXSession::requestConnect(const char* host)
{
    return checkNotActive() && connect(host);
}

bool VORXSession::requestCheckForEvent(bool block)
{
    return checkActive() && checkForEvent(block);
}

bool VORXSession::requestBeginStreaming()
{
    if (!_check(isOnLine(), "Server is not on-line.")) return false;
    beginStreaming();
    return true;
}

bool VORXSession::requestEndStreaming()
{
    if (!_check(isOnLine(), "Server is not on-line.")) return false;
    endStreaming();
    return true;
}

bool VORXSession::requestMark(MarkType type, int number, const char* name)
{
    if (!_check(isOnLine(), "Server is not on-line.")) return false;
    sendMark(type, number, name);
    return true;
}

bool VORXSession::requestJointAttached(const std::string& first, const std::string& second)
{
    // Needs only a connection, not an on-line server, unlike the streaming and mark requests.
    if (!_check(isConnected(), "Not connected.")) return false;
    jointAttached(first, second);
    return true;
}
