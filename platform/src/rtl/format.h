// The kernel C run-time's formatted output (Windows printf rules), shared by
// _ykcrt_*printf, DbgPrint and any platform code that formats for drivers.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace yk::rtl {

// Where formatted text goes: at most `capacity` bytes are stored into
// `buffer` (which may be null when capacity is 0); `total` counts every byte
// the format produced, stored or not.
struct FormatSink {
    char *buffer = nullptr;
    size_t capacity = 0;
    size_t stored = 0;
    size_t total = 0;

    void Put(char c)
    {
        if (stored < capacity) buffer[stored++] = c;
        ++total;
    }
    void Put(const char *s, size_t n)
    {
        for (size_t i = 0; i < n; ++i) Put(s[i]);
    }
    void Repeat(char c, size_t n)
    {
        for (size_t i = 0; i < n; ++i) Put(c);
    }
};

// Formats `format` with the arguments in `args` (consumed) into `sink`.
// Does not add a terminating NUL.
void FormatV(FormatSink &sink, const char *format, va_list args);

}  // namespace yk::rtl
