/*
 * Serves the viewer's assets over HTTP and streams messages and frames to the connected pages over
 * WebSockets, through civetweb. Each page has a writer thread: the server's methods hand shared
 * messages to the pages, and the writers send them, so a slow page does not hold up a publisher.
 * Queued text goes out in order, while of frames only the newest per subject waits, released by
 * the page's acknowledgements. Commands from pages collect in a list until takeCommands() drains
 * it. Where both locks are needed, the server's mutex is taken before a page's, and neither is
 * held during a socket write.
 */
#include "viewserver.h"

#include <arpa/inet.h>
#include <civetweb.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "assets.h"
#include "toolclient.h"

namespace vorxtools {

namespace {

// A page's queue is bounded by count as well as by bytes, since many tiny messages would cost more
// in bookkeeping than their bytes show.
constexpr std::size_t kMaxQueuedMessages = 4096;
// Commands that arrive while this many wait for takeCommands() are dropped.
constexpr std::size_t kMaxCommands = 256;
// Longest text message a page may send: a mark with the longest name.
constexpr std::size_t kMaxPageMessage = kMaxMarkName + 64;
// A page's latency figure: the median of this many acknowledgements, sent
// to it this often.
constexpr std::size_t kLatencySamples = 64;
constexpr auto kLatencyPeriod = std::chrono::milliseconds(500);
// How long stop() lets the pages' writers say goodbye.
constexpr auto kGoodbyeTime = std::chrono::milliseconds(500);

// WebSocket close codes the page tells apart (RFC 6455, and 4000 of the
// private range: fell behind, come back).
constexpr int kCloseGoingAway = 1001;
constexpr int kCloseInvalidText = 1007;
constexpr int kCloseFellBehind = 4000;

// One buffer is shared by all the pages a message goes to and by the stored state. It is const, so
// a writer can read it with no lock held, and it lives until the last holder lets go.
typedef std::shared_ptr<const std::string> Message;

Message share(std::string text)
{
    return std::make_shared<const std::string>(std::move(text));
}

// Wall-clock time, not a steady clock, because it is compared with the epoch arrival time stored
// inside each frame.
double epochMs()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// This and the next four functions are plain callbacks for civetweb. The server pointer is the one
// start() registers with the handlers, so the ViewServer must outlive the context; stop() ends the
// context first.
int onRequest(mg_connection* conn, void* server)
{
    return static_cast<ViewServer*>(server)->handleRequest(conn);
}

int onWebSocketConnect(const mg_connection* conn, void* server)
{
    return static_cast<ViewServer*>(server)->acceptWebSocket(conn);
}

void onWebSocketReady(mg_connection* conn, void* server)
{
    static_cast<ViewServer*>(server)->pageReady(conn);
}

// The return value decides the connection's fate: nonzero keeps it open, 0 makes civetweb close
// it.
int onWebSocketData(mg_connection* conn, int bits, char* data, size_t size, void* server)
{
    return static_cast<ViewServer*>(server)->pageData(conn, bits, data, size);
}

void onWebSocketClose(const mg_connection* conn, void* server)
{
    static_cast<ViewServer*>(server)->pageClosed(conn);
}

int onLog(const mg_connection*, const char*)
{
    return 1;  // civetweb's own log lines are not the tool's output
}

// Accepts decimal numbers in int range and leaves *out alone on failure. An empty text fails,
// which callers rely on for missing fields.
bool parseInt32(const std::string& text, int* out)
{
    // The longest int, -2147483648, has 11 characters.
    if (text.empty() || text.size() > 11) return false;
    char* end = nullptr;
    errno = 0;
    // strtoll reports overflow only through errno, which is why errno is cleared just before. For
    // a lone "-" it converts nothing and end stays on the "-", so the test of *end refuses it.
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    // strtoll would also take leading blanks and a plus sign; " 5" and "+5" are refused here.
    if (!(std::isdigit((unsigned char)text[0]) || text[0] == '-')) return false;
    *out = int(v);
    return true;
}

// The length of the well-formed UTF-8 sequence at p (at most n bytes), or 0.
std::size_t utf8Length(const unsigned char* p, std::size_t n)
{
    // Needs n to be at least 1, as the first byte is read unchecked.
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;  // overlong
        if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;  // overlong
        if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
        // Bytes 0x80 to 0xbf can only continue a sequence, 0xc0 and 0xc1 could only start an
        // overlong one, and from 0xf5 on the value would pass U+10FFFF.
        return 0;
    }
    // The length is tested first, so a sequence cut off at the end of the data is refused without
    // reading past it.
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if ((p[i] & 0xc0) != 0x80) return 0;
    return len;
}

// Compares without regard to case, as HTTP header names require. The loop ends at the shorter
// name's terminator, so the last comparison is true only if both ended together.
bool sameName(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
    return *a == *b;
}

// A close frame's payload: the code, big-endian, then the reason.
std::string closePayload(int code, const std::string& reason)
{
    // Code 1001 is 0x03e9 and becomes the bytes 03 e9.
    std::string out;
    out += char((code >> 8) & 0xff);
    out += char(code & 0xff);
    return out + reason.substr(0, 123);  // a control frame carries at most 125 bytes
}

// Every answer of the viewer's, errors included, forbids framing by other
// sites and sniffing.
void addCommonHeaders(mg_connection* conn)
{
    mg_response_header_add(conn, "Cache-Control", "no-cache", -1);
    mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
    mg_response_header_add(conn, "X-Frame-Options", "DENY", -1);
    mg_response_header_add(conn, "Content-Security-Policy",
                           "default-src 'self'; connect-src 'self'; frame-ancestors 'none'", -1);
}

// Answers with a short plain text and returns the status, which tells civetweb that the request
// has been handled. For HEAD the length is still stated but the body is left out.
int sendError(mg_connection* conn, int status, const char* text, bool head)
{
    const std::size_t size = std::strlen(text);
    mg_response_header_start(conn, status);
    mg_response_header_add(conn, "Content-Type", "text/plain; charset=utf-8", -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(size).c_str(), -1);
    if (status == 405) mg_response_header_add(conn, "Allow", "GET, HEAD", -1);
    addCommonHeaders(conn);
    mg_response_header_send(conn);
    if (!head) mg_write(conn, text, size);
    return status;
}

}  // namespace

