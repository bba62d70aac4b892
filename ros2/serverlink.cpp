#include "serverlink.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vorxros2 {

namespace {

constexpr int kPort = 4161;

bool isServerSocket(int fd)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int type = 0;
    socklen_t type_len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM)
        return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == kPort;
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port) == kPort;
    return false;
}

}  // namespace

bool Probe::start(const std::string& host, std::string* why)
{
    close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int r = getaddrinfo(host.c_str(), "4161", &hints, &found);
    if (r != 0 || found == nullptr) {
        *why = "cannot look up " + host + ": " + gai_strerror(r);
        return false;
    }
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_fd < 0) {
        *why = std::string("cannot make a socket: ") + std::strerror(errno);
        freeaddrinfo(found);
        return false;
    }
    const int c = connect(_fd, found->ai_addr, found->ai_addrlen);
    const int error = errno;
    freeaddrinfo(found);
    if (c != 0 && error != EINPROGRESS) {
        *why =
            std::string("Error connecting to ") + host + " on port 4161: " + std::strerror(error);
        close();
        return false;
    }
    return true;
}

int Probe::check(std::string* why)
{
    if (_fd < 0) return -1;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error == 0) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        if (getpeername(_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            return 0;  // under way
        close();
        return 1;
    }
    *why = std::string("cannot connect: ") + std::strerror(error);
    close();
    return -1;
}

void Probe::close()
{
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

std::set<int> serverSockets()
{
    std::set<int> out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    const int own = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == own) continue;
        if (isServerSocket(int(fd))) out.insert(int(fd));
    }
    closedir(dir);
    return out;
}

int newServerSocket(const std::set<int>& before)
{
    int found = -1, n = 0;
    for (int fd : serverSockets())
        if (!before.count(fd)) {
            found = fd;
            ++n;
        }
    return n == 1 ? found : -1;
}

void shutDownServerSocket(int fd)
{
    if (fd >= 0 && isServerSocket(fd)) shutdown(fd, SHUT_RDWR);
}

}  // namespace vorxros2
