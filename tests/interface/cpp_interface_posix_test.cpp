// vorx::Client's connect under POSIX signals, as shipped in
// libvorxclientsdk_cpp: SA_RESTART is POSIX's alone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "cpp_interface_fixture.h"
#include "support/listeners.h"

namespace {

// A signal during a connect to a host that does not answer: a handler
// without SA_RESTART cuts the connect short, one with SA_RESTART lets the
// kernel carry on with it.
class InterruptedConnect : public CppInterface
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dropping.ready());
        ASSERT_EQ(::sigaction(SIGALRM, nullptr, &previous), 0);
    }
    void TearDown() override
    {
        if (signaller.joinable()) signaller.join();
        ::sigaction(SIGALRM, &previous, nullptr);
    }
    // Sends this thread SIGALRM 0.2 s from now (with flags for its handler),
    // then runs after.
    void alarmDuringConnect(int flags, std::function<void()> after)
    {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        action.sa_flags = flags;
        ASSERT_EQ(::sigaction(SIGALRM, &action, nullptr), 0);
        const pthread_t connecting = ::pthread_self();
        signaller = std::thread([connecting, after] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::pthread_kill(connecting, SIGALRM);
            after();
        });
    }

    vorxtest::SynDroppingListener dropping{vorxtest::nextLoopbackAddress()};
    struct sigaction previous = {};
    std::thread signaller;
    std::atomic<bool> returned{false};
};

TEST_F(InterruptedConnect, FailsWithoutRestartAndLeavesTheClientIdle)
{
    // Should the connect wait on, the freed queue ends it (as a success)
    // rather than the kernel's two minutes.
    alarmDuringConnect(0, [this] {
        for (int i = 0; i < 400 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!returned) dropping.freeQueue();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connectTo(dropping.address().c_str()));
    returned = true;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(log, Log{"error: Error connecting to " + dropping.address() +
                       " on port 4161: Interrupted system call"});
    EXPECT_FALSE(client.isActive());
    log.clear();

    ASSERT_TRUE(server.listening()) << server.error();
    ASSERT_TRUE(client.connectTo(server.address().c_str()));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.sendHeader());
    ASSERT_TRUE(handle());
    EXPECT_EQ(log, Log{"established"});
}

TEST_F(InterruptedConnect, GoesOnWithRestart)
{
    alarmDuringConnect(SA_RESTART, [this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        dropping.freeQueue();
    });
    // The retransmitted SYN (about a second after the first) gets through.
    EXPECT_TRUE(client.connectTo(dropping.address().c_str()));
    EXPECT_TRUE(log.empty()) << log[0];
    EXPECT_TRUE(client.isActive());
}

}  // namespace
