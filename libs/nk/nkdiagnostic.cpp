#include "Nk/diagnostic.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#ifndef VORX_DIAGNOSTICS
#error "VORX_DIAGNOSTICS must be 0 or 1 (cmake/VorxFlavours.cmake sets it per flavour)"
#endif

namespace {

// The calling thread's route, set only by NkDiagnosticRoute: a thread that
// never routes (every thread of the two libraries) writes to stderr.
struct Route
{
    bool routed;
    NkDiagnosticSink sink;
    void* context;
};

thread_local Route route = {false, nullptr, nullptr};

void write(const char* format, va_list args)
{
    const int saved = errno;
    if (!route.routed) {
        std::vfprintf(stderr, format, args);
    } else if (route.sink != nullptr) {
        // Longer texts are cut: no diagnostic of the libraries comes near.
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        route.sink(route.context, text);
    }
    errno = saved;
}

}  // namespace

NkDiagnosticRoute::NkDiagnosticRoute(NkDiagnosticSink sink, void* context)
    : _was_routed(route.routed), _sink_before(route.sink), _context_before(route.context)
{
    route = Route{true, sink, context};
}

NkDiagnosticRoute::~NkDiagnosticRoute()
{
    route = Route{_was_routed, _sink_before, _context_before};
}

void NkDiagnostic(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write(format, args);
    va_end(args);
}

// Arguments are still evaluated when printing is compiled out.
void NkCheckedDiagnostic(const char* format, ...)
{
#if VORX_DIAGNOSTICS
    va_list args;
    va_start(args, format);
    write(format, args);
    va_end(args);
#else
    (void)format;
#endif
}
