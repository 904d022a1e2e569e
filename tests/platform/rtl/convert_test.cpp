// String conversions: ANSI <-> Unicode, integers, GUIDs and the pool
// strings the run-time library allocates.
#include <gtest/gtest.h>

#include <wdm.h>

#include <yk/verifier.hpp>

#include <cstring>

#include "rtl_test_util.h"

namespace {

// Ties the leak checks and the injected failures to one kind of block. The helper below counts
// live pool blocks carrying this tag, and the allocation-failure test arms faults for it, so pool
// use under other tags affects neither. Stored little-endian, the bytes 53 74 72 67 read "Strg" in
// memory.
constexpr uint32_t kStringTag = 0x67727453;  // "Strg"

// Scans the whole outstanding pool, not only what the current test allocated. The tests compare
// the result with exact values such as 0 and 1, so a string left behind by an earlier test in the
// same process would upset later ones.
size_t OutstandingStrings()
{
    size_t n = 0;
    for (const auto &b : yk::platform::OutstandingPool()) n += b.tag == kStringTag;
    return n;
}

TEST(RtlUnicodeStringToAnsiString, AllocatesConvertsThroughTheAnsiCodePageAndFrees)
{
    // Seven characters become seven bytes: U+00E9 maps to the single byte E9, and U+4E16 has no
    // ANSI equivalent here, so it turns into '?'. MaximumLength is one more, for the terminator at
    // index 7.
    UNICODE_STRING src = Counted(u"h\u00e9llo \u4e16");
    ANSI_STRING dest{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&dest, &src, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(dest.Length, 7);
    EXPECT_EQ(dest.MaximumLength, 8);
    EXPECT_EQ(std::string(dest.Buffer, dest.Length), "h\xe9llo ?");
    EXPECT_EQ(dest.Buffer[7], 0);
    EXPECT_EQ(OutstandingStrings(), 1u);
    RtlFreeAnsiString(&dest);
    EXPECT_EQ(dest.Buffer, nullptr);
    EXPECT_EQ(dest.MaximumLength, 0);
    EXPECT_EQ(OutstandingStrings(), 0u);
}

TEST(RtlUnicodeStringToAnsiString, CallerBufferTooSmallTruncatesTerminatesAndSaysOverflow)
{
    // Five characters need six bytes with the terminator. A four-byte buffer keeps three of them
    // plus the NUL, and Length reports the three that were stored, not the five that were wanted.
    UNICODE_STRING src = Counted(u"COM12");
    char buffer[4];
    ANSI_STRING dest{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&dest, &src, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(dest.Length, 3);
    EXPECT_STREQ(buffer, "COM");

    char exact[6];
    ANSI_STRING fits{0, sizeof(exact), exact};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&fits, &src, FALSE), STATUS_SUCCESS);
    EXPECT_STREQ(exact, "COM12");

    // With zero capacity there is not even room for a terminator, so the call has to report
    // overflow without writing through the null Buffer.
    ANSI_STRING none{0, 0, nullptr};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&none, &src, FALSE), STATUS_BUFFER_OVERFLOW);
}

TEST(RtlAnsiStringToUnicodeString, AllocatesOrFillsTheCallersBuffer)
{
    ANSI_STRING src;
    RtlInitAnsiString(&src, "YK\xe9");
    UNICODE_STRING dest{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&dest, &src, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(dest), u"YK\u00e9");
    // Lengths are in bytes: three UTF-16 units take 6, and the terminator adds 2.
    EXPECT_EQ(dest.MaximumLength, 8);
    EXPECT_EQ(dest.Buffer[3], 0);
    RtlFreeUnicodeString(&dest);
    EXPECT_EQ(dest.Buffer, nullptr);

    // Two units are 4 bytes where the text needs 6. Unlike the ANSI direction, which stores what
    // fits, this direction leaves Length at 0.
    char16_t small[2];
    UNICODE_STRING tooSmall = Counted(small, 0, sizeof(small));
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&tooSmall, &src, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(tooSmall.Length, 0);

    // Exactly 6 bytes, with no space for a terminator, still counts as success. Such a result must
    // be read by its Length, not as a NUL-terminated string.
    char16_t exact[3];
    UNICODE_STRING fits = Counted(exact, 0, sizeof(exact));
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&fits, &src, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Text(fits), u"YK\u00e9");
    EXPECT_EQ(OutstandingStrings(), 0u);
}

TEST(RtlConversions, AllocationFailureGivesNoMemoryAndLeavesTheStringAlone)
{
    UNICODE_STRING src = Counted(u"abc");
    ANSI_STRING dest{0, 0, nullptr};
    // The fault stays armed across calls, so both routines below fail. The checks in between are
    // EXPECTs, which don't leave the test, so the clearing call at the end is reached and later
    // tests can allocate again.
    yk::platform::FailAllocationsWithTag(kStringTag);
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&dest, &src, TRUE), STATUS_NO_MEMORY);
    EXPECT_EQ(dest.Buffer, nullptr);
    UNICODE_STRING guid{};
    static const GUID g = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(RtlStringFromGUID(&g, &guid), STATUS_NO_MEMORY);
    EXPECT_EQ(guid.Buffer, nullptr);
    yk::platform::ClearAllocationFaults();
}

