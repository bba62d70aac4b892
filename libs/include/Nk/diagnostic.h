// Diagnostic lines on the standard error stream: the one way the libraries
// write there. They never touch the error state, and errno is left as it was.
//
// NkDiagnostic writes in every flavour (the parsers' messages and the like).
// NkCheckedDiagnostic writes in the checked flavour only and nothing in the
// release flavour: each flavour's build of nkdiagnostic.cpp defines it once.
#pragma once

#include "Nk/compiler.h"

// Formats like printf onto the standard error stream, unbuffered.
void NkDiagnostic(const char* format, ...) NK_PRINTF_FORMAT(1, 2);
void NkCheckedDiagnostic(const char* format, ...) NK_PRINTF_FORMAT(1, 2);
