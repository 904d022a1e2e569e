// String conversions: ANSI <-> Unicode, integers, GUIDs, and the frees of
// the strings the run-time library allocates (paged pool, tag "Strg").
#include "internal/pool.h"
#include "internal/verifier.h"
#include "rtl/text.h"

#include <wdm.h>

#include <cstring>

using yk::verifier::Report;
using yk::verifier::Rule;

namespace {

// Strings allocated by the conversions below come from here; RtlFreeUnicodeString and
// RtlFreeAnsiString pass the same tag to release them. A NULL result becomes STATUS_NO_MEMORY in
// the callers.
PVOID AllocateString(size_t bytes, const void *site)
{
    return yk::pool::Allocate(PagedPool, bytes, yk::rtl::kStringTag, site, true);
}

// A NULL buffer is valid only for an empty string. Both lengths are in bytes, so one check serves
// ANSI and Unicode strings.
bool ValidCounted(USHORT length, USHORT maximum, const void *buffer)
{
    return length <= maximum && (length == 0 || buffer != nullptr);
}

// Letters run on to z = 35, so the caller's comparison with the base is what rejects them: 'g' is
// 16 and ends a hexadecimal number. 99 marks a non-digit and lies above each supported base.
int DigitValue(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    return 99;
}

}  // namespace

extern "C" {

// Converts one UTF-16 unit to one byte. With allocation the new buffer belongs to the caller, who
// releases it with RtlFreeAnsiString; a Buffer pointer already in DestinationString is
// overwritten, not freed.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "RtlUnicodeStringToAnsiString", site);
    if (DestinationString == nullptr || SourceString == nullptr) {
        Report(Rule::NullParameter, site, "RtlUnicodeStringToAnsiString: %s is NULL",
               DestinationString == nullptr ? "DestinationString" : "SourceString");
        return STATUS_INVALID_PARAMETER;
    }
    if (!ValidCounted(SourceString->Length, SourceString->MaximumLength, SourceString->Buffer)) {
        Report(Rule::InvalidParameter, site, "RtlUnicodeStringToAnsiString: SourceString is malformed");
        return STATUS_INVALID_PARAMETER;
    }
    auto chars = yk::rtl::View(*SourceString);
    size_t needed = chars.size() + 1;  // with the terminator
    if (needed > MAXUSHORT) return STATUS_INVALID_PARAMETER_2;
    size_t count = chars.size();
    NTSTATUS status = STATUS_SUCCESS;
    if (AllocateDestinationString) {
        auto *buffer = static_cast<PCHAR>(AllocateString(needed, site));
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(needed);
    } else {
        if (DestinationString->Buffer == nullptr && DestinationString->MaximumLength != 0) {
            Report(Rule::InvalidParameter, site, "RtlUnicodeStringToAnsiString: DestinationString has no buffer");
            return STATUS_INVALID_PARAMETER;
        }
        if (needed > DestinationString->MaximumLength) {
            // Converted as far as it fits, still terminated.
            if (DestinationString->MaximumLength == 0) return STATUS_BUFFER_OVERFLOW;
            // Keeps the last byte for the terminator. For "Hello" and MaximumLength 4, needed is 6
            // and count becomes 3: the buffer gets "Hel" and a NUL, and Length is 3. MaximumLength
            // 0 has already returned, so the subtraction cannot wrap.
            count = DestinationString->MaximumLength - 1u;
            status = STATUS_BUFFER_OVERFLOW;
        }
    }
    for (size_t i = 0; i < count; ++i) DestinationString->Buffer[i] = yk::rtl::ToAnsi(chars[i]);
    DestinationString->Buffer[count] = 0;
    DestinationString->Length = static_cast<USHORT>(count);
    return status;
}

