// Helpers shared by the run-time library tests.
#pragma once

#include <wdm.h>

#include <string>

// A counted string over `text` (not copied) with the given maximum length.
inline UNICODE_STRING Counted(const char16_t *text, USHORT lengthBytes, USHORT maximumBytes)
{
    UNICODE_STRING s;
    s.Buffer = reinterpret_cast<PWCH>(const_cast<char16_t *>(text));
    s.Length = lengthBytes;
    s.MaximumLength = maximumBytes;
    return s;
}

inline UNICODE_STRING Counted(const char16_t *text)
{
    USHORT bytes = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * 2);
    return Counted(text, bytes, static_cast<USHORT>(bytes + 2));
}

inline std::u16string Text(const UNICODE_STRING &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.Buffer), s.Length / 2);
}

inline PCWSTR W(const char16_t *s) { return reinterpret_cast<PCWSTR>(s); }
