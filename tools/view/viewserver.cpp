#include "viewserver.h"

#include <arpa/inet.h>
#include <civetweb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "assets.h"

namespace vorxtools {

namespace {

constexpr int kFramesInFlight = 1;
// A page that lets this much of its state pile up unwritten is closed; it
// reopens and starts again from the current state.
constexpr std::size_t kMaxQueuedBytes = std::size_t(8) << 20;
constexpr std::size_t kMaxQueuedMessages = 4096;
constexpr std::size_t kRecentMarks = 200;
constexpr std::size_t kMaxCommands = 256;
// Longest text message a page may send: a mark with the longest name.
constexpr std::size_t kMaxPageMessage = kMaxMarkName + 64;

typedef std::shared_ptr<const std::string> Message;

Message share(std::string text)
{
    return std::make_shared<const std::string>(std::move(text));
}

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

bool parseInt32(const std::string& text, int* out)
{
    if (text.empty() || text.size() > 11) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    if (!(std::isdigit((unsigned char)text[0]) || text[0] == '-')) return false;
    *out = int(v);
    return true;
}

}  // namespace

struct ViewServer::Page
{
    mg_connection* conn = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> queue;
    std::size_t queued_bytes = 0;
    Message frame;
    int in_flight = 0;
    bool closing = false;
    bool overflowed = false;
    std::thread writer;

    // Under the server's mutex.
    void push(const Message& m)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (overflowed || closing) return;
        // One message goes whatever its size (a large skeleton), after the
        // rest has been written.
        if (!queue.empty() &&
            (queued_bytes + m->size() > kMaxQueuedBytes || queue.size() >= kMaxQueuedMessages)) {
            overflowed = true;
            queue.clear();
            queued_bytes = 0;
        } else {
            queue.push_back(m);
            queued_bytes += m->size();
        }
        wake.notify_one();
    }

    void setFrame(const Message& m)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A writer waiting for an acknowledgement has no use for a wake-up.
        const bool wanted = !frame && in_flight < kFramesInFlight;
        frame = m;
        if (wanted) wake.notify_one();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] {
                return closing || overflowed || !queue.empty() ||
                       (frame && in_flight < kFramesInFlight);
            });
            if (closing) return;
            if (overflowed) {
                lock.unlock();
                mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0);
                lock.lock();
                closing = true;
                return;
            }
            Message m;
            int opcode = MG_WEBSOCKET_OPCODE_TEXT;
            if (!queue.empty()) {
                m = queue.front();
                queue.pop_front();
                queued_bytes -= m->size();
            } else {
                m.swap(frame);
                ++in_flight;
                opcode = MG_WEBSOCKET_OPCODE_BINARY;
            }
            lock.unlock();
            const int written = mg_websocket_write(conn, opcode, m->data(), m->size());
            lock.lock();
            if (written <= 0) {
                closing = true;
                return;
            }
        }
    }
};

bool parsePageCommand(const char* data, std::size_t size, PageCommand* out)
{
    const std::string text(data, size);
    if (text == "begin") {
        out->kind = PageCommand::BeginStreaming;
        return true;
    }
    if (text == "end") {
        out->kind = PageCommand::EndStreaming;
        return true;
    }
    const char* kinds[] = {"mark start ", "mark end "};
    for (int k = 0; k < 2; ++k) {
        const std::string prefix = kinds[k];
        if (text.compare(0, prefix.size(), prefix) != 0) continue;
        const std::size_t space = text.find(' ', prefix.size());
        const std::string number = text.substr(prefix.size(), space - prefix.size());
        const std::string name = space == std::string::npos ? "" : text.substr(space + 1);
        int n = 0;
        if (!parseInt32(number, &n) || name.size() > kMaxMarkName ||
            name.find('\0') != std::string::npos)
            return false;
        out->kind = k == 0 ? PageCommand::StartMark : PageCommand::EndMark;
        out->number = n;
        out->name = name;
        return true;
    }
    return false;
}

bool parseListenAddress(const std::string& text, ListenAddress* out, std::string* error)
{
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "expected [IPv6]:PORT";
            return false;
        }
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

ViewServer::ViewServer(bool controls) : _controls(controls) {}

ViewServer::~ViewServer()
{
    stop();
}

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
    const std::string ports = (v6 ? "[" + address.host + "]" : address.host) + ":" +
                              std::to_string(address.port);
    // No document root: nothing outside the asset table is ever served.
    const char* options[] = {"listening_ports", ports.c_str(),
                             "num_threads", "40",
                             "request_timeout_ms", "10000",
                             "websocket_timeout_ms", "10000",
                             "enable_websocket_ping_pong", "yes",
                             "enable_keep_alive", "yes",
                             "tcp_nodelay", "1",
                             nullptr};
    mg_callbacks callbacks;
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
    mg_set_websocket_handler(_context, "/ws", onWebSocketConnect, onWebSocketReady,
                             onWebSocketData, onWebSocketClose, this);
    return true;
}

void ViewServer::stop()
{
    if (!_context) return;
    mg_stop(_context);  // closes each page, which ends its writer
    _context = nullptr;
    mg_exit_library();
}

std::string ViewServer::url() const
{
    return "http://" + _allowed_hosts.front() + "/";
}

