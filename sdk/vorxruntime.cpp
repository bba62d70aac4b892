// The one piece of the C++ runtime that a library carrying the runtime inside
// must define itself: the static runtime leaves __cxa_pure_virtual to the
// process (a weak reference), and a C program has none, so a call of a pure
// virtual function (a programming error) would jump to address 0 instead of
// saying what happened. Hidden, so that it serves this library alone.
#include <cstdio>
#include <exception>

extern "C" __attribute__((visibility("hidden"))) void __cxa_pure_virtual()
{
    std::fputs("pure virtual method called\n", stderr);
    std::terminate();
}
