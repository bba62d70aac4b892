// The protocol core (vorxcore, through its C ABI) on an arbitrary server byte
// stream, fed from memory: once whole and once in pieces of a size the input
// chooses, with the events taken after each piece. Both must give the same
// events, and each event must be well formed; the end is reported after the
// stream, and must end the connection at once.
//
// Input: one byte of options, then the stream.
//   bit 0      the stream follows a valid header (otherwise it starts raw)
//   bits 1..3  the pieces of the second run: 2^n bytes
//   bit 4      the end is a failure (otherwise a close)
//   bit 5      each event is answered with a request, as an application would
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "vorxcore.h"

namespace {

bool isTimecode(const int32_t* t)
{
    const bool null = t[0] == 255 && t[1] == 255 && t[2] == 255 && t[3] == 255;
    const bool valid = t[0] >= 0 && t[0] <= 99 && t[1] >= 0 && t[1] <= 59 && t[2] >= 0 &&
                       t[2] <= 59 && t[3] >= 0 && t[3] <= 29;
    return null || valid;
}

class Run
{
public:
    explicit Run(bool requests) : _core(vorx_core_create()), _requests(requests)
    {
        VORX_FUZZ_CHECK(_core != nullptr);
        vorx_core_set_diagnostic_callback(_core, &Run::diagnose, nullptr);
        vorx_core_set_sampling_enabled(_core, 1);
        VORX_FUZZ_CHECK(vorx_core_connection_opened(_core) == VORX_CORE_OK);
    }
    ~Run() { vorx_core_destroy(_core); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void feed(const std::uint8_t* data, std::size_t n, double time)
    {
        const int status = vorx_core_feed(_core, data, n, time);
        // Only a bad header ends the connection from inside.
        VORX_FUZZ_CHECK(status == VORX_CORE_OK || !vorx_core_is_active(_core));
        takeEvents();
    }
    void end(int how)
    {
        if (vorx_core_is_active(_core)) {
            VORX_FUZZ_CHECK(vorx_core_connection_ended(_core, how) == VORX_CORE_OK);
        }
        takeEvents();
        // Reported, the end is handled at once.
        VORX_FUZZ_CHECK(!vorx_core_is_active(_core));
        VORX_FUZZ_CHECK(n_closed <= 1);
    }

    std::string trace;
    int n_closed = 0;

private:
    static void diagnose(void*, const char* line) { VORX_FUZZ_CHECK(line != nullptr); }

    void takeEvents()
    {
        VorxCoreEvent e;
        // A packet of at least 3 bytes makes at most one event, besides the
        // closing: bounded by the stream.
        for (int i = 0; i < 70000 && vorx_core_next_event(_core, &e); ++i) {
            VORX_FUZZ_CHECK(n_closed == 0);
            check(e);
            trace += describe(e);
            if (e.type == VORX_CORE_CONNECTION_CLOSED) ++n_closed;
            float values[8];
            const int n = vorx_core_sample(_core, values, 8, 0.004);
            VORX_FUZZ_CHECK(n >= 0 && n <= 8);
            if (_requests) request(e);
        }
    }

    void check(const VorxCoreEvent& e)
    {
        VORX_FUZZ_CHECK(e.type >= VORX_CORE_CONNECTION_ESTABLISHED && e.type <= VORX_CORE_MARK);
        switch (e.type) {
            case VORX_CORE_FRAME:
                VORX_FUZZ_CHECK(e.value_count == vorx_core_channel_count(_core));
                VORX_FUZZ_CHECK((e.values == nullptr) == (e.value_count == 0));
                VORX_FUZZ_CHECK(isTimecode(e.timecode));
                break;
            case VORX_CORE_MARK:
                VORX_FUZZ_CHECK(e.mark_type == VORX_CORE_START_MARK ||
                                e.mark_type == VORX_CORE_END_MARK);
                VORX_FUZZ_CHECK(e.texts[0] != nullptr);
                break;
            case VORX_CORE_JOINT_PROPERTY:
                VORX_FUZZ_CHECK(e.texts[2] != nullptr);
                break;
            case VORX_CORE_ATTACH_JOINT:
                VORX_FUZZ_CHECK(e.texts[1] != nullptr);
                break;
            case VORX_CORE_ERROR:
                VORX_FUZZ_CHECK(e.texts[0] != nullptr && e.texts[0][0] != '\0');
                break;
            case VORX_CORE_SKELETON_CHANGED: {
                const int n = vorx_core_joint_count(_core);
                for (int j = 0; j < n; ++j) {
                    VORX_FUZZ_CHECK(vorx_core_joint_name(_core, j) != nullptr);
                    const int parent = vorx_core_joint_parent(_core, j);
                    VORX_FUZZ_CHECK(parent >= -1 && parent < n);
                    const int k = vorx_core_joint_transform_count(_core, j);
                    VORX_FUZZ_CHECK(k >= 0 && k <= 6);
                    for (int t = 0; t < k; ++t) {
                        int32_t type = -1, axis = -1;
                        VORX_FUZZ_CHECK(vorx_core_joint_transform(_core, j, t, &type, &axis,
                                                                  nullptr) == VORX_CORE_OK);
                        VORX_FUZZ_CHECK((type == 0 || type == 1) && axis >= 0 && axis <= 2);
                    }
                }
                break;
            }
            default:
                break;
        }
    }

    // The event with what it carries, values by their bits.
    static std::string describe(const VorxCoreEvent& e)
    {
        std::string out = std::to_string(e.type) + " " + std::to_string(e.number) + " " +
                          std::to_string(e.mark_type) + " " + std::to_string(e.on_line) +
                          std::to_string(e.streaming);
        for (int i = 0; i < 3; ++i) {
            if (e.texts[i]) out += std::string(" ") + e.texts[i];
        }
        if (e.type == VORX_CORE_FRAME) {
            out.append(reinterpret_cast<const char*>(e.values),
                       sizeof(float) * std::size_t(e.value_count));
            for (int32_t t : e.timecode) out += " " + std::to_string(t);
        }
        return out + "\n";
    }

    void request(const VorxCoreEvent& e)
    {
        int status = VORX_CORE_OK;
        switch (e.type) {
            case VORX_CORE_ON_LINE_CHANGED:
                status = vorx_core_begin_streaming(_core);
                break;
            case VORX_CORE_FRAME:
                status = vorx_core_send_start_mark(_core, e.number, "take");
                break;
            case VORX_CORE_ATTACH_JOINT:
                status = vorx_core_joint_attached(_core, e.texts[0], e.texts[1]);
                break;
            case VORX_CORE_STREAMING_CHANGED:
                status = vorx_core_end_streaming(_core);
                break;
            default:
                return;
        }
        VORX_FUZZ_CHECK(status == VORX_CORE_OK || status == VORX_CORE_WRONG_STATE ||
                        status == VORX_CORE_REFUSED);
        const void* bytes = nullptr;
        vorx_core_consume_output(_core, vorx_core_output(_core, &bytes) / 2);
    }

    VorxCore* _core;
    bool _requests;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const unsigned options = data[0];
    std::vector<std::uint8_t> stream;
    if (options & 1) stream = {'v', 'o', 'r', 'x'};
    stream.insert(stream.end(), data + 1, data + size);
    const std::size_t piece = std::size_t(1) << ((options >> 1) & 7);
    const int how = (options & 16) ? VORX_CORE_END_FAILED : VORX_CORE_END_CLOSED;
    const bool requests = (options & 32) != 0;

    Run whole(requests);
    whole.feed(stream.data(), stream.size(), 1.0);
    whole.end(how);

    Run pieces(requests);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        pieces.feed(stream.data() + at, std::min(piece, stream.size() - at),
                    1.0 + double(at) * 1e-6);
    }
    pieces.end(how);
    VORX_FUZZ_CHECK(whole.trace == pieces.trace);
    return 0;
}
