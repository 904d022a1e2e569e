// String helpers of the I/O services.
#include <cstdio>
#include <cstring>

#include "internal/pool.h"
#include "internal/verifier.h"
#include "io/io_internal.h"
#include "rtl/text.h"

using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {

// Converts between counted UNICODE_STRINGs, UTF-16 and narrow strings, and brings device names to
// one form. Caller strings are checked before their buffer is read, and a malformed one is
// reported and refused. Case mapping and narrowing handle ASCII only, so other characters stay as
// they are or become question marks.
bool ToU16(PCUNICODE_STRING s, std::u16string *out, const char *routine, const void *site)
{
    if (s == nullptr) {
        Report(Rule::NullParameter, site, "%s: a UNICODE_STRING argument is NULL", routine);
        return false;
    }
    // Length counts bytes, so an odd value would split a character. An empty string may have a
    // null Buffer.
    if ((s->Length & 1) != 0 || s->Length > s->MaximumLength || (s->Length != 0 && s->Buffer == nullptr)) {
        Report(Rule::InvalidParameter, site, "%s: malformed UNICODE_STRING (Length %u, MaximumLength %u, Buffer %p)",
               routine, s->Length, s->MaximumLength, static_cast<const void *>(s->Buffer));
        return false;
    }
    out->assign(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / sizeof(WCHAR));
    return true;
}

// Maps a to z only and keeps the length, which CanonicalName relies on to cut the prefix from the
// unmapped string.
std::u16string UpperCase(std::u16string_view s)
{
    std::u16string out(s);
    for (char16_t &c : out) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return out;
}

std::u16string CanonicalName(std::u16string_view s)
{
    static constexpr std::u16string_view prefixes[] = {u"\\DosDevices\\", u"\\GLOBAL??\\", u"\\\\.\\",
                                                       u"\\\\?\\"};
    std::u16string upper = UpperCase(s);
    for (std::u16string_view prefix : prefixes) {
        if (upper.starts_with(UpperCase(prefix))) {
            return std::u16string(u"\\??\\") + std::u16string(s.substr(prefix.size()));
        }
    }
    return std::u16string(s);
}

std::string Narrow(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::u16string Widen(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    for (char c : s) {
        // Through unsigned char, so that byte 0xE9 gives 0x00E9 and is not sign-extended to
        // 0xFFE9.
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return out;
}

// On success the caller owns the pool buffer, tagged kStringTag; on failure out is untouched.
bool MakeUnicodeString(std::u16string_view s, PUNICODE_STRING out, const void *site)
{
    size_t bytes = (s.size() + 1) * sizeof(WCHAR);
    // Both lengths are USHORT: 32766 characters take 65534 bytes with the terminator and fit, one
    // more does not.
    if (bytes > MAXUSHORT) {
        return false;
    }
    auto *buffer = static_cast<PWCH>(pool::Allocate(PagedPool, bytes, yk::rtl::kStringTag, site, true));
    if (buffer == nullptr) {
        return false;
    }
    std::memcpy(buffer, s.data(), s.size() * sizeof(WCHAR));
    buffer[s.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return true;
}

std::u16string GuidText(const GUID &g, bool upper)
{
    // The text takes 38 characters and a terminator.
    char text[40];
    std::snprintf(text, sizeof text,
                  upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                        : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return Widen(text);
}

}  // namespace yk::io