// Unlike the opposite conversion this one never truncates: when the text does not fit the caller's
// buffer, it fails with nothing written.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "RtlAnsiStringToUnicodeString", site);
    if (DestinationString == nullptr || SourceString == nullptr) {
        Report(Rule::NullParameter, site, "RtlAnsiStringToUnicodeString: %s is NULL",
               DestinationString == nullptr ? "DestinationString" : "SourceString");
        return STATUS_INVALID_PARAMETER;
    }
    if (!ValidCounted(SourceString->Length, SourceString->MaximumLength, SourceString->Buffer)) {
        Report(Rule::InvalidParameter, site, "RtlAnsiStringToUnicodeString: SourceString is malformed");
        return STATUS_INVALID_PARAMETER;
    }
    size_t count = SourceString->Length;
    size_t needed = (count + 1) * sizeof(WCHAR);
    // MaximumLength is a USHORT byte count: 32766 characters need 65534 bytes and pass, 32767 need
    // 65536 and are refused, even for a caller's own buffer. Without this limit the casts below
    // would drop high bits.
    if (needed > MAXUSHORT) return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString) {
        auto *buffer = static_cast<PWCH>(AllocateString(needed, site));
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(needed);
    } else {
        if (DestinationString->Buffer == nullptr && DestinationString->MaximumLength != 0) {
            Report(Rule::InvalidParameter, site, "RtlAnsiStringToUnicodeString: DestinationString has no buffer");
            return STATUS_INVALID_PARAMETER;
        }
        // The text must fit; the terminator is added when there is room.
        if (count * sizeof(WCHAR) > DestinationString->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < count; ++i) {
        DestinationString->Buffer[i] = static_cast<WCHAR>(yk::rtl::FromAnsi(SourceString->Buffer[i]));
    }
    DestinationString->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    // The sum is a size_t and does not wrap at 16 bits. Two characters in a 4-byte buffer stay
    // unterminated; with 6 bytes the NUL is added. An allocated buffer has the room.
    if (DestinationString->Length + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[count] = 0;
    }
    return STATUS_SUCCESS;
}

// Buffer must come from one of the allocating routines, since it is released under their tag.
// Clearing the fields makes a second call on the same structure free nothing.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "RtlFreeUnicodeString", site);
    if (UnicodeString == nullptr) {
        Report(Rule::NullParameter, site, "RtlFreeUnicodeString: UnicodeString is NULL");
        return;
    }
    if (UnicodeString->Buffer != nullptr) yk::pool::Free(UnicodeString->Buffer, yk::rtl::kStringTag, site);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "RtlFreeAnsiString", site);
    if (AnsiString == nullptr) {
        Report(Rule::NullParameter, site, "RtlFreeAnsiString: AnsiString is NULL");
        return;
    }
    if (AnsiString->Buffer != nullptr) yk::pool::Free(AnsiString->Buffer, yk::rtl::kStringTag, site);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