// Walks the data one sequence at a time and stops at the first malformed one. Empty data is valid.
bool validUtf8(const char* data, std::size_t size)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size;) {
        const std::size_t len = utf8Length(p + i, size - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Returns the text as a quoted JSON string that is valid UTF-8 whatever bytes came in, so that one
// bad name cannot make a whole text message invalid.
std::string jsonUtf8(const std::string& text)
{
    std::string out = "\"";
    out.reserve(text.size() + 2);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            appendJsonByte(&out, c);
            ++i;
            continue;
        }
        const std::size_t len = utf8Length(p + i, text.size() - i);
        if (len == 0) {
            out += "\xef\xbf\xbd";  // U+FFFD
            // Only one byte is skipped, so the scan picks up again at the next possible start. The
            // bytes e2 82 41 give two replacement characters, for e2 and 82, and then the letter
            // A.
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out + "\"";
}

// One connected page and its writer. The mutex guards everything below except conn, which is set
// before the writer starts, and the writer thread object, which only the connection's own
// callbacks touch. The server's methods change the fields and wake the writer; run() does the
// ordinary sending.
struct ViewServer::Page
{
    struct Subject
    {
        Message frame;  // the newest not yet written
        // Frames written but not yet acknowledged. At kFramesInFlight the subject's next frame
        // waits, and newer ones replace it meanwhile.
        int in_flight = 0;
        // The frames written and not yet acknowledged: number, and when the
        // tool received it (epoch ms).
        std::deque<std::pair<std::int32_t, double>> written;
        std::deque<double> latencies;  // the newest, ms
        std::chrono::steady_clock::time_point reported;
    };

    // Belongs to civetweb and may be reused after pageClosed() returns, so the writer must have
    // ended by then.
    mg_connection* conn = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> history;  // written first, not counted against the limit
    std::deque<Message> queue;
    // The sum of the sizes in queue. Each path that adds to, takes from or clears queue must
    // adjust it, or push() would judge the page by a wrong figure.
    std::size_t queued_bytes = 0;
    std::vector<Subject> subjects;
    std::size_t next_subject = 0;  // where the round of frames goes on
    // Tells the writer to end without sending anything more. It is set when the connection closes,
    // when a write fails and after a close frame has gone out.
    bool closing = false;
    int close_code = 0;  // to be sent, with close_reason, and then the writer ends
    std::string close_reason;
    bool done = false;  // the writer has returned
    std::thread writer;

    explicit Page(int n_subjects) : subjects(std::size_t(n_subjects)) {}

    // Under the server's mutex.
    void push(const Message& m)
    {
        // Once a close is due nothing more is queued. On overflow the waiting messages are
        // discarded together instead of dropping a few, since a page with gaps in its messages
        // would show a wrong state; the page gets the close code and is expected to connect again
        // for a fresh start.
        std::lock_guard<std::mutex> lock(mutex);
        if (close_code || closing) return;
        // One message goes whatever its size (a large skeleton), after the
        // rest has been written.
        if (!queue.empty() &&
            (queued_bytes + m->size() > kMaxQueuedBytes || queue.size() >= kMaxQueuedMessages)) {
            close_code = kCloseFellBehind;
            close_reason = "the page fell behind: " + std::to_string(queued_bytes + m->size()) +
                           " bytes were not taken; it starts again";
            queue.clear();
            queued_bytes = 0;
        } else {
            queue.push_back(m);
            queued_bytes += m->size();
        }
        wake.notify_one();
    }

    // Call with the mutex held; it is part of the writer's wait condition.
    bool frameReady() const
    {
        for (const Subject& s : subjects)
            if (s.frame && s.in_flight < kFramesInFlight) return true;
        return false;
    }

    // Replaces the waiting frame rather than queueing behind it, so a slow page skips frames and
    // does not lag further and further. A null message withdraws a frame that has not been written
    // yet.
    void setFrame(int subject, const Message& m)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Subject& s = subjects[std::size_t(subject)];
        // A writer waiting for an acknowledgement has no use for a wake-up.
        const bool wanted = !s.frame && s.in_flight < kFramesInFlight;
        // The wake-up test above has to come before this assignment, because it asks whether the
        // slot was empty. If a frame was already waiting with room to send it, the writer has been
        // woken for it.
        s.frame = m;
        if (wanted && m) wake.notify_one();
    }

    void acknowledge(int subject, std::int32_t frame)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Subject& s = subjects[std::size_t(subject)];
        // Stops at zero, so surplus acknowledgements cannot build up credit for more than
        // kFramesInFlight frames at once.
        s.in_flight = std::max(0, s.in_flight - 1);
        noteLatency(subject, frame);
        if (s.frame) wake.notify_one();
    }

    // From a frame's arrival at the tool to the page's acknowledgement, sent
    // once it has drawn the frame: what the page shows is that much behind
    // the stream, with the acknowledgement's way back.
    void noteLatency(int subject, std::int32_t frame)
    {
        // Runs under the page's mutex, which acknowledge() holds. Frames older than the
        // acknowledged one are dropped unmeasured: with 10, 11 and 12 written, an acknowledgement
        // of 12 discards 10 and 11 and times 12. A number that matches nothing empties the list
        // and gives no sample.
        Subject& s = subjects[std::size_t(subject)];
        while (!s.written.empty() && s.written.front().first != frame) s.written.pop_front();
        if (s.written.empty()) return;
        // The wall clock can be set back between arrival and acknowledgement; the difference is
        // then counted as 0.
        s.latencies.push_back(std::max(0.0, epochMs() - s.written.front().second));
        s.written.pop_front();
        if (s.latencies.size() > kLatencySamples) s.latencies.pop_front();
        const auto now = std::chrono::steady_clock::now();
        if (now - s.reported < kLatencyPeriod || close_code || closing) return;
        s.reported = now;
        // Sorts a copy, because latencies must keep its arrival order for the oldest sample to be
        // the one dropped. With an even count the upper middle value is taken: of 4 samples, the
        // third smallest.
        std::vector<double> sorted(s.latencies.begin(), s.latencies.end());
        std::sort(sorted.begin(), sorted.end());
        char text[160];
        std::snprintf(text, sizeof text,
                      "{\"type\":\"latency\",\"subject\":%d,\"median\":%.1f,\"max\":%.1f,"
                      "\"samples\":%zu}",
                      subject, sorted[sorted.size() / 2], sorted.back(), sorted.size());
        Message m = share(text);
        // Queued directly, as push() would lock the mutex already held here. The bytes are still
        // counted, since run() subtracts them when it takes the message out.
        queue.push_back(m);
        queued_bytes += m->size();
        wake.notify_one();
    }

    // Reads the frame number from bytes 4 to 7 and the arrival time, a double, from bytes 16 to
    // 23, both little-endian. Building them byte by byte works whatever the host's byte order or
    // the buffer's alignment. A frame shorter than 24 bytes goes unrecorded, so it gives no
    // latency.
    static void noteWritten(Subject* s, const std::string& frame)
    {
        if (frame.size() < 24) return;
        const unsigned char* b = reinterpret_cast<const unsigned char*>(frame.data());
        std::uint32_t number = 0;
        std::uint64_t bits = 0;
        // Starts from the highest byte: 2c 01 00 00 is read as 00, 00, 01, 2c and gives 300.
        for (int i = 3; i >= 0; --i) number = (number << 8) | b[4 + i];
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[16 + i];
        double arrival;
        std::memcpy(&arrival, &bits, sizeof arrival);
        s->written.emplace_back(std::int32_t(number), arrival);
        if (s->written.size() > std::size_t(kFramesInFlight) * 4) s->written.pop_front();
    }

    // The first close wins: a page already told that it fell behind keeps that code when the
    // viewer stops. The frame itself is sent by the writer, so this call does not block on the
    // socket.
    void closeWith(int code, std::string reason)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing || close_code) return;
        close_code = code;
        close_reason = std::move(reason);
        wake.notify_one();
    }

    // The writer's loop. After each wake-up it sends one item: the history first, then the queue
    // in order, then a frame. Text therefore goes ahead of frames, and a state message queued
    // before a frame was published reaches the page before that frame.
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] {
                return closing || close_code || !history.empty() || !queue.empty() || frameReady();
            });
            if (closing) break;
            if (close_code) {
                const std::string payload = closePayload(close_code, close_reason);
                // Unlocked for the write, so that a page slow to read blocks only its own writer
                // and not the threads that call push() or setFrame() under the server's mutex.
                lock.unlock();
                mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload.data(),
                                   payload.size());
                lock.lock();
                closing = true;
                break;
            }
            Message m;
            int opcode = MG_WEBSOCKET_OPCODE_TEXT;
            if (!history.empty()) {
                m = history.front();
                history.pop_front();
            } else if (!queue.empty()) {
                m = queue.front();
                queue.pop_front();
                queued_bytes -= m->size();
            } else {
                // Takes the first ready subject from next_subject on and starts the next round
                // just after it, so one busy subject cannot starve the others. With 3 subjects,
                // next_subject 1 and only subject 2 ready, k is 1, subject 2 is sent and
                // next_subject becomes 0.
                for (std::size_t k = 0; k < subjects.size(); ++k) {
                    Subject& s = subjects[(next_subject + k) % subjects.size()];
                    if (s.frame && s.in_flight < kFramesInFlight) {
                        m.swap(s.frame);
                        // Counted and noted before the lock is released, since the acknowledgement
                        // can arrive as soon as the frame is written.
                        ++s.in_flight;
                        noteWritten(&s, *m);
                        next_subject = (next_subject + k + 1) % subjects.size();
                        break;
                    }
                }
                opcode = MG_WEBSOCKET_OPCODE_BINARY;
            }
            lock.unlock();
            // The local m keeps the buffer alive here, even if the server replaces or clears its
            // own copy meanwhile.
            const int written = mg_websocket_write(conn, opcode, m->data(), m->size());
            lock.lock();
            if (written <= 0) {
                closing = true;
                break;
            }
        }
        // Set on each way out of the loop; stop() waits for it.
        done = true;
        wake.notify_all();
    }
};

