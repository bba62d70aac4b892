// What the bridge's client thread does beside the library: a connect that
// never blocks the thread (a non-blocking probe connection first, so that a
// host that does not answer holds back no other server and no stop), and the
// descriptor of the library's connection, to wait on it with poll() instead
// of polling the library, and to shut it down when the bridge stops while a
// server stalls mid-packet (a read that the library would otherwise wait in
// for as long as the server stalls).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <set>
#include <string>

namespace vorxros2 {

class Probe
{
public:
    ~Probe() { close(); }

    // Starts a non-blocking TCP connection to host, port 4161 (IPv4; the
    // host name looked up here, blocking). False, with *why, when it cannot
    // even start.
    bool start(const std::string& host, std::string* why);
    // The probe's descriptor, to poll for POLLOUT; -1 when none is under way.
    int fd() const { return _fd; }
    // After POLLOUT (or a timeout): 1 connected, 0 still under way, -1
    // failed (*why says why). The connection is closed either way once it
    // has an answer.
    int check(std::string* why);
    void close();

private:
    int _fd = -1;
};

// The TCP sockets of this process connected to port 4161, as descriptors.
std::set<int> serverSockets();
// The one socket of serverSockets() not in before; -1 when there is not
// exactly one.
int newServerSocket(const std::set<int>& before);
// Ends the connection on fd (both ways) when fd is still a socket connected
// to port 4161, so that a read waiting in it returns.
void shutDownServerSocket(int fd);

}  // namespace vorxros2
