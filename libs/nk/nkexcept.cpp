#include "Nk/except.h"

#include <cassert>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>

#include "Nk/sstream.h"

NkExceptionHandler NkGlobalExceptionHandler;

// Declares the NkStr name holding the printf-style arguments formatted by
// NkVSNPrintF. A macro because va_start must run in the variadic function.
#define NK_FORMAT_ARGS(format, name)         \
    NkStr name;                              \
    do {                                     \
        va_list nk_args;                     \
        va_start(nk_args, format);           \
        name = NkVSNPrintF(format, nk_args); \
        va_end(nk_args);                     \
    } while (false)

namespace {

constexpr int kWrapWidth = 70;
constexpr int kTabWidth = 8;
constexpr char kErrorPrefix[] = "ERROR: ";
constexpr char kWarningPrefix[] = "WARNING: ";

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Returns text word-wrapped to kWrapWidth columns with tab stops every
// kTabWidth: lines break at the last blank before the limit, blanks at a
// break are dropped, a newline forces a break, and a word longer than a line
// is never split (it runs on to the next blank).
std::string wordWrap(const std::string& t)
{
    const std::size_t n = t.size();
    std::string result;
    std::size_t p = 0;      // character looked at
    std::size_t start = 0;  // start of the current line
    std::size_t blank = 0;  // last blank seen on the current line
    int column = 0;
    while (p < n) {
        const char x = t[p];
        if (isBlank(x)) blank = p;
        column = x == '\t' ? (column / kTabWidth + 1) * kTabWidth : column + 1;
        // A line holding no blank yet cannot break: it has no place to break.
        const bool due = (x == '\n' || column > kWrapWidth) && blank != start;
        if (!due) {
            ++p;
            continue;
        }
        result.append(t, start, blank - start);
        result += '\n';
        p = blank;
        column = 0;
        while (p < n && (t[p] == ' ' || t[p] == '\t')) ++p;
        if (p < n && t[p] == '\n') ++p;
        start = blank = p;
    }
    result.append(t, start, std::string::npos);
    return result;
}

// The wrapped message with each line after the first indented by indent.
std::string wrapped(const NkStr& message, const std::string& indent)
{
    const std::string lines = wordWrap(message.isNull() ? std::string() : message.text());
    std::string out;
    out.reserve(lines.size());
    for (const char c : lines) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

// A record to hand out, instead of dereferencing nothing, when a build
// without assertions breaks a "requires a pending record" precondition.
NkExcept& blankRecord()
{
    static NkExcept blank(false, NkStr(""), nullptr);
    blank = NkExcept(false, NkStr(""), nullptr);
    return blank;
}

}  // namespace

NkStr NkVSNPrintF(const char* format, va_list args)
{
    assert(format != nullptr);
    if (format == nullptr) return NkStr("");
    char buffer[1024];
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
    return NkStr(buffer);
}

// ---- NkExcept ----

NkExcept::NkExcept(bool is_warning, const NkStr& message, NkExcept* detail)
    : _is_warning(is_warning), _message(message), _detail_ptr(detail)
{
    assert(!message.isNull() && "an error message must not be null");
    if (_message.isNull()) _message = "";
}

NkExcept::NkExcept(const NkExcept& other) : _is_warning(other._is_warning), _message(other._message)
{
    // A loop, not recursion: a chain left uncleared may grow long.
    std::unique_ptr<NkExcept>* tail = &_detail_ptr;
    for (const NkExcept* d = other._detail_ptr.get(); d != nullptr; d = d->_detail_ptr.get()) {
        tail->reset(new NkExcept(d->_is_warning, d->_message, nullptr));
        tail = &(*tail)->_detail_ptr;
    }
}

NkExcept& NkExcept::operator=(const NkExcept& other)
{
    // Copy first: other may be part of this record's own chain.
    NkExcept copy(other);
    _is_warning = copy._is_warning;
    _message = copy._message;
    std::swap(_detail_ptr, copy._detail_ptr);  // copy's destructor drops the old chain
    return *this;
}

NkExcept::~NkExcept()
{
    // Unlink one record at a time so that a long chain does not recurse.
    std::unique_ptr<NkExcept> next = std::move(_detail_ptr);
    while (next) next = std::move(next->_detail_ptr);
}

const NkExcept& NkExcept::detail() const
{
    assert(_detail_ptr != nullptr && "detail() of a record without detail");
    return _detail_ptr != nullptr ? *_detail_ptr : blankRecord();
}

std::ostream& operator<<(std::ostream& os, const NkExcept& e)
{
    const char* prefix = e.isWarning() ? kWarningPrefix : kErrorPrefix;
    const std::string indent(std::char_traits<char>::length(prefix), ' ');

    os << std::endl << std::endl;
    os << prefix << wrapped(e.message(), indent) << '\n';
    for (const NkExcept* d = e.hasDetail() ? &e.detail() : nullptr; d != nullptr;
         d = d->hasDetail() ? &d->detail() : nullptr) {
        os << indent << wrapped(d->message(), indent) << '\n';
    }
    os << std::endl;
    return os;
}

void NkGetExceptionStr(NkStr* str, const NkExcept& e)
{
    assert(str != nullptr);
    if (str == nullptr) return;
    NkOSStream os;
    os << e;
    *str = os.text();
}

namespace {

// The chain exactly as operator<< prints it, as one diagnostic.
void printOnStandardError(const NkExcept& e)
{
    NkStr text;
    NkGetExceptionStr(&text, e);
    NkDiagnostic("%s", text.text());
}

}  // namespace

// ---- NkExceptionHandler ----

NkExceptionHandler::NkExceptionHandler(const NkExceptionHandler& other)
    : _exception(other._exception ? new NkExcept(*other._exception) : nullptr)
{
}

NkExceptionHandler& NkExceptionHandler::operator=(const NkExceptionHandler& other)
{
    if (this != &other) {
        std::unique_ptr<NkExcept> copy(other._exception ? new NkExcept(*other._exception)
                                                        : nullptr);
        _exception = std::move(copy);
    }
    return *this;
}

NkExceptionHandler::~NkExceptionHandler()
{
    clear();
}

void NkExceptionHandler::_push(bool is_warning, const NkStr& message)
{
    std::unique_ptr<NkExcept> record(new NkExcept(is_warning, message, nullptr));
    record->_detail_ptr = std::move(_exception);
    _exception = std::move(record);
}

void NkExceptionHandler::set(const NkStr& message)
{
    _push(false, message);
}

void NkExceptionHandler::set(const char* format, ...)
{
    NK_FORMAT_ARGS(format, message);
    _push(false, message);
}

void NkExceptionHandler::setAsWarning(const NkStr& message)
{
    // A warning on top of a pending error is a misuse; show the error so it
    // is not lost from sight.
    if (errorOccurred()) printOnStandardError(exception());
    _push(true, message);
}

void NkExceptionHandler::setAsWarning(const char* format, ...)
{
    NK_FORMAT_ARGS(format, message);
    setAsWarning(message);
}

void NkExceptionHandler::appendMessage(const char* format, ...)
{
    NK_FORMAT_ARGS(format, text);
    assert(_exception != nullptr && "appendMessage with nothing pending");
    if (_exception == nullptr) return;
    _exception->_message.append("\n");
    _exception->_message.append(text);
}

void NkExceptionHandler::prependMessage(const char* format, ...)
{
    NK_FORMAT_ARGS(format, text);
    assert(_exception != nullptr && "prependMessage with nothing pending");
    if (_exception == nullptr) return;
    text.append("\n");
    text.append(_exception->_message);
    _exception->_message = text;
}

NkExcept& NkExceptionHandler::exception()
{
    assert(_exception != nullptr && "exception() with nothing pending");
    return _exception != nullptr ? *_exception : blankRecord();
}

const NkExcept& NkExceptionHandler::exception() const
{
    assert(_exception != nullptr && "exception() with nothing pending");
    return _exception != nullptr ? *_exception : blankRecord();
}

bool NkExceptionHandler::printAndClear(std::ostream& os)
{
    if (!exceptionOccurred()) return false;
    const bool was_error = errorOccurred();
    os << *this;
    clear();
    return was_error;
}

std::ostream& operator<<(std::ostream& os, const NkExceptionHandler& h)
{
    assert(h.exceptionOccurred() && "printing a handler with nothing pending");
    if (h.exceptionOccurred()) os << h.exception();
    return os;
}

// ---- Free functions ----

void NkSetError(const char* format, ...)
{
    NK_FORMAT_ARGS(format, message);
    NkGlobalExceptionHandler.set(message);
}

void NkSetError(const NkStr& message)
{
    NkGlobalExceptionHandler.set(message);
}

void NkSetError(NkExceptionHandler& h, const char* format, ...)
{
    NK_FORMAT_ARGS(format, message);
    h.set(message);
}

void NkSetError(NkExceptionHandler& h, const NkStr& message)
{
    h.set(message);
}

void NkSetWarning(const char* format, ...)
{
    NK_FORMAT_ARGS(format, message);
    NkGlobalExceptionHandler.setAsWarning(message);
}

void NkSetWarning(const NkStr& message)
{
    NkGlobalExceptionHandler.setAsWarning(message);
}

void NkSetWarning(NkExceptionHandler& h, const char* format, ...)
{
    NK_FORMAT_ARGS(format, message);
    h.setAsWarning(message);
}

void NkSetWarning(NkExceptionHandler& h, const NkStr& message)
{
    h.setAsWarning(message);
}

bool NkErrorOccurred()
{
    return NkGlobalExceptionHandler.errorOccurred();
}

bool NkErrorOccurred(const NkExceptionHandler& h)
{
    return h.errorOccurred();
}

NkStr NkErrorMessage()
{
    return NkGlobalExceptionHandler.exception().message();
}

NkStr NkErrorMessage(const NkExceptionHandler& h)
{
    return h.exception().message();
}

void NkClearError()
{
    NkGlobalExceptionHandler.clear();
}

void NkClearError(NkExceptionHandler& h)
{
    h.clear();
}

bool NkPrintAndClearError()
{
    return NkPrintAndClearError(NkGlobalExceptionHandler);
}

bool NkPrintAndClearError(NkExceptionHandler& h)
{
    const bool was_error = h.errorOccurred();
    if (h.exceptionOccurred()) printOnStandardError(h.exception());
    h.clear();
    return was_error;
}

bool NkReportError(const char* format, ...)
{
    if (NkGlobalExceptionHandler.errorOccurred()) {
        NK_FORMAT_ARGS(format, message);
        NkGlobalExceptionHandler.set(message);
    }
    return NkPrintAndClearError(NkGlobalExceptionHandler);
}

bool NkReportError(NkExceptionHandler& h, const char* format, ...)
{
    if (h.errorOccurred()) {
        NK_FORMAT_ARGS(format, message);
        h.set(message);
    }
    return NkPrintAndClearError(h);
}
