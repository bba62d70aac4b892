// The process-wide error state. A failing layer records an error with a
// message and returns an ordinary failure value; its caller tests
// NkErrorOccurred() right after the call, and whoever reports the failure
// reads NkErrorMessage() and then calls NkClearError(). Nothing is thrown.
//
// Text from outside the program (host names, system messages) must be passed
// as an argument of a format ("%s") or as an NkStr, never as the format.
#pragma once

#include <cstdarg>
#include <iosfwd>
#include <memory>

#include "Nk/diagnostic.h"
#include "Nk/str.h"

// Formats like vsnprintf into 1024 bytes: at most 1023 characters are kept,
// longer output is cut there. Never returns the null string.
NkStr NkVSNPrintF(const char* format, va_list args) NK_PRINTF_FORMAT(1, 0);

// One error or warning record. A record owns its detail (the record that was
// the newest when this one was recorded), so a chain runs from the newest
// record to the oldest and destroying a record destroys the older part.
class NkExcept
{
public:
    // Takes ownership of detail (may be null). message must not be null.
    NkExcept(bool is_warning, const NkStr& message, NkExcept* detail);
    // Copies deep-copy the detail chain.
    NkExcept(const NkExcept& other);
    NkExcept& operator=(const NkExcept& other);
    ~NkExcept();

    bool isWarning() const { return _is_warning; }
    NkStr message() const { return _message; }
    bool hasDetail() const { return _detail_ptr != nullptr; }
    // Requires hasDetail().
    const NkExcept& detail() const;

private:
    friend class NkExceptionHandler;

    bool _is_warning;
    NkStr _message;
    std::unique_ptr<NkExcept> _detail_ptr;
};

// Prints the record and its chain: two newlines, "ERROR: " or "WARNING: "
// and the message, one line per older record, an empty line, then a flush.
// Messages are wrapped at 70 columns, continuation lines indented under the
// text after the prefix.
std::ostream& operator<<(std::ostream& os, const NkExcept& e);

// Stores in *str exactly what operator<< prints for e. str must not be null.
void NkGetExceptionStr(NkStr* str, const NkExcept& e);

// Holder of a chain of pending records; empty when nothing is pending.
class NkExceptionHandler
{
public:
    // constexpr so that the process-wide handler is ready before any other
    // static initialiser can record an error.
    constexpr NkExceptionHandler() noexcept = default;
    NkExceptionHandler(const NkExceptionHandler& other);
    NkExceptionHandler& operator=(const NkExceptionHandler& other);
    ~NkExceptionHandler();

    // Records an error on top of the chain.
    void set(const NkStr& message);
    void set(const char* format, ...) NK_PRINTF_FORMAT(2, 3);
    // Records a warning on top of the chain; a pending error is first
    // printed to the standard error stream.
    void setAsWarning(const NkStr& message);
    void setAsWarning(const char* format, ...) NK_PRINTF_FORMAT(2, 3);

    // The newest message becomes the old one, a newline and the formatted
    // text. Requires a pending record.
    void appendMessage(const char* format, ...) NK_PRINTF_FORMAT(2, 3);
    // The newest message becomes the formatted text, a newline and the old
    // one. Requires a pending record.
    void prependMessage(const char* format, ...) NK_PRINTF_FORMAT(2, 3);

    // True when a record, error or warning, is pending.
    bool exceptionOccurred() const { return _exception != nullptr; }
    explicit operator bool() const { return exceptionOccurred(); }
    // True when a record is pending and the newest one is an error.
    bool errorOccurred() const { return _exception != nullptr && !_exception->isWarning(); }
    // True when a record is pending and the newest one is a warning.
    bool warningOccurred() const { return _exception != nullptr && _exception->isWarning(); }

    // The newest record. Requires a pending record.
    NkExcept& exception();
    const NkExcept& exception() const;

    // Destroys the chain.
    void clear() { _exception.reset(); }
    // Returns false and does nothing when nothing is pending; otherwise
    // prints the chain to os, clears it, and returns whether the newest
    // record was an error.
    bool printAndClear(std::ostream& os);

private:
    void _push(bool is_warning, const NkStr& message);

    std::unique_ptr<NkExcept> _exception;
};

// Prints the newest record with its chain. Requires a pending record.
std::ostream& operator<<(std::ostream& os, const NkExceptionHandler& h);

// The one process-wide handler. No lock: the library is used from one thread.
extern NkExceptionHandler NkGlobalExceptionHandler;

// Each function works on the process-wide handler, or on the handler given
// as its first argument.
void NkSetError(const char* format, ...) NK_PRINTF_FORMAT(1, 2);
void NkSetError(const NkStr& message);
void NkSetError(NkExceptionHandler& h, const char* format, ...) NK_PRINTF_FORMAT(2, 3);
void NkSetError(NkExceptionHandler& h, const NkStr& message);

void NkSetWarning(const char* format, ...) NK_PRINTF_FORMAT(1, 2);
void NkSetWarning(const NkStr& message);
void NkSetWarning(NkExceptionHandler& h, const char* format, ...) NK_PRINTF_FORMAT(2, 3);
void NkSetWarning(NkExceptionHandler& h, const NkStr& message);

// True when a record is pending and the newest one is an error.
bool NkErrorOccurred();
bool NkErrorOccurred(const NkExceptionHandler& h);

// The newest record's message only, without its chain. Requires a pending
// record.
NkStr NkErrorMessage();
NkStr NkErrorMessage(const NkExceptionHandler& h);

void NkClearError();
void NkClearError(NkExceptionHandler& h);

// printAndClear on the standard error stream; returns its result.
bool NkPrintAndClearError();
bool NkPrintAndClearError(NkExceptionHandler& h);

// When an error is pending, records the formatted message as a new error on
// top of it; then NkPrintAndClearError(). Returns whether an error was
// printed.
bool NkReportError(const char* format, ...) NK_PRINTF_FORMAT(1, 2);
bool NkReportError(NkExceptionHandler& h, const char* format, ...) NK_PRINTF_FORMAT(2, 3);
