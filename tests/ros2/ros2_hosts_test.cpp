// vorx-ros2 beyond one machine: network namespaces joined by a bridge stand
// for hosts (vorx-sim on one, the bridge on another, readers on three more
// and, later, one more). Every reader receives every frame in order; a reader
// that joins late gets the marks; the simulator stopped and started again is
// followed and the readers go on. The whole network lives in namespaces of
// the test's own (see ddsnetwork.h).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ddsnetwork.h"
#include "marksender.h"
#include "rosreceived.h"
#include "toolprocess.h"

using namespace vorxros2;
using namespace tooltest;

namespace {

constexpr int kSim = 1, kBridge = 2, kFirstReader = 3, kReaders = 3,
              kLate = kFirstReader + kReaders;

std::unique_ptr<ToolProcess> startSim(const TempDir& dir, const std::string& tag)
{
    auto sim = std::make_unique<ToolProcess>(
        Hosts::ip(),
        Hosts::on(
            kSim, VORX_SIM_PATH,
            {"--bind", Hosts::address(kSim), "--bvh",
             std::string(VORX_SOURCE_DIR) + "/data/bvh/cmu_small_clip_75f.bvh", "--fps", "60"}),
        dir, tag);
    EXPECT_TRUE(sim->waitForError("listening on", 30.0)) << sim->errors();
    return sim;
}

// The frame numbers a reader got, in arrival order, cut into runs where the
// number went down (a new server).
std::vector<std::vector<int>> runs(const Received& r)
{
    std::vector<std::vector<int>> out;
    for (const FrameInfo& f : r.frame_list) {
        if (out.empty() || f.number <= out.back().back()) out.emplace_back();
        out.back().push_back(f.number);
    }
    return out;
}

TEST(RosHosts, ReadersOnOtherHostsGetEveryFrameInOrderTheMarksAndTheRestartedServer)
{
    Hosts hosts(kLate);
    ASSERT_TRUE(hosts.ok());
    TempDir dir;
    auto sim = startSim(dir, "sim");
    std::vector<std::unique_ptr<ToolProcess>> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back(
            new ToolProcess(Hosts::ip(), Hosts::on(kFirstReader + r, VORX_READER_PATH, {"/vorx"}),
                            dir, "reader" + std::to_string(r)));
    ToolProcess bridge(Hosts::ip(), Hosts::on(kBridge, VORX_ROS2_PATH, {Hosts::address(kSim)}), dir,
                       "bridge");

    std::vector<Received> got(kReaders);
    for (int r = 0; r < kReaders; ++r)
        ASSERT_TRUE(waitFor(*readers[std::size_t(r)], &got[std::size_t(r)], 120.0,
                            [](const Received& g) { return g.frame_list.size() >= 120; }))
            << "reader " << r << ":\n"
            << readers[std::size_t(r)]->errors() << "\nbridge:\n"
            << bridge.errors();

    // A mark, sent from the switch through the simulator.
    ASSERT_TRUE(sendMark(Hosts::address(kSim), 42, "take 42"));
    for (int r = 0; r < kReaders; ++r)
        ASSERT_TRUE(
            waitFor(*readers[std::size_t(r)], &got[std::size_t(r)], 60.0,
                    [](const Received& g) { return g.marks.count("/vorx 42 take 42") > 0; }))
            << "reader " << r;
    ToolProcess late(Hosts::ip(), Hosts::on(kLate, VORX_READER_PATH, {"/vorx"}), dir, "late");
    Received late_got;
    ASSERT_TRUE(waitFor(late, &late_got, 60.0,
                        [](const Received& g) { return g.marks.count("/vorx 42 take 42") > 0; }))
        << late.output() << late.errors();

    // The server goes and comes back: the bridge connects again and the
    // readers go on with the new server's frames.
    std::vector<std::size_t> before(kReaders);
    for (int r = 0; r < kReaders; ++r) before[std::size_t(r)] = runs(got[std::size_t(r)]).size();
    sim.reset();
    sim = startSim(dir, "sim2");
    for (int r = 0; r < kReaders; ++r) {
        const std::size_t n = before[std::size_t(r)];
        ASSERT_TRUE(waitFor(*readers[std::size_t(r)], &got[std::size_t(r)], 120.0,
                            [n](const Received& g) {
                                const auto rs = runs(g);
                                return rs.size() > n && rs.back().size() >= 60;
                            }))
            << "reader " << r << "\nbridge:\n"
            << bridge.errors();
    }
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(30.0), 0) << bridge.errors();
    for (auto& reader : readers) reader->signal(SIGTERM);
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(readers[std::size_t(r)]->wait(30.0), 0);
        got[std::size_t(r)] = parseReceived(readers[std::size_t(r)]->output());
    }

    // Every frame, in order: within each server's run the numbers go up by
    // one, and every reader has every frame of the runs the others have
    // (the first may start later for a reader that matched later).
    for (int r = 0; r < kReaders; ++r) {
        const auto rs = runs(got[std::size_t(r)]);
        ASSERT_GE(rs.size(), 2u) << "reader " << r;
        for (const std::vector<int>& run : rs)
            for (std::size_t i = 1; i < run.size(); ++i)
                ASSERT_EQ(run[i], run[i - 1] + 1) << "reader " << r << " lost or reordered a frame";
        const auto first = runs(got[0]);
        ASSERT_EQ(rs.size(), first.size()) << "reader " << r;
        for (std::size_t k = 1; k < rs.size(); ++k) {
            EXPECT_EQ(rs[k].front(), first[k].front()) << "reader " << r << " run " << k;
            EXPECT_EQ(rs[k].back(), first[k].back()) << "reader " << r << " run " << k;
        }
        EXPECT_EQ(rs[0].back(), first[0].back()) << "reader " << r;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (!enterOwnNetwork(&argc, argv, "eth0", "--mount")) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
