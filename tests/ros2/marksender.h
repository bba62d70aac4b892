// Sending one mark through a server: the simulator hands each mark to every
// client, so the bridge publishes it.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "support/quietclient.h"

namespace vorxros2 {

class MarkSender final : public vorxtest::QuietClient
{
public:
    int echoed = 0;

protected:
    void markReceived(int, const vorx::String&) override { ++echoed; }
};

// Connects to address, waits (boundedly) until the server is on-line, sends
// the mark and waits for its own copy to come back, which tells that the
// server has handed it on. False when any step did not happen.
inline bool sendMark(const std::string& address, int number, const std::string& name)
{
    MarkSender sender;
    if (!sender.connectTo(address.c_str())) return false;
    const auto until = [&](bool (*done)(const MarkSender&)) {
        for (int i = 0; i < 4000 && sender.isActive() && !done(sender); ++i) {
            while (sender.checkForEvent()) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done(sender);
    };
    if (!until([](const MarkSender& s) { return s.isOnLine(); })) return false;
    sender.sendStartMark(number, name);
    const bool echoed = until([](const MarkSender& s) { return s.echoed > 0; });
    sender.disconnect();
    return echoed;
}

}  // namespace vorxros2