// Turns a page's text into a command. *out is written only on success, and then only in the fields
// that belong to the kind found. A subject of -1 means that none was named; whether the number is
// in range is left to the caller.
bool parsePageCommand(const char* data, std::size_t size, PageCommand* out)
{
    const std::string text(data, size);
    if (text == "take start" || text == "take start anyway" || text == "take stop") {
        out->kind = text == "take stop" ? PageCommand::StopTake : PageCommand::StartTake;
        out->anyway = text == "take start anyway";
        out->subject = -1;
        return true;
    }
    for (const char* word : {"begin", "end", "reconnect"}) {
        const std::string w = word;
        if (text.compare(0, w.size(), w) != 0) continue;
        int subject = -1;
        // "begin" alone leaves the subject at -1 and "begin 2" gives 2, while "beginning" and
        // "begin -1" are refused. The text is longer than the word here, so the character after it
        // exists.
        if (text.size() != w.size() &&
            (text[w.size()] != ' ' || !parseInt32(text.substr(w.size() + 1), &subject) ||
             subject < 0))
            return false;
        // A reconnect names its subject.
        if (w == "reconnect" && subject < 0) return false;
        out->kind = w == "begin" ? PageCommand::BeginStreaming
                    : w == "end" ? PageCommand::EndStreaming
                                 : PageCommand::Reconnect;
        out->subject = subject;
        return true;
    }
    const char* kinds[] = {"mark start ", "mark end "};
    for (int k = 0; k < 2; ++k) {
        const std::string prefix = kinds[k];
        if (text.compare(0, prefix.size(), prefix) != 0) continue;
        // The number ends at the first space and the rest is the name, spaces included: "mark
        // start 12 left foot" gives number 12 and name "left foot". Without a second space the
        // name is empty.
        const std::size_t space = text.find(' ', prefix.size());
        const std::string number = text.substr(prefix.size(), space - prefix.size());
        const std::string name = space == std::string::npos ? "" : text.substr(space + 1);
        int n = 0;
        if (!parseInt32(number, &n) || name.size() > kMaxMarkName ||
            name.find('\0') != std::string::npos)
            return false;
        out->kind = k == 0 ? PageCommand::StartMark : PageCommand::EndMark;
        out->subject = -1;
        out->number = n;
        out->name = name;
        return true;
    }
    return false;
}

