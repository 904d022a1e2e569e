// Counted-string routines: initialisation, copy, append and comparison.
// Lengths are in bytes; a destination is NUL-terminated only when its buffer
// has room after the text.
#include "internal/verifier.h"
#include "rtl/text.h"

#include <wdm.h>

#include <cstring>

using yk::verifier::Report;
using yk::verifier::Rule;

namespace {

// Largest counted length RtlInit* produces (the terminator must still fit).
constexpr size_t kMaxUnicodeLength = (MAXUSHORT & ~1u) - sizeof(WCHAR);  // 0xFFFC
// One byte is kept back, so that MaximumLength, which counts the terminator, is at most 0xFFFF.
constexpr size_t kMaxAnsiLength = MAXUSHORT - 1;                         // 0xFFFE

// A counted string the routine may read (and, when `writable`, write up to
// MaximumLength).
bool CheckString(const UNICODE_STRING *s, const char *routine, const char *what, const void *site,
                 bool writable = false)
{
    // The site comes from the exported routine, so a report names that routine's caller and not
    // this helper.
    if (s == nullptr) {
        Report(Rule::NullParameter, site, "%s: %s is NULL", routine, what);
        return false;
    }
    // A null Buffer is accepted for an empty string. A writable one must then also have
    // MaximumLength 0, so later code can take any nonzero capacity as backed by a buffer. An odd
    // Length passes.
    if (s->Length > s->MaximumLength || (s->Buffer == nullptr && (s->Length != 0 || (writable && s->MaximumLength != 0)))) {
        Report(Rule::InvalidParameter, site, "%s: %s is malformed (Length %u, MaximumLength %u, Buffer %p)",
               routine, what, s->Length, s->MaximumLength, static_cast<void *>(s->Buffer));
        return false;
    }
    return true;
}

// Shared by RtlInitAnsiString and RtlInitString. Nothing is copied: the result points at the
// source, which must outlive it and must not be written through if it is constant.
void InitNarrow(PSTRING dest, PCSZ source, const char *routine, const void *site)
{
    yk::verifier::CheckIrql(DISPATCH_LEVEL, routine, site);
    if (dest == nullptr) {
        Report(Rule::NullParameter, site, "%s: DestinationString is NULL", routine);
        return;
    }
    dest->Buffer = const_cast<PCHAR>(source);
    if (source == nullptr) {
        dest->Length = dest->MaximumLength = 0;
        return;
    }
    size_t n = std::strlen(source);
    // A longer source is cut silently in the counted length; the text itself is untouched, so no
    // terminator stands at the cut.
    if (n > kMaxAnsiLength) n = kMaxAnsiLength;
    dest->Length = static_cast<USHORT>(n);
    dest->MaximumLength = static_cast<USHORT>(n + 1);
}

// Buffer must not be null when there is room. The sum is computed as size_t and cannot wrap at the
// top of the USHORT range. With Length 6, a MaximumLength of 8 gets a terminator at index 3, while
// 7 gets none.
void Terminate(PUNICODE_STRING s)
{
    if (s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

// Appends everything or nothing: when the text does not fit, the destination stays as it was. The
// terminator needs no room, so Length 4 plus 6 bytes fits a MaximumLength of 10 and ends up
// unterminated.
NTSTATUS AppendChars(PUNICODE_STRING dest, const WCHAR *chars, size_t bytes)
{
    // An empty append writes no terminator either, and avoids passing a possibly null pointer to
    // memmove.
    if (bytes == 0) return STATUS_SUCCESS;
    if (dest->Length + bytes > dest->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    // The source may overlap the destination, as when a string is appended to itself, so memcpy
    // would not do.
    std::memmove(reinterpret_cast<char *>(dest->Buffer) + dest->Length, chars, bytes);
    dest->Length = static_cast<USHORT>(dest->Length + bytes);
    Terminate(dest);
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

// Only the descriptor is written; Buffer refers to the caller's text, which must stay alive as
// long as the descriptor is used.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    yk::verifier::CheckIrql(DISPATCH_LEVEL, "RtlInitUnicodeString", YK_CALLER());
    if (DestinationString == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "RtlInitUnicodeString: DestinationString is NULL");
        return;
    }
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = yk::rtl::WideLength(SourceString) * sizeof(WCHAR);
    // The cap is even, so a cut never splits a code unit, and adding the terminator gives at most
    // 0xFFFE.
    if (bytes > kMaxUnicodeLength) bytes = kMaxUnicodeLength;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString)
{
    InitNarrow(DestinationString, SourceString, "RtlInitAnsiString", YK_CALLER());
}

VOID RtlInitString(PSTRING DestinationString, PCSZ SourceString)
{
    InitNarrow(DestinationString, SourceString, "RtlInitString", YK_CALLER());
}

// Copies as much as fits and reports no truncation; a caller can detect it by comparing the two
// lengths afterwards.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(DISPATCH_LEVEL, "RtlCopyUnicodeString", site);
    if (!CheckString(DestinationString, "RtlCopyUnicodeString", "DestinationString", site, true)) return;
    if (SourceString == nullptr) {  // documented: the destination becomes empty
        DestinationString->Length = 0;
        return;
    }
    if (!CheckString(SourceString, "RtlCopyUnicodeString", "SourceString", site)) return;
    size_t bytes = SourceString->Length;
    // The capacity is rounded down to whole characters: a MaximumLength of 7 takes at most 6
    // bytes.
    if (bytes > (DestinationString->MaximumLength & ~1u)) bytes = DestinationString->MaximumLength & ~1u;
    // Both buffers may be null when there is nothing to copy, and they may overlap otherwise.
    if (bytes != 0) std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = static_cast<USHORT>(bytes);
    if (DestinationString->Buffer != nullptr) Terminate(DestinationString);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(DISPATCH_LEVEL, "RtlAppendUnicodeStringToString", site);
    if (!CheckString(Destination, "RtlAppendUnicodeStringToString", "Destination", site, true) ||
        !CheckString(Source, "RtlAppendUnicodeStringToString", "Source", site)) {
        return STATUS_INVALID_PARAMETER;
    }
    // An odd last byte of the source is dropped, matching what View does for the comparisons.
    return AppendChars(Destination, Source->Buffer, Source->Length & ~1u);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(DISPATCH_LEVEL, "RtlAppendUnicodeToString", site);
    if (!CheckString(Destination, "RtlAppendUnicodeToString", "Destination", site, true)) return STATUS_INVALID_PARAMETER;
    // A null source counts as empty text and succeeds, but only after the destination has passed
    // its check.
    if (Source == nullptr) return STATUS_SUCCESS;
    size_t bytes = yk::rtl::WideLength(Source) * sizeof(WCHAR);
    // Such a length can never fit, since MaximumLength is a USHORT.
    if (bytes > MAXUSHORT) return STATUS_BUFFER_TOO_SMALL;
    return AppendChars(Destination, Source, bytes);
}

// Orders by code unit value, upcased first when asked. The size of the result has no meaning
// beyond its sign.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(DISPATCH_LEVEL, "RtlCompareUnicodeString", site);
    if (!CheckString(String1, "RtlCompareUnicodeString", "String1", site) ||
        !CheckString(String2, "RtlCompareUnicodeString", "String2", site)) {
        // The same value as for equal strings, so the result alone does not show that an argument
        // was rejected.
        return 0;
    }
    auto a = yk::rtl::View(*String1);
    auto b = yk::rtl::View(*String2);
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t x = CaseInSensitive ? yk::rtl::Upcase(a[i]) : a[i];
        char16_t y = CaseInSensitive ? yk::rtl::Upcase(b[i]) : b[i];
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    // With a common prefix the shorter string sorts first: Lengths of 4 and 8 give -4. Masking the
    // low bit keeps this in step with View, so an odd trailing byte does not count as a
    // difference.
    return static_cast<LONG>(String1->Length & ~1u) - static_cast<LONG>(String2->Length & ~1u);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(DISPATCH_LEVEL, "RtlEqualUnicodeString", site);
    if (!CheckString(String1, "RtlEqualUnicodeString", "String1", site) ||
        !CheckString(String2, "RtlEqualUnicodeString", "String2", site)) {
        return FALSE;
    }
    auto a = yk::rtl::View(*String1);
    auto b = yk::rtl::View(*String2);
    // Upcasing maps one unit to one unit, so strings of different length cannot be equal in either
    // mode.
    if (a.size() != b.size()) return FALSE;
    if (!CaseInSensitive) return a == b ? TRUE : FALSE;
    return yk::rtl::EqualNoCase(a, b) ? TRUE : FALSE;
}

// String1 is the prefix and String2 the text searched. An empty String1 matches any valid String2.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(DISPATCH_LEVEL, "RtlPrefixUnicodeString", site);
    if (!CheckString(String1, "RtlPrefixUnicodeString", "String1", site) ||
        !CheckString(String2, "RtlPrefixUnicodeString", "String2", site)) {
        return FALSE;
    }
    auto prefix = yk::rtl::View(*String1);
    auto whole = yk::rtl::View(*String2);
    if (prefix.size() > whole.size()) return FALSE;
    // Cutting the text to the prefix's length turns the test into plain equality, which
    // EqualNoCase needs because it rejects differing sizes.
    whole = whole.substr(0, prefix.size());
    if (!CaseInSensitive) return prefix == whole ? TRUE : FALSE;
    return yk::rtl::EqualNoCase(prefix, whole) ? TRUE : FALSE;
}

// Uses the same table as the case-insensitive comparisons, so characters they treat as equal also
// upcase to the same value here.
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    return static_cast<WCHAR>(yk::rtl::Upcase(static_cast<char16_t>(SourceCharacter)));
}

}  // extern "C"