bool ViewServer::_hostAllowed(const char* host) const
{
    if (!host) return false;
    if (_address.any) return true;
    return std::find(_allowed_hosts.begin(), _allowed_hosts.end(), std::string(host)) !=
           _allowed_hosts.end();
}

int ViewServer::handleRequest(mg_connection* conn)
{
    const mg_request_info* request = mg_get_request_info(conn);
    // A name other than the viewer's own is a page that resolved some other
    // name to this address (DNS rebinding): it gets nothing.
    if (!_hostAllowed(mg_get_header(conn, "Host"))) {
        mg_send_http_error(conn, 403, "%s", "Unknown host name.\n");
        return 403;
    }
    const std::string method = request->request_method ? request->request_method : "";
    if (method != "GET" && method != "HEAD") {
        mg_send_http_error(conn, 405, "%s", "Only GET.\n");
        return 405;
    }
    const Asset* asset = findAsset(request->local_uri_raw ? request->local_uri_raw : "");
    if (!asset) {
        mg_send_http_error(conn, 404, "%s", "Not found.\n");
        return 404;
    }
    mg_response_header_start(conn, 200);
    mg_response_header_add(conn, "Content-Type", asset->content_type, -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(asset->size).c_str(), -1);
    mg_response_header_add(conn, "Cache-Control", "no-cache", -1);
    mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
    mg_response_header_add(conn, "X-Frame-Options", "DENY", -1);
    mg_response_header_add(conn, "Content-Security-Policy",
                           "default-src 'self'; connect-src 'self'; frame-ancestors 'none'", -1);
    mg_response_header_send(conn);
    if (method == "GET") mg_write(conn, asset->data, asset->size);
    return 200;
}

int ViewServer::acceptWebSocket(const mg_connection* conn)
{
    mg_connection* c = const_cast<mg_connection*>(conn);
    const char* host = mg_get_header(c, "Host");
    const char* origin = mg_get_header(c, "Origin");
    // Only the page this tool served may open a socket: another site's page
    // in the same browser has another Origin.
    if (!_hostAllowed(host) || !origin || std::string(origin) != "http://" + std::string(host))
        return 1;
    return 0;
}

void ViewServer::pageReady(mg_connection* conn)
{
    auto page = std::make_shared<Page>();
    page->conn = conn;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::string hello = std::string("{\"type\":\"hello\",\"controls\":") +
                            (_controls ? "true" : "false") + "}";
        page->push(share(std::move(hello)));
        for (const Message& m : _recent) page->push(m);
        for (const Message& m : _state)
            if (m) page->push(m);
        if (_frame) page->setFrame(_frame);
        _pages.push_back(page);
    }
    mg_set_user_connection_data(conn, page.get());
    page->writer = std::thread([page] { page->run(); });
}

int ViewServer::pageData(mg_connection* conn, int bits, char* data, std::size_t size)
{
    Page* page = static_cast<Page*>(mg_get_user_connection_data(conn));
    const int opcode = bits & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (!page || opcode != MG_WEBSOCKET_OPCODE_TEXT || size > kMaxPageMessage) return 1;
    if (size > 4 && std::memcmp(data, "ack ", 4) == 0) {
        std::lock_guard<std::mutex> lock(page->mutex);
        page->in_flight = std::max(0, page->in_flight - 1);
        if (page->frame) page->wake.notify_one();
        return 1;
    }
    PageCommand command;
    if (!_controls || !parsePageCommand(data, size, &command)) return 1;  // ignored
    std::lock_guard<std::mutex> lock(_mutex);
    if (_commands.size() < kMaxCommands) _commands.push_back(std::move(command));
    return 1;
}

void ViewServer::pageClosed(const mg_connection* conn)
{
    Page* raw = static_cast<Page*>(mg_get_user_connection_data(conn));
    if (!raw) return;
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
        std::lock_guard<std::mutex> lock(page->mutex);
        page->closing = true;
        page->wake.notify_one();
    }
    // The connection is reused once this returns: its writer must be done.
    if (page->writer.joinable()) page->writer.join();
    mg_set_user_connection_data(conn, nullptr);
}

void ViewServer::setState(Slot slot, std::string message)
{
    const Message m = share(std::move(message));
    std::lock_guard<std::mutex> lock(_mutex);
    _state[slot] = m;
    for (auto& page : _pages) page->push(m);
}

void ViewServer::broadcast(std::string message, bool keep_for_new_pages)
{
    const Message m = share(std::move(message));
    std::lock_guard<std::mutex> lock(_mutex);
    if (keep_for_new_pages) {
        _recent.push_back(m);
        if (_recent.size() > kRecentMarks) _recent.pop_front();
    }
    for (auto& page : _pages) page->push(m);
}

void ViewServer::publishFrame(std::string frame)
{
    const Message m = share(std::move(frame));
    std::lock_guard<std::mutex> lock(_mutex);
    _frame = m;
    for (auto& page : _pages) page->setFrame(m);
}

void ViewServer::clearFrame()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _frame.reset();
    for (auto& page : _pages) page->setFrame(nullptr);
}

std::vector<PageCommand> ViewServer::takeCommands()
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<PageCommand> out(_commands.begin(), _commands.end());
    _commands.clear();
    return out;
}

std::size_t ViewServer::pageCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _pages.size();
}

}  // namespace vorxtools