// Splits the text into host and port and classifies the address. Only numeric addresses pass, so
// nothing is looked up, and *out is untouched on failure.
bool parseListenAddress(const std::string& text, ListenAddress* out, std::string* error)
{
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "expected [IPv6]:PORT";
            return false;
        }
        // For "[::1]:8080" close is 4, so the host is the 3 characters from index 1, "::1", and
        // the port starts at index 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            *error = "expected ADDRESS:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    int p = 0;
    if (!parseInt32(port, &p) || p < 1 || p > 65535 || port[0] == '-') {
        *error = "the port must be a number from 1 to 65535";
        return false;
    }
    unsigned char bytes[16];
    ListenAddress a;
    a.host = host;
    a.port = p;
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1) {
        a.loopback = bytes[0] == 127;
        a.any = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
    } else if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
        static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char kAny[16] = {};
        a.loopback = std::memcmp(bytes, kLoopback, 16) == 0;
        a.any = std::memcmp(bytes, kAny, 16) == 0;
    } else {
        *error = "the address must be a numeric IPv4 or IPv6 address";
        return false;
    }
    *out = a;
    return true;
}

ViewServer::ViewServer(bool controls, int n_subjects)
    : _controls(controls), _n_subjects(std::max(1, n_subjects)), _frames(std::size_t(_n_subjects))
{
    // A greeting exists from the start, so a page that connects before setHello() is called still
    // gets one as its first message.
    _hello =
        share("{\"type\":\"hello\",\"controls\":" + std::string(controls ? "true" : "false") + "}");
}

