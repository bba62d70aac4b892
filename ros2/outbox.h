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
    // At most max_frames frames holding max_frame_bytes of values, and
    // max_marks marks, wait; beyond that the oldest of that kind goes (and
    // is counted).
    Outbox(std::size_t max_frames, std::size_t max_frame_bytes, std::size_t max_marks)
        : _max_frames(max_frames), _max_frame_bytes(max_frame_bytes), _max_marks(max_marks)
    {
    }

    void put(Item item)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            const bool frame = item.kind == Item::Frame;
            std::size_t& count = frame ? _frames : _marks;
            const std::size_t bytes = frame ? bytesOf(item) : 0;
            const auto full = [&] {
                return count > 0 && (count >= (frame ? _max_frames : _max_marks) ||
                                     (frame && _frame_bytes + bytes > _max_frame_bytes));
            };
            for (auto i = _items.begin(); i != _items.end() && full();) {
                if (i->kind != item.kind) {
                    ++i;
                    continue;
                }
                if (frame) _frame_bytes -= bytesOf(*i);
                i = _items.erase(i);
                --count;
                ++_dropped;
            }
            ++count;
            _frame_bytes += bytes;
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
        if (out->kind == Item::Frame) _frame_bytes -= bytesOf(*out);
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
    static std::size_t bytesOf(const Item& item) { return item.values.size() * sizeof(float); }

    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<Item> _items;
    std::size_t _frames = 0, _marks = 0, _frame_bytes = 0;
    const std::size_t _max_frames, _max_frame_bytes, _max_marks;
    unsigned long long _dropped = 0;
};

}  // namespace vorxros2
