// The non-blocking writer against a scripted sink: what the sink is offered,
// what gets queued, and the order in which bytes leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Nk/nonblockingwriter.h"

namespace {

// Takes at most `capacity` bytes per call, and fails every call from
// `fail_from_call` on; records what it was offered and what it took.
class ScriptedWriter : public NkNonBlockingWriter
{
public:
    int writeWithoutBlocking(const void* data, std::size_t n) override
    {
        offered.push_back(n);
        if (fail_from_call >= 0 && offered.size() > static_cast<std::size_t>(fail_from_call)) {
            return -1;
        }
        const std::size_t k = std::min(n, capacity);
        taken.append(static_cast<const char*>(data), k);
        return static_cast<int>(k);
    }

    std::size_t capacity = static_cast<std::size_t>(-1);
    int fail_from_call = -1;  // 0-based index of the first failing call
    std::vector<std::size_t> offered;
    std::string taken;
};

std::string bytes(std::size_t n, char first = 'a')
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
    return s;
}

TEST(NonBlockingWriter, EmptyWriteCallsNoSink)
{
    ScriptedWriter writer;
    EXPECT_EQ(writer.write(nullptr, 0), 0);
    EXPECT_EQ(writer.sendBufferedData(), 0);
    EXPECT_TRUE(writer.offered.empty());
}

TEST(NonBlockingWriter, QueuesWhatTheSinkLeavesAndSendsItLater)
{
    ScriptedWriter writer;
    const std::string data = bytes(100);
    writer.capacity = 40;
    EXPECT_EQ(writer.write(data.data(), data.size()), 100);
    EXPECT_EQ(writer.nBufferedBytes(), 60u);

    writer.capacity = static_cast<std::size_t>(-1);
    EXPECT_EQ(writer.sendBufferedData(), 60);
    EXPECT_EQ(writer.nBufferedBytes(), 0u);
    EXPECT_EQ(writer.taken, data);
    EXPECT_EQ(writer.offered, (std::vector<std::size_t>{100, 60}));
}

// New bytes wait behind queued ones even when the sink has room again only
// for part of the queue.
TEST(NonBlockingWriter, NewBytesGoBehindQueuedOnes)
{
    ScriptedWriter writer;
    const std::string first = bytes(100, 'a');
    const std::string second = bytes(30, 'A');
    writer.capacity = 40;
    writer.write(first.data(), first.size());
    writer.capacity = 0;
    EXPECT_EQ(writer.write(second.data(), second.size()), 30);
    EXPECT_EQ(writer.offered, (std::vector<std::size_t>{100, 60}));  // only the queued run
    EXPECT_EQ(writer.nBufferedBytes(), 90u);

    writer.capacity = 10;
    const std::string third = "xyz";
    EXPECT_EQ(writer.write(third.data(), third.size()), 3);
    EXPECT_EQ(writer.nBufferedBytes(), 83u);

    writer.capacity = static_cast<std::size_t>(-1);
    EXPECT_EQ(writer.sendBufferedData(), 83);
    EXPECT_EQ(writer.taken, first + second + third);
}

TEST(NonBlockingWriter, QueuedBytesLeaveOneSegmentRunAtATime)
{
    ScriptedWriter writer;
    const std::string data = bytes(200000);
    writer.capacity = 0;
    EXPECT_EQ(writer.write(data.data(), data.size()), 200000);
    EXPECT_EQ(writer.nBufferedBytes(), 200000u);

    writer.offered.clear();
    writer.capacity = static_cast<std::size_t>(-1);
    EXPECT_EQ(writer.sendBufferedData(), 200000);
    EXPECT_EQ(writer.offered, (std::vector<std::size_t>{65536, 65536, 65536, 3392}));
    EXPECT_EQ(writer.taken, data);
}

TEST(NonBlockingWriter, SinkFailureKeepsNothingNewAndLeavesTheQueue)
{
    struct Case
    {
        const char* name;
        std::size_t queued;       // bytes queued before the failing call
        int fail_from_call;       // counted from the failing write's first offer
        std::size_t left_queued;  // queue after the failure
    };
    const Case cases[] = {
        {"direct offer fails", 0, 0, 0},
        {"queued run fails", 60, 0, 60},
        {"second queued run fails", 200000, 1, 200000 - 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWriter writer;
        const std::string old_bytes = bytes(c.queued);
        writer.capacity = 0;
        writer.write(old_bytes.data(), old_bytes.size());
        ASSERT_EQ(writer.nBufferedBytes(), c.queued);

        writer.capacity = static_cast<std::size_t>(-1);
        writer.fail_from_call = static_cast<int>(writer.offered.size()) + c.fail_from_call;
        const std::string data = bytes(10, 'Q');
        EXPECT_EQ(writer.write(data.data(), data.size()), -1);
        EXPECT_EQ(writer.nBufferedBytes(), c.left_queued);
        EXPECT_EQ(writer.taken, old_bytes.substr(0, c.queued - c.left_queued));
        EXPECT_EQ(writer.sendBufferedData(), c.queued == 0 ? 0 : -1);
    }
}

TEST(NonBlockingWriter, DiscardDropsTheQueue)
{
    ScriptedWriter writer;
    const std::string data = bytes(70000);
    writer.capacity = 0;
    writer.write(data.data(), data.size());
    writer.discardBufferedData();
    EXPECT_EQ(writer.nBufferedBytes(), 0u);
    writer.capacity = static_cast<std::size_t>(-1);
    writer.write("z", 1);
    EXPECT_EQ(writer.taken, "z");
}

}  // namespace