TEST(RtlIntegerToUnicodeString, BasesAndBufferLimits)
{
    struct Case {
        ULONG value;
        ULONG base;
        const char16_t *expected;
    };
    // Base 0 is treated as decimal, as 1234 shows, and hexadecimal digits come out in upper case
    // without a prefix.
    const Case cases[] = {
        {0, 10, u"0"},       {1234, 0, u"1234"},    {0xBEEF, 16, u"BEEF"},
        {5, 2, u"101"},      {8, 8, u"10"},         {4294967295u, 10, u"4294967295"},
        {4294967295u, 16, u"FFFFFFFF"},
    };
    for (const auto &c : cases) {
        char16_t buffer[40];
        UNICODE_STRING s = Counted(buffer, 0, sizeof(buffer));
        ASSERT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), STATUS_SUCCESS);
        EXPECT_EQ(Text(s), c.expected);
        // Length counts bytes, so halving it gives the index of the unit just after the digits.
        EXPECT_EQ(buffer[s.Length / 2], 0);
    }
    // Four units hold 8 bytes. 12345 needs 10 and overflows, while 1234 needs exactly 8 and
    // succeeds.
    char16_t buffer[4];
    UNICODE_STRING s = Counted(buffer, 0, sizeof(buffer));
    EXPECT_EQ(RtlIntegerToUnicodeString(12345, 10, &s), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(RtlIntegerToUnicodeString(1234, 10, &s), STATUS_SUCCESS);  // no room for the NUL: not written
    EXPECT_EQ(Text(s), u"1234");
    EXPECT_EQ(RtlIntegerToUnicodeString(1, 3, &s), STATUS_INVALID_PARAMETER);
}

TEST(RtlUnicodeStringToInteger, ParsesLikeTheKernel)
{
    struct Case {
        const char16_t *text;
        ULONG base;
        ULONG expected;
    };
    // Base 0 lets a 0x, 0o or 0b prefix choose the base. With an explicit base the prefix is not
    // skipped, so "0x1F" in base 16 stops at the x and gives 0. Parsing ends at the first unusable
    // character: "102" in base 2 yields 2. Text without digits succeeds with 0, -5 wraps to
    // 0xFFFFFFFB, and 4294967296 wraps to 0.
    const Case cases[] = {
        {u"123", 10, 123},  {u"  42", 0, 42},     {u"-5", 10, 0xFFFFFFFBu}, {u"+7", 0, 7},
        {u"0x1F", 0, 31},   {u"0X1f", 0, 31},     {u"0o17", 0, 15},         {u"0b101", 0, 5},
        {u"1F", 16, 31},    {u"12abc", 10, 12},   {u"", 10, 0},             {u"abc", 10, 0},
        {u"0x1F", 16, 0},   {u"777", 8, 511},     {u"102", 2, 2},           {u"4294967296", 10, 0},
    };
    for (const auto &c : cases) {
        UNICODE_STRING s = Counted(c.text);
        // A nonzero start value shows that the cases expecting 0 really had it written.
        ULONG value = 0xDEAD;
        ASSERT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.expected) << "base " << c.base;
    }
    UNICODE_STRING partial = Counted(u"123456", 6, 14);  // only "123" is the string
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&partial, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 123u);
    EXPECT_EQ(RtlUnicodeStringToInteger(&partial, 7, &value), STATUS_INVALID_PARAMETER);
}

TEST(RtlStringFromGUID, UpperCaseRegistryFormInPool)
{
    static const GUID ports = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    UNICODE_STRING s{};
    ASSERT_EQ(RtlStringFromGUID(&ports, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"{4D36E978-E325-11CE-BFC1-08002BE10318}");
    // The text has 38 characters, braces included: 76 bytes, or 78 with the terminator, which sits
    // at index 38.
    EXPECT_EQ(s.Length, 76);
    EXPECT_EQ(s.MaximumLength, 78);
    EXPECT_EQ(s.Buffer[38], 0);
    EXPECT_EQ(OutstandingStrings(), 1u);
    RtlFreeUnicodeString(&s);
    EXPECT_EQ(OutstandingStrings(), 0u);
}

TEST(RtlConversions, NullParametersAreReported)
{
    yk::platform::ViolationRecorder recorder;
    UNICODE_STRING s = Counted(u"1");
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeStringToAnsiString(nullptr, &s, TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringFromGUID(nullptr, &s), STATUS_INVALID_PARAMETER);
    // This routine returns nothing, so the recorder is the only evidence that the null was
    // noticed.
    RtlFreeUnicodeString(nullptr);
    auto seen = recorder.Take();
    ASSERT_EQ(seen.size(), 4u);
    // The names must stay in the order of the calls above, because records are matched by
    // position.
    const char *routines[] = {"RtlUnicodeStringToInteger", "RtlUnicodeStringToAnsiString", "RtlStringFromGUID",
                              "RtlFreeUnicodeString"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].rule, "NULL_PARAMETER");
        EXPECT_NE(seen[i].message.find(routines[i]), std::string::npos) << seen[i].message;
    }
}

TEST(RtlConversions, PassiveOnlyRoutineAtDispatchLevelIsCaught)
{
    yk::platform::ViolationRecorder recorder;
    ANSI_STRING src;
    RtlInitAnsiString(&src, "x");
    UNICODE_STRING dest{};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = RtlAnsiStringToUnicodeString(&dest, &src, TRUE);
    // Lower the IRQL before any ASSERT: a failing one returns from the test at once and would
    // leave the thread at DISPATCH_LEVEL.
    KeLowerIrql(old);
    ASSERT_TRUE(recorder.Saw("IRQL_TOO_HIGH"));
    EXPECT_NE(recorder.Take()[0].message.find("RtlAnsiStringToUnicodeString"), std::string::npos);
    // The conversion may succeed or fail besides being reported, so the string is freed only if
    // one was produced.
    if (NT_SUCCESS(status)) RtlFreeUnicodeString(&dest);
}

}  // namespace
