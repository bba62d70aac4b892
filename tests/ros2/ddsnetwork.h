// Network namespaces for the tests that start DDS participants. DDS finds
// its peers by multicast on every interface it sees, so no participant of a
// test may see the machine's own: the test program starts itself again in a
// namespace of its own (`unshare`), which the kernel removes when the last
// process in it ends, whatever way the test ends.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vorxros2 {

constexpr const char* kInsideFlag = "--inside-own-network";

// A Cyclone DDS configuration that uses only the named interface, with
// multicast on it.
inline std::string cycloneConfig(const std::string& interface)
{
    return "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"" +
           interface + "\" multicast=\"true\"/></Interfaces></General></Domain></CycloneDDS>";
}

// Runs a shell command; false (with the command on the standard error) when
// it fails.
inline bool run(const std::string& command)
{
    if (std::system(command.c_str()) == 0) return true;
    std::fprintf(stderr, "ddsnetwork: failed: %s\n", command.c_str());
    return false;
}

// Called first thing in main. Outside: starts this program again under
// `unshare` with extra_unshare's namespaces too (a new network always; a
// new mount namespace, "--mount", for Hosts) and
// returns only if that cannot be done (false: the test fails, loudly; it
// never skips). Inside: removes the flag from argv, brings the loopback up
// with multicast routed to it, writes a Cyclone configuration naming
// interface to a file and points CYCLONEDDS_URI at it; false when any of
// that fails.
inline bool enterOwnNetwork(int* argc, char** argv, const std::string& interface,
                            const std::string& extra_unshare = "")
{
    if (*argc < 2 || std::strcmp(argv[1], kInsideFlag) != 0) {
        std::vector<std::string> args = {"unshare", "--net"};
        if (!extra_unshare.empty()) args.push_back(extra_unshare);
        args.push_back("--");
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return false;
        args.push_back(std::string(self, std::size_t(n)));
        args.push_back(kInsideFlag);
        for (int i = 1; i < *argc; ++i) args.push_back(argv[i]);
        std::vector<char*> raw;
        for (std::string& a : args) raw.push_back(&a[0]);
        raw.push_back(nullptr);
        execvp("unshare", raw.data());
        std::fprintf(
            stderr,
            "ddsnetwork: cannot start unshare (util-linux) to make a network namespace: %s; "
            "these tests run as root and never on the machine's own interfaces\n",
            std::strerror(errno));
        return false;
    }
    for (int i = 1; i + 1 <= *argc; ++i) argv[i] = argv[i + 1];
    --*argc;
    // A fresh namespace has a loopback only, and it is down.
    if (!run("ip link set lo up") || !run("ip link set lo multicast on") ||
        !run("ip route add 224.0.0.0/4 dev lo"))
        return false;
    char path[] = "/tmp/vorx-ros2-cyclone-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    std::ofstream(path) << cycloneConfig(interface);
    setenv("CYCLONEDDS_URI", (std::string("file://") + path).c_str(), 1);
    return true;
}

}  // namespace vorxros2

namespace vorxros2 {

// Hosts for a test, each a network namespace with one interface, eth0,
// plugged into a bridge in the test's own namespace (the switch), with
// 10.77.0.N/24 (N from 1) and multicast routed to it. The names live in a
// tmpfs of the test's own mount namespace (enterOwnNetwork with "--mount"),
// so nothing is left anywhere when the test ends, whatever way it ends;
// the destructor removes them all the same.
class Hosts
{
public:
    explicit Hosts(int n)
    {
        _ok = run("mkdir -p /run/netns && mount -t tmpfs vorx-netns /run/netns") &&
              run("ip link add vorxbr type bridge mcast_snooping 0") &&
              run("ip addr add 10.77.0.254/24 dev vorxbr") && run("ip link set vorxbr up");
        for (int i = 1; i <= n && _ok; ++i) {
            const std::string h = name(i), v = "veth" + std::to_string(i);
            _ok = run("ip netns add " + h) &&
                  run("ip link add " + v + " type veth peer name eth0 netns " + h) &&
                  run("ip link set " + v + " master vorxbr up") &&
                  run("ip -n " + h + " addr add " + address(i) + "/24 dev eth0") &&
                  run("ip -n " + h + " link set eth0 up") &&
                  run("ip -n " + h + " link set lo up") &&
                  run("ip -n " + h + " route add 224.0.0.0/4 dev eth0");
            if (_ok) _n = i;
        }
    }
    ~Hosts()
    {
        for (int i = 1; i <= _n; ++i)
            std::system(("ip netns del " + name(i) + " 2>/dev/null").c_str());
        std::system("ip link del vorxbr 2>/dev/null");
    }
    Hosts(const Hosts&) = delete;
    Hosts& operator=(const Hosts&) = delete;

    bool ok() const { return _ok; }
    static std::string name(int i) { return "vorxhost" + std::to_string(i); }
    static std::string address(int i) { return "10.77.0." + std::to_string(i); }

    // The command line that runs program on host i.
    static std::vector<std::string> on(int i, const std::string& program,
                                       std::vector<std::string> args)
    {
        args.insert(args.begin(), {"netns", "exec", name(i), program});
        return args;
    }
    static std::string ip()
    {
        for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (access(p, X_OK) == 0) return p;
        return "ip";
    }

private:
    bool _ok = false;
    int _n = 0;
};

}  // namespace vorxros2
