// What the client's thread hands to the DDS thread: bounded, so neither
// waits on the other and a flood from a server cannot grow the bridge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vorxsdkclient.h"

namespace vorxros2 {

struct Item
{
    enum Kind
    {
        Frame,
        Mark
    } kind = Frame;
    std::size_t server = 0;
    // Frame: the skeleton it belongs to, its values, number, timecode and
    // when it arrived (or, at a fixed rate, when it was sampled).
    std::shared_ptr<const vorx::SkeletonData> skeleton;
    vorx::ChannelValues values;
    int frame = 0;
    vorx::Timecode timecode;
    std::chrono::system_clock::time_point stamp;
    // Mark: the text published.
    std::string text;
};

class Outbox
{
public:
    // At most max_frames frames holding max_frame_bytes of values and
    // skeletons (each skeleton counted once, however many frames hold it),
    // and max_marks marks, wait; beyond that the oldest of that kind goes (and
    // is counted). The newest item always stays.
    Outbox(std::size_t max_frames, std::size_t max_frame_bytes, std::size_t max_marks)
        : _max_frames(max_frames), _max_frame_bytes(max_frame_bytes), _max_marks(max_marks)
    {
    }

    void put(Item item)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            const Item::Kind kind = item.kind;
            const bool frame = kind == Item::Frame;
            std::size_t& count = frame ? _frames : _marks;
            countIn(item);
            _items.push_back(std::move(item));
            const auto full = [&] {
                return frame ? count > _max_frames || _frame_bytes > _max_frame_bytes
                             : count > _max_marks;
            };
            for (auto i = _items.begin(); count > 1 && full();) {
                if (i->kind != kind) {
                    ++i;
                    continue;
                }
                countOut(*i);
                i = _items.erase(i);
                ++_dropped;
            }
        }
        _ready.notify_one();
    }

    // The oldest item, waiting at most the given time; false when none came.
    bool take(Item* out, std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_ready.wait_for(lock, wait, [this] { return !_items.empty(); })) return false;
        *out = std::move(_items.front());
        _items.pop_front();
        countOut(*out);
        return true;
    }

    // Items dropped because the DDS side fell behind.
    unsigned long long dropped()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _dropped;
    }

    // What a skeleton holds on the heap, near enough.
    static std::size_t bytesOf(const vorx::SkeletonData& s)
    {
        std::size_t bytes = sizeof s + s.joints.capacity() * sizeof(vorx::JointData);
        for (const vorx::JointData& j : s.joints)
            bytes += j.name.capacity() + j.parent_name.capacity() +
                     j.transforms.capacity() * sizeof(vorx::Transform);
        return bytes;
    }

private:
    void countIn(const Item& item)
    {
        if (item.kind != Item::Frame) {
            ++_marks;
            return;
        }
        ++_frames;
        _frame_bytes += item.values.size() * sizeof(float);
        if (!item.skeleton) return;
        Held& held = _skeletons[item.skeleton.get()];
        if (held.frames++ > 0) return;
        // Measured once per skeleton, not once per frame a drained queue gets.
        if (item.skeleton != _measured) {
            _measured = item.skeleton;
            _measured_bytes = bytesOf(*_measured);
        }
        held.bytes = _measured_bytes;
        _frame_bytes += held.bytes;
    }
    void countOut(const Item& item)
    {
        if (item.kind != Item::Frame) {
            --_marks;
            return;
        }
        --_frames;
        _frame_bytes -= item.values.size() * sizeof(float);
        if (!item.skeleton) return;
        const auto s = _skeletons.find(item.skeleton.get());
        if (--s->second.frames == 0) {
            _frame_bytes -= s->second.bytes;
            _skeletons.erase(s);
        }
    }

    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<Item> _items;
    // Per skeleton, the frames queued holding it: its bytes count while any does.
    struct Held
    {
        std::size_t frames = 0, bytes = 0;
    };
    std::unordered_map<const vorx::SkeletonData*, Held> _skeletons;
    std::shared_ptr<const vorx::SkeletonData> _measured;
    std::size_t _measured_bytes = 0;
    std::size_t _frames = 0, _marks = 0, _frame_bytes = 0;
    const std::size_t _max_frames, _max_frame_bytes, _max_marks;
    unsigned long long _dropped = 0;
};

}  // namespace vorxros2