ViewServer::~ViewServer()
{
    stop();
}

// Starts civetweb on the address and registers the handlers. On failure _context stays null, which
// makes a later stop() do nothing.
bool ViewServer::start(const ListenAddress& address, std::string* error)
{
    _address = address;
    const bool v6 = address.host.find(':') != std::string::npos;
    const std::string authority =
        (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
    _allowed_hosts = {authority};
    if (address.host == "127.0.0.1" || address.host == "::1")
        _allowed_hosts.push_back("localhost:" + std::to_string(address.port));

    if (v6 && !mg_check_feature(8)) {
        *error = "this civetweb was built without IPv6; listen on an IPv4 address";
        return false;
    }
    mg_init_library(0);
    const std::string ports =
        (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
    // civetweb gives every connection a thread of its own for as long as it
    // lasts, a page's socket included, and starts them all at once. 1000 of
    // them (idle, they cost a stack's reserved memory and nothing more) serve
    // several hundred pages while plain requests still get through; a request
    // whose head has not arrived within 5 s is dropped, so slow or idle
    // sockets hold a thread for no longer than that, and idle keep-alive
    // connections go after half a second.
    const char* options[] = {"listening_ports",
                             ports.c_str(),
                             "num_threads",
                             "1000",
                             "connection_queue",
                             "256",
                             "listen_backlog",
                             "1024",
                             "request_timeout_ms",
                             "5000",
                             "keep_alive_timeout_ms",
                             "500",
                             "websocket_timeout_ms",
                             "10000",
                             "enable_websocket_ping_pong",
                             "yes",
                             "enable_keep_alive",
                             "yes",
                             "tcp_nodelay",
                             "1",
                             "decode_url",
                             "no",
                             nullptr};
    mg_callbacks callbacks;
    // Zeroed so that each callback not set here is null, which civetweb takes as absent.
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.log_message = onLog;
    mg_init_data init;
    std::memset(&init, 0, sizeof init);
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = options;
    char text[256] = "";
    unsigned code = 0;
    mg_error_data err;
    err.code = &code;
    err.text = text;
    err.text_buffer_size = sizeof text;
    _context = mg_start2(&init, &err);
    if (!_context) {
        *error = text[0] ? text : "the web server did not start";
        return false;
    }
    mg_set_request_handler(_context, "/", onRequest, this);
    mg_set_websocket_handler(_context, "/ws", onWebSocketConnect, onWebSocketReady, onWebSocketData,
                             onWebSocketClose, this);
    return true;
}

// Asks the pages to close, waits briefly for their writers and then ends civetweb. A second call
// finds _context null and returns, so the destructor may follow an explicit stop.
void ViewServer::stop()
{
    if (!_context) return;
    std::vector<std::shared_ptr<Page>> pages;
    {
        // The list is copied and the lock released, because mg_stop() waits for the connection
        // threads, and those need this mutex in pageClosed().
        std::lock_guard<std::mutex> lock(_mutex);
        pages = _pages;
    }
    for (auto& page : pages) page->closeWith(kCloseGoingAway, "the viewer is stopping");
    // A page that does not read gets no goodbye; the rest get theirs.
    const auto deadline = std::chrono::steady_clock::now() + kGoodbyeTime;
    // The deadline is shared, so many silent pages together take no longer than one.
    for (auto& page : pages) {
        std::unique_lock<std::mutex> lock(page->mutex);
        page->wake.wait_until(lock, deadline, [&] { return page->done; });
    }
    mg_stop(_context);  // closes each page, which ends its writer
    _context = nullptr;
    mg_exit_library();
}

std::string ViewServer::url() const
{
    return "http://" + _allowed_hosts.front() + "/";
}

// Reaches only pages that connect afterwards; those already open keep the greeting they got.
void ViewServer::setHello(std::string message)
{
    const Message m = share(std::move(message));
    std::lock_guard<std::mutex> lock(_mutex);
    _hello = m;
}

bool ViewServer::_hostAllowed(const mg_connection* conn) const
{
    // Exactly one Host: with two, which one a proxy or a browser's check saw
    // cannot be told.
    const mg_request_info* request = mg_get_request_info(conn);
    const char* host = nullptr;
    for (int i = 0; i < request->num_headers; ++i) {
        if (!sameName(request->http_headers[i].name, "Host")) continue;
        if (host) return false;
        host = request->http_headers[i].value;
    }
    if (!host) return false;
    if (_address.any) return true;
    // The whole value must match, port included. When listening on every interface this test is
    // passed over, as the names and addresses the machine is reached by are not known here.
    return std::find(_allowed_hosts.begin(), _allowed_hosts.end(), std::string(host)) !=
           _allowed_hosts.end();
}

int ViewServer::handleRequest(mg_connection* conn)
{
    const mg_request_info* request = mg_get_request_info(conn);
    const std::string method = request->request_method ? request->request_method : "";
    const bool head = method == "HEAD";
    // A name other than the viewer's own is a page that resolved some other
    // name to this address (DNS rebinding): it gets nothing.
    if (!_hostAllowed(conn)) return sendError(conn, 403, "Unknown host name.\n", head);
    if (method != "GET" && !head) return sendError(conn, 405, "Only GET.\n", head);
    // The path as it was sent (decode_url is off): decoding first would let
    // "/view.js%00.png" be taken for "/view.js".
    const Asset* asset = findAsset(request->local_uri_raw ? request->local_uri_raw : "");
    if (!asset) return sendError(conn, 404, "Not found.\n", head);
    mg_response_header_start(conn, 200);
    mg_response_header_add(conn, "Content-Type", asset->content_type, -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(asset->size).c_str(), -1);
    addCommonHeaders(conn);
    mg_response_header_send(conn);
    if (!head) mg_write(conn, asset->data, asset->size);
    return 200;
}

// Returning nonzero refuses the handshake. _hostAllowed() comes first in the condition because it
// also makes sure that there is a Host header, so host is not null when the string is built from
// it.
int ViewServer::acceptWebSocket(const mg_connection* conn)
{
    const char* origin = mg_get_header(conn, "Origin");
    const char* host = mg_get_header(conn, "Host");
    // Only the page this tool served may open a socket: another site's page
    // in the same browser has another Origin.
    if (!_hostAllowed(conn) || !origin || std::string(origin) != "http://" + std::string(host))
        return 1;
    return 0;
}

void ViewServer::pageReady(mg_connection* conn)
{
    auto page = std::make_shared<Page>(_n_subjects);
    page->conn = conn;
    {
        // Copying the stored state and joining _pages happen under one lock. An update published
        // meanwhile is therefore either in the copy or pushed to the page afterwards, never missed
        // and never sent twice.
        std::lock_guard<std::mutex> lock(_mutex);
        page->history.push_back(_hello);
        page->history.insert(page->history.end(), _history.begin(), _history.end());
        for (const auto& slot : _state) page->push(slot.second);
        for (int s = 0; s < _n_subjects; ++s)
            if (_frames[std::size_t(s)]) page->setFrame(s, _frames[std::size_t(s)]);
        _pages.push_back(page);
    }
    // civetweb holds only a raw pointer. The page is kept alive by _pages and by the writer's own
    // copy of the shared pointer.
    mg_set_user_connection_data(conn, page.get());
    page->writer = std::thread([page] { page->run(); });
}

int ViewServer::pageData(mg_connection* conn, int bits, char* data, std::size_t size)
{
    // Binary, oversized and unknown messages are ignored and the connection stays open; only a
    // close frame or malformed UTF-8 ends it.
    Page* page = static_cast<Page*>(mg_get_user_connection_data(conn));
    const int opcode = bits & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (!page || opcode != MG_WEBSOCKET_OPCODE_TEXT || size > kMaxPageMessage) return 1;
    if (!validUtf8(data, size)) {
        // A text message must be UTF-8 (RFC 6455): the page is broken or
        // not a page.
        const std::string payload =
            closePayload(kCloseInvalidText, "a message from the page was not valid UTF-8");
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload.data(),
                           payload.size());
        return 0;
    }
    if (size > 4 && std::memcmp(data, "ack ", 4) == 0) {
        // "ack FRAME [SUBJECT]": the frame number only times the frame's way.
        const std::string text(data + 4, size - 4);
        const std::size_t space = text.find(' ');
        int subject = 0, frame = 0;
        if (space != std::string::npos && !parseInt32(text.substr(space + 1), &subject)) return 1;
        // An unreadable number still returns the page's credit, so its frames keep flowing; it
        // just gives no latency. Without a space the whole text is the number and the subject is
        // 0.
        if (!parseInt32(text.substr(0, space), &frame)) frame = INT_MIN;
        if (subject >= 0 && subject < _n_subjects) page->acknowledge(subject, frame);
        return 1;
    }
    PageCommand command;
    if (!_controls || !parsePageCommand(data, size, &command)) return 1;  // ignored
    // A subject of -1, none named, passes this test.
    if (command.subject >= _n_subjects) return 1;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_commands.size() < kMaxCommands) _commands.push_back(std::move(command));
    return 1;
}

