// Small text helpers of the tools.
#pragma once

#include <cstdlib>
#include <string>

namespace vorxtools {

// A one-line version of a received or read text: control characters become
// '?', and at most max_length characters are kept.
inline std::string printable(const std::string& text, std::size_t max_length = std::string::npos)
{
    std::string out;
    for (unsigned char c : text.substr(0, max_length))
        out += (c >= 0x20 && c != 0x7f) ? char(c) : '?';
    return out;
}

// Text of a file for a message: printable ASCII as it is, every other byte
// (control characters, and 0x80 and above, which need not be UTF-8) and the
// backslash escaped as \xHH and \\; at most max_length bytes are shown.
inline std::string escaped(const std::string& text, std::size_t max_length = std::string::npos)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text.substr(0, max_length)) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Reads a whole command-line number in (0, max]; false for anything else.
inline bool parsePositive(const char* text, double max, double* value)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v > 0.0) || !(v <= max)) return false;
    *value = v;
    return true;
}

}  // namespace vorxtools
