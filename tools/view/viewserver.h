// The web side of vorx-view: an HTTP server (civetweb) that serves the page's
// fixed assets and a WebSocket per page. Messages to pages are queued per
// page and written by a thread of that page, so a slow page never holds up
// the SDK thread or another page. Frames are not queued: each page holds only
// the newest frame not yet written, and the next is written once the page has
// acknowledged the last (which it does once it has drawn it), so a page gets
// frames as fast as it shows them and no faster.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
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
        EndMark
    } kind;
    int number = 0;
    std::string name;
};

// Parses one text message of a page: "begin", "end", "mark start N NAME" or
// "mark end N NAME" (N a 32-bit integer; NAME at most kMaxMarkName bytes, no
// zero byte). Returns false for anything else.
bool parsePageCommand(const char* data, std::size_t size, PageCommand* out);
// A mark packet carries the name, its terminating zero and 7 bytes more in at
// most 65535 bytes.
constexpr std::size_t kMaxMarkName = 65535 - 7 - 1;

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
    ViewServer(bool controls);
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Starts listening; false with *error set.
    bool start(const ListenAddress& address, std::string* error);
    // Closes every page and stops the server.
    void stop();

    // The page's own address, "http://HOST:PORT/".
    std::string url() const;

    // State a page gets when it opens, then as it changes. Each is one text
    // message; a later one of the same slot replaces the earlier.
    enum Slot
    {
        StatusSlot,
        SkeletonSlot,
        HealthSlot,
        kSlots
    };
    void setState(Slot slot, std::string message);
    // A text message for every open page (marks, events, errors); the most
    // recent marks are also kept for pages that open later.
    void broadcast(std::string message, bool keep_for_new_pages);
    // The newest frame, replacing whatever frame a page has not yet taken.
    void publishFrame(std::string frame);
    // No frame to show (a new skeleton, or the connection has gone).
    void clearFrame();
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
    bool _hostAllowed(const char* host) const;

    const bool _controls;
    mg_context* _context = nullptr;
    ListenAddress _address;
    std::vector<std::string> _allowed_hosts;  // "host:port" as a browser writes it

    mutable std::mutex _mutex;
    std::vector<std::shared_ptr<Page>> _pages;
    std::shared_ptr<const std::string> _state[kSlots];
    std::deque<std::shared_ptr<const std::string>> _recent;
    std::shared_ptr<const std::string> _frame;
    std::deque<PageCommand> _commands;
};

}  // namespace vorxtools
