/*
 * Formats printf-style messages onto standard error through one shared helper; the checked variant
 * prints only when VORX_DIAGNOSTICS is nonzero.
 */
#include "Nk/diagnostic.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#ifndef VORX_DIAGNOSTICS
#error "VORX_DIAGNOSTICS must be 0 or 1 (cmake/VorxFlavours.cmake sets it per flavour)"
#endif

namespace {

void write(const char* format, va_list args)
{
    // Printing may change errno; restoring it lets callers report before they examine it.
    const int saved = errno;
    std::vfprintf(stderr, format, args);
    errno = saved;
}

}  // namespace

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
