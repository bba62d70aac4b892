// Diagnostic lines on the standard error stream: the one way the libraries
// write there. They never touch the error state, and errno is left as it was.
//
// NkDiagnostic writes in every flavour (the parsers' messages and the like).
// NkCheckedDiagnostic writes in the checked flavour only and nothing in the
// release flavour: each flavour's build of nkdiagnostic.cpp defines it once.
#pragma once

#include "Nk/compiler.h"

// Formats like printf onto the standard error stream, unbuffered, or hands
// the text to the calling thread's sink while one is set.
void NkDiagnostic(const char* format, ...) NK_PRINTF_FORMAT(1, 2);
void NkCheckedDiagnostic(const char* format, ...) NK_PRINTF_FORMAT(1, 2);

// Told each diagnostic's text (as formatted, line end included) instead of
// the standard error stream.
typedef void (*NkDiagnosticSink)(void* context, const char* text);

// Sets the calling thread's sink while it lives and puts the one before back
// when it ends, so that a caller routes the diagnostics of its own calls
// without touching those of any other thread. A null sink drops them.
class NkDiagnosticRoute
{
public:
    NkDiagnosticRoute(NkDiagnosticSink sink, void* context);
    ~NkDiagnosticRoute();
    NkDiagnosticRoute(const NkDiagnosticRoute&) = delete;
    NkDiagnosticRoute& operator=(const NkDiagnosticRoute&) = delete;

private:
    bool _was_routed;
    NkDiagnosticSink _sink_before;
    void* _context_before;
};
