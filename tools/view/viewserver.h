// The web side of vorx-view: an HTTP server (civetweb) that serves the page's
// fixed assets and a WebSocket per page. Messages to pages are queued per
// page and written by a thread of that page, so a slow page never holds up
// the SDK thread or another page. Frames are not queued: for each subject a
// page holds only the newest frame not yet written, and at most
// kFramesInFlight written frames wait for the page's acknowledgement (sent
// once it has drawn them), so a page gets frames as fast as it shows them and
// no faster.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct mg_context;
struct mg_connection;

namespace vorxtools {

// What a page asked for, handed to the SDK thread.
struct PageCommand
{
    enum Kind
    {
        BeginStreaming,
        EndStreaming,
        StartMark,
        EndMark,
        StartTake,
        StopTake,
        Reconnect
    } kind;
    int subject = -1;  // -1: every subject
    int number = 0;
    bool anyway = false;  // a take: also when a subject has no skeleton
    std::string name;
};

// Parses one text message of a page: "begin [SUBJECT]", "end [SUBJECT]",
// "mark start N NAME", "mark end N NAME" (N a 32-bit integer; NAME at most
// kMaxMarkName bytes, no zero byte), "take start", "take start anyway" (the
// subjects that have a skeleton, when some have none), "take stop" or
// "reconnect SUBJECT". Returns false for anything else.
bool parsePageCommand(const char* data, std::size_t size, PageCommand* out);
// A mark packet carries the name, its terminating zero and 7 bytes more in at
// most 65535 bytes.
constexpr std::size_t kMaxMarkName = 65535 - 7 - 1;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool validUtf8(const char* data, std::size_t size);
// A JSON string of received bytes: UTF-8 passes unchanged, each byte that is
// not part of a well-formed sequence becomes U+FFFD, and control characters
// are escaped.
std::string jsonUtf8(const std::string& text);

struct ListenAddress
{
    std::string host;  // numeric IPv4, or IPv6 without brackets
    int port = 0;
    bool loopback = false;
    bool any = false;  // 0.0.0.0 or ::
};

// "ADDRESS:PORT" or "[IPv6]:PORT" with a numeric address.
bool parseListenAddress(const std::string& text, ListenAddress* out, std::string* error);

class ViewServer
{
public:
    // How many frames a page may hold written but not yet acknowledged, per
    // subject: one being drawn and one arriving keep a page at its display
    // rate.
    static constexpr int kFramesInFlight = 2;
    // Marks a new page is sent first, the newest kept, by count and by size.
    static constexpr std::size_t kHistoryMarks = 200;
    static constexpr std::size_t kHistoryBytes = std::size_t(256) << 10;
    // A page that lets this much of its messages pile up unwritten is closed;
    // it reopens and starts again from the current state.
    static constexpr std::size_t kMaxQueuedBytes = std::size_t(8) << 20;

    ViewServer(bool controls, int n_subjects);
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Starts listening; false with *error set.
    bool start(const ListenAddress& address, std::string* error);
    // Tells every page the viewer is stopping, then stops the server.
    void stop();

    // The page's own address, "http://HOST:PORT/".
    std::string url() const;

    // The first message of every page.
    void setHello(std::string message);

    // State a page gets when it opens, then as it changes. Each is one text
    // message; a later one of the same slot and subject replaces the earlier.
    // The take and the next mark number are the tool's own (subject 0).
    enum Slot
    {
        TakeSlot,
        MarkNumberSlot,
        StatusSlot,
        SkeletonSlot,
        HealthSlot,
        GapSlot,
    };
    void setState(Slot slot, std::string message, int subject = 0);
    // A text message for every open page (marks, events, errors).
    void broadcast(std::string message);
    // A mark for every open page; history is the form pages that open later
    // get, among the recent marks.
    void broadcastMark(std::string message, std::string history);
    // The newest frame of a subject, replacing whatever frame of it a page
    // has not yet taken.
    void publishFrame(int subject, std::string frame);
    // No frame to show (a new skeleton, or the connection has gone).
    void clearFrame(int subject);
    // What pages asked since the last call, oldest first.
    std::vector<PageCommand> takeCommands();
    std::size_t pageCount() const;

    // For civetweb's callbacks.
    struct Page;
    int handleRequest(mg_connection* conn);
    int acceptWebSocket(const mg_connection* conn);
    void pageReady(mg_connection* conn);
    int pageData(mg_connection* conn, int bits, char* data, std::size_t size);
    void pageClosed(const mg_connection* conn);

private:
    bool _hostAllowed(const mg_connection* conn) const;

    const bool _controls;
    const int _n_subjects;
    mg_context* _context = nullptr;
    ListenAddress _address;
    std::vector<std::string> _allowed_hosts;  // "host:port" as a browser writes it

    mutable std::mutex _mutex;
    std::vector<std::shared_ptr<Page>> _pages;
    std::shared_ptr<const std::string> _hello;
    std::map<std::pair<int, int>, std::shared_ptr<const std::string>> _state;  // (slot, subject)
    std::deque<std::shared_ptr<const std::string>> _history;
    std::size_t _history_bytes = 0;
    std::vector<std::shared_ptr<const std::string>> _frames;  // per subject
    std::deque<PageCommand> _commands;
};

}  // namespace vorxtools
