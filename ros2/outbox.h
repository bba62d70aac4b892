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
    // At most max_frames frames and max_marks marks wait; beyond that the
    // oldest of that kind goes (and is counted).
    Outbox(std::size_t max_frames, std::size_t max_marks)
        : _max_frames(max_frames), _max_marks(max_marks)
    {
    }

    void put(Item item)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            const bool frame = item.kind == Item::Frame;
            std::size_t& count = frame ? _frames : _marks;
            if (count >= (frame ? _max_frames : _max_marks)) {
                for (auto i = _items.begin(); i != _items.end(); ++i) {
                    if (i->kind == item.kind) {
                        _items.erase(i);
                        --count;
                        ++_dropped;
                        break;
                    }
                }
            }
            ++count;
            _items.push_back(std::move(item));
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
        --(out->kind == Item::Frame ? _frames : _marks);
        return true;
    }

    // Items dropped because the DDS side fell behind.
    unsigned long long dropped()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _dropped;
    }

private:
    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<Item> _items;
    std::size_t _frames = 0, _marks = 0;
    const std::size_t _max_frames, _max_marks;
    unsigned long long _dropped = 0;
};

}  // namespace vorxros2
