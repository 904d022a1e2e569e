// Text helpers shared by the run-time library, the debug output and the
// registry: the platform's upcase table, its ANSI code page and UTF-8/UTF-16
// conversion for the host side.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yk::rtl {

// Pool tag of the strings the run-time library allocates ("Strg").
inline constexpr ULONG kStringTag = 0x67727453;

// Upper case of one UTF-16 code unit: ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic and the full-width Latin letters. Everything else maps to
// itself. Registry names and case-insensitive string compares use this.
char16_t Upcase(char16_t c);

// Case-insensitive comparison of two UTF-16 strings (<0, 0, >0).
int CompareNoCase(std::u16string_view a, std::u16string_view b);
inline bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}
std::u16string UpcaseString(std::u16string_view s);

// The platform's ANSI code page is ISO-8859-1: a code unit up to 0xFF is that
// byte, anything above it becomes '?' (the default character).
inline char ToAnsi(char16_t c) { return c <= 0xFF ? static_cast<char>(c) : '?'; }
inline char16_t FromAnsi(char c) { return static_cast<unsigned char>(c); }

// UTF-8 <-> UTF-16 for the host side. Utf16ToUtf8 writes U+FFFD for an
// unpaired surrogate; Utf8ToUtf16 returns nullopt for malformed UTF-8.
std::string Utf16ToUtf8(std::u16string_view s);
std::optional<std::u16string> Utf8ToUtf16(std::string_view s);
// True when the UTF-16 text has no unpaired surrogate.
bool IsWellFormedUtf16(std::u16string_view s);

// Length in code units of a NUL-terminated wide string.
size_t WideLength(const WCHAR *s);

// View of a counted string's characters (never past Length; an odd byte is
// dropped).
inline std::u16string_view View(const UNICODE_STRING &s)
{
    if (s.Buffer == nullptr) return {};
    return {reinterpret_cast<const char16_t *>(s.Buffer), static_cast<size_t>(s.Length / 2)};
}

}  // namespace yk::rtl
