// What fastdds_reader printed, read back: the messages a ROS 2 subscriber
// would have got, keyed by their stamps (a frame's messages share one).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rosmapping.h"
#include "toolprocess.h"

namespace vorxros2 {

typedef long long StampKey;  // nanoseconds

struct TfEntry
{
    std::string parent, child;
    double t[3];
    double q[4];  // x, y, z, w
};

struct TfMessage
{
    StampKey stamp = 0;
    std::vector<TfEntry> transforms;

    const TfEntry* find(const std::string& child) const
    {
        for (const TfEntry& e : transforms)
            if (e.child == child) return &e;
        return nullptr;
    }
    bool has(const std::string& child) const { return find(child) != nullptr; }

    // child's origin in world, composing the transforms up to it (bounded).
    RosVector worldPosition(const std::string& child, const std::string& world) const
    {
        double p[3] = {0, 0, 0};
        std::string frame = child;
        for (std::size_t steps = 0; frame != world && steps <= transforms.size(); ++steps) {
            const TfEntry* e = find(frame);
            if (!e) return RosVector{NAN, NAN, NAN};
            // p in e's parent: q p q* + t.
            const double x = e->q[0], y = e->q[1], z = e->q[2], w = e->q[3];
            const double u[3] = {2 * (y * p[2] - z * p[1]), 2 * (z * p[0] - x * p[2]),
                                 2 * (x * p[1] - y * p[0])};
            const double r[3] = {p[0] + w * u[0] + (y * u[2] - z * u[1]),
                                 p[1] + w * u[1] + (z * u[0] - x * u[2]),
                                 p[2] + w * u[2] + (x * u[1] - y * u[0])};
            for (int k = 0; k < 3; ++k) p[k] = r[k] + e->t[k];
            frame = e->parent;
        }
        if (frame != world) return RosVector{NAN, NAN, NAN};
        return RosVector{p[0], p[1], p[2]};
    }
};

struct FrameInfo
{
    std::string ns, frame_id;
    int number = -1;
    std::string timecode;
};

struct Marker
{
    std::string frame_id;
    int type = -1;
    std::vector<RosVector> points;
};

struct Received
{
    std::set<std::string> matched;
    std::vector<TfMessage> tf;
    std::map<StampKey, FrameInfo> frames;
    std::vector<FrameInfo> frame_list;  // in arrival order
    std::map<StampKey, std::vector<std::pair<std::string, double>>> joint_states;
    std::map<StampKey, Marker> markers;
    std::set<std::string> marks;  // "NAMESPACE TEXT"
};

inline StampKey stampKey(long long sec, long long nsec)
{
    return sec * 1000000000LL + nsec;
}

// A number as fastdds_reader prints it (%.17g, so "nan" and "inf" too, which
// an istream's >> does not read).
inline bool readNumber(std::istream& in, double* v)
{
    std::string word;
    if (!(in >> word)) return false;
    char* end = nullptr;
    *v = std::strtod(word.c_str(), &end);
    return end != word.c_str() && *end == '\0';
}

inline Received parseReceived(const std::string& text)
{
    Received r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string kind;
        l >> kind;
        if (kind == "matched") {
            std::string topic;
            l >> topic;
            r.matched.insert(topic);
        } else if (kind == "tf") {
            long long sec = 0, nsec = 0;
            l >> sec >> nsec;
            r.tf.push_back(TfMessage());
            r.tf.back().stamp = stampKey(sec, nsec);
        } else if (kind == "t" && !r.tf.empty()) {
            TfEntry e;
            bool ok = bool(l >> e.parent >> e.child);
            for (double* v : {&e.t[0], &e.t[1], &e.t[2], &e.q[0], &e.q[1], &e.q[2], &e.q[3]})
                ok = ok && readNumber(l, v);
            if (ok) r.tf.back().transforms.push_back(e);
        } else if (kind == "js") {
            std::string ns;
            long long sec = 0, nsec = 0;
            l >> ns >> sec >> nsec;
            StampKey key = stampKey(sec, nsec);
            r.joint_states[key].clear();
            // The entries follow; keep the key for them.
            std::streampos here = in.tellg();
            std::string next;
            while (std::getline(in, next) && next.compare(0, 2, "j ") == 0) {
                std::istringstream j(next.substr(2));
                std::string name;
                double v = 0;
                j >> name;
                readNumber(j, &v);
                r.joint_states[key].emplace_back(name, v);
                here = in.tellg();
            }
            in.clear();
            in.seekg(here);
        } else if (kind == "marker") {
            std::string ns;
            long long sec = 0, nsec = 0;
            Marker m;
            l >> ns >> sec >> nsec >> m.frame_id >> m.type;
            const StampKey key = stampKey(sec, nsec);
            std::streampos here = in.tellg();
            std::string next;
            while (std::getline(in, next) && next.compare(0, 2, "p ") == 0) {
                std::istringstream p(next.substr(2));
                RosVector v{0, 0, 0};
                p >> v.x >> v.y >> v.z;
                m.points.push_back(v);
                here = in.tellg();
            }
            in.clear();
            in.seekg(here);
            r.markers[key] = m;
        } else if (kind == "frame") {
            FrameInfo f;
            long long sec = 0, nsec = 0;
            int time_ref = 0;
            std::string word;
            l >> f.ns >> sec >> nsec >> f.frame_id >> time_ref >> word >> f.number >> word >>
                f.timecode;
            if (!l) continue;
            r.frames[stampKey(sec, nsec)] = f;
            r.frame_list.push_back(f);
        } else if (kind == "mark") {
            r.marks.insert(line.substr(5));
        }
    }
    return r;
}

// Reads the reader's output until done() holds for it, at most the given
// seconds or until the reader ends; *got holds the last reading.
inline bool waitFor(tooltest::ToolProcess& reader, Received* got, double seconds,
                    const std::function<bool(const Received&)>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        *got = parseReceived(reader.output());
        if (done(*got)) return true;
        if (!reader.running() || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace vorxros2