// Produces the digits last one first in a local array, then stores them reversed: 26 in base 16
// yields 'A', then '1', and becomes "1A" with Length 4. String is not changed unless all digits
// fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "RtlIntegerToUnicodeString", site);
    if (String == nullptr) {
        Report(Rule::NullParameter, site, "RtlIntegerToUnicodeString: String is NULL");
        return STATUS_INVALID_PARAMETER;
    }
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    // Base 2 is the longest case, with 32 digits for a 32-bit value.
    char digits[33];
    size_t n = 0;
    // The test comes last so that a Value of 0 still yields one digit.
    do {
        digits[n++] = "0123456789ABCDEF"[Value % Base];
        Value /= Base;
    } while (Value != 0);
    // The digits must fit; the terminator is added when there is room.
    if (n * sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    // Checked after the size, so a NULL Buffer with MaximumLength 0 gives STATUS_BUFFER_OVERFLOW
    // and no report.
    if (String->Buffer == nullptr) {
        Report(Rule::InvalidParameter, site, "RtlIntegerToUnicodeString: String has no buffer");
        return STATUS_INVALID_PARAMETER;
    }
    for (size_t i = 0; i < n; ++i) String->Buffer[i] = static_cast<WCHAR>(digits[n - 1 - i]);
    String->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    if (String->Length + sizeof(WCHAR) <= String->MaximumLength) String->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

// Leading white space and one sign are skipped; with Base 0 a prefix 0x, 0o
// or 0b picks the base (10 otherwise). Conversion stops at the first
// character that is not a digit of the base; a string without digits gives
// 0. The result wraps modulo 2^32, and a '-' negates it.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "RtlUnicodeStringToInteger", site);
    if (String == nullptr || Value == nullptr) {
        Report(Rule::NullParameter, site, "RtlUnicodeStringToInteger: %s is NULL",
               String == nullptr ? "String" : "Value");
        return STATUS_INVALID_PARAMETER;
    }
    if (!ValidCounted(String->Length, String->MaximumLength, String->Buffer)) {
        Report(Rule::InvalidParameter, site, "RtlUnicodeStringToInteger: String is malformed");
        return STATUS_INVALID_PARAMETER;
    }
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    auto s = yk::rtl::View(*String);
    size_t i = 0;
    while (i < s.size() && s[i] <= u' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    if (Base == 0) {
        Base = 10;
        // A prefix counts only with Base 0. Given Base 16, "0x10" converts to 0, because 'x' has
        // the value 33 and ends the number. The bound on i + 1 keeps a lone "0" from being read
        // past its end.
        if (i + 1 < s.size() && s[i] == u'0') {
            char16_t p = s[i + 1];
            if (p == u'x' || p == u'X') Base = 16;
            else if (p == u'o' || p == u'O') Base = 8;
            else if (p == u'b' || p == u'B') Base = 2;
            // Base still 10 means that no prefix matched, so the zero is left to be read as an
            // ordinary digit: "012" gives 12.
            if (Base != 10) i += 2;
        }
    }
    ULONG result = 0;
    for (; i < s.size(); ++i) {
        int d = DigitValue(s[i]);
        if (d >= static_cast<int>(Base)) break;
        // Unsigned arithmetic makes the wrap well defined: "4294967297" gives 1. "-0x10" with Base
        // 0 reaches 16 here and is then negated to 0xFFFFFFF0.
        result = result * Base + static_cast<ULONG>(d);
    }
    *Value = negative ? (0u - result) : result;
    return STATUS_SUCCESS;
}

// Allocates on each call, and the caller releases the text with RtlFreeUnicodeString. GuidString
// is filled in last, so a failed allocation leaves it unchanged; its old contents are neither read
// nor freed.
NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "RtlStringFromGUID", site);
    if (Guid == nullptr || GuidString == nullptr) {
        Report(Rule::NullParameter, site, "RtlStringFromGUID: %s is NULL", Guid == nullptr ? "Guid" : "GuidString");
        return STATUS_INVALID_PARAMETER;
    }
    // Two braces, four dashes and 32 hex digits. With the terminator that makes 39 WCHARs, or 78
    // bytes.
    constexpr size_t kChars = 38;  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    auto *buffer = static_cast<PWCH>(AllocateString((kChars + 1) * sizeof(WCHAR), site));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    const char *hex = "0123456789ABCDEF";
    size_t n = 0;
    // Writes the highest nibble first and keeps leading zeros: put(0x1F, 4) gives 001F. The calls
    // share n, so they must follow the order of the text.
    auto put = [&](uint64_t v, int digits) {
        for (int k = digits - 1; k >= 0; --k) buffer[n++] = static_cast<WCHAR>(hex[(v >> (4 * k)) & 0xF]);
    };
    buffer[n++] = u'{';
    put(Guid->Data1, 8);
    buffer[n++] = u'-';
    put(Guid->Data2, 4);
    buffer[n++] = u'-';
    put(Guid->Data3, 4);
    buffer[n++] = u'-';
    // Data4 is printed byte by byte in array order: two bytes form this group and the other six
    // the last one. Data1 to Data3 are integers, printed by value.
    put(Guid->Data4[0], 2);
    put(Guid->Data4[1], 2);
    buffer[n++] = u'-';
    for (int k = 2; k < 8; ++k) put(Guid->Data4[k], 2);
    buffer[n++] = u'}';
    buffer[n] = 0;
    GuidString->Buffer = buffer;
    GuidString->Length = static_cast<USHORT>(kChars * sizeof(WCHAR));
    GuidString->MaximumLength = static_cast<USHORT>((kChars + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // extern "C"