void ViewServer::pageClosed(const mg_connection* conn)
{
    Page* raw = static_cast<Page*>(mg_get_user_connection_data(conn));
    if (!raw) return;
    // This copy keeps the page alive after it leaves _pages, until its writer has been joined.
    std::shared_ptr<Page> page;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto it = _pages.begin(); it != _pages.end(); ++it) {
            if (it->get() == raw) {
                page = *it;
                _pages.erase(it);
                break;
            }
        }
    }
    if (!page) return;
    {
        // The server's mutex is already released here: the writer may be in the middle of a slow
        // write, and waiting for it under that lock would stall every publisher.
        std::lock_guard<std::mutex> lock(page->mutex);
        page->closing = true;
        page->wake.notify_all();
    }
    // The connection is reused once this returns: its writer must be done.
    if (page->writer.joinable()) page->writer.join();
    mg_set_user_connection_data(conn, nullptr);
}

// Keeps the latest message for each slot and subject and sends it to the open pages; pages that
// connect later get the stored one.
void ViewServer::setState(Slot slot, std::string message, int subject)
{
    const Message m = share(std::move(message));
    // These two slots are not kept per subject, so a single key makes each new message replace the
    // last.
    if (slot == TakeSlot || slot == MarkNumberSlot) subject = 0;
    std::lock_guard<std::mutex> lock(_mutex);
    _state[std::make_pair(int(slot), subject)] = m;
    for (auto& page : _pages) page->push(m);
}

// For open pages only: nothing is stored, so a page that connects later does not see it.
void ViewServer::broadcast(std::string message)
{
    const Message m = share(std::move(message));
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& page : _pages) page->push(m);
}

void ViewServer::broadcastMark(std::string message, std::string history)
{
    const Message m = share(std::move(message));
    std::lock_guard<std::mutex> lock(_mutex);
    // A mark larger than the whole history is shown live only.
    if (history.size() <= kHistoryBytes) {
        // The size is added before the text is moved away on the next line.
        _history_bytes += history.size();
        _history.push_back(share(std::move(history)));
        // Drops the oldest marks until both limits hold. The new one fits by itself, so the byte
        // limit alone never empties the list.
        while (_history.size() > kHistoryMarks || _history_bytes > kHistoryBytes) {
            _history_bytes -= _history.front()->size();
            _history.pop_front();
        }
    }
    for (auto& page : _pages) page->push(m);
}

void ViewServer::publishFrame(int subject, std::string frame)
{
    if (subject < 0 || subject >= _n_subjects) return;
    const Message m = share(std::move(frame));
    std::lock_guard<std::mutex> lock(_mutex);
    // Kept so that a page connecting between two frames, or while the stream pauses, has something
    // to show at once.
    _frames[std::size_t(subject)] = m;
    for (auto& page : _pages) page->setFrame(subject, m);
}

// Forgets the stored frame and withdraws it from pages that have not been sent it; a frame already
// written stays with the page.
void ViewServer::clearFrame(int subject)
{
    if (subject < 0 || subject >= _n_subjects) return;
    std::lock_guard<std::mutex> lock(_mutex);
    _frames[std::size_t(subject)].reset();
    for (auto& page : _pages) page->setFrame(subject, nullptr);
}

// Returns the waiting commands in order of arrival and empties the list under the same lock, so
// each command is handed out once.
std::vector<PageCommand> ViewServer::takeCommands()
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<PageCommand> out(_commands.begin(), _commands.end());
    _commands.clear();
    return out;
}

// Counts open connections, including a page whose writer has ended but whose close civetweb has
// not yet reported.
std::size_t ViewServer::pageCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _pages.size();
}

}  // namespace vorxtools
