// Counted-string routines: init, copy, append, compare, upcase.
#include <gtest/gtest.h>

#include <wdm.h>

#include <yk/verifier.hpp>

#include "rtl_test_util.h"

namespace {

// Exercises the counted-string routines and a few neighbours, using tables of cases and short
// sequences on one destination. Strings are mostly built with Counted over memory the test owns,
// passed to a routine, and read back with Text. Text trusts Length alone, so terminators and
// overruns are checked separately in the raw buffer. The last two tests put a ViolationRecorder in
// place before making bad calls, then drain it with Take to see which rule each call reported.
TEST(RtlInit, SetsLengthsInBytesAndHandlesNull)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, W(u"COM5"));
    // Length leaves out the terminator and MaximumLength includes it: four characters give 4 * 2 =
    // 8 and 8 + 2 = 10.
    EXPECT_EQ(u.Length, 8);
    EXPECT_EQ(u.MaximumLength, 10);
    EXPECT_EQ(Text(u), u"COM5");

    // An empty string still has a terminator to point at, so its maximum is 2, while a null source
    // gives zero for both lengths and a null Buffer.
    RtlInitUnicodeString(&u, W(u""));
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 2);

    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 0);
    EXPECT_EQ(u.Buffer, nullptr);

    ANSI_STRING a;
    // Narrow strings count one byte per character, so three characters give 3 and 4 rather than 6
    // and 8.
    RtlInitAnsiString(&a, "abc");
    EXPECT_EQ(a.Length, 3);
    EXPECT_EQ(a.MaximumLength, 4);
    STRING s;
    RtlInitString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);
}

TEST(RtlInit, VeryLongStringIsClampedToTheLargestCountedLength)
{
    // 40000 characters need 80000 bytes, more than a USHORT can hold. Without the clamp the length
    // would wrap to 80000 - 65536 = 14464. The expected Length 0xFFFC is 65532 bytes, or 32766
    // characters, and the maximum adds 2 for the terminator.
    std::u16string longText(40000, u'x');
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, W(longText.c_str()));
    EXPECT_EQ(u.Length, 0xFFFC);
    EXPECT_EQ(u.MaximumLength, 0xFFFE);
}

TEST(RtlCopyUnicodeString, TruncatesToMaximumLengthAndTerminatesOnlyWhenThereIsRoom)
{
    // destMax is in bytes, while expected holds characters. The flag terminated says whether a NUL
    // must follow the copied text.
    struct Case {
        USHORT destMax;
        std::u16string expected;
        bool terminated;
    };
    const Case cases[] = {
        {20, u"hello", true},   // room to spare
        {12, u"hello", true},   // exactly text + NUL
        {10, u"hello", false},  // text fills the buffer
        {6, u"hel", false},     // truncated
        {7, u"hel", false},     // odd maximum: whole characters only
        {0, u"", false},
    };
    UNICODE_STRING src = Counted(u"hello");
    for (const auto &c : cases) {
        // The '#' fill makes both outcomes visible: a zero after the text can only have been
        // written by the routine, and a surviving '#' shows that it stopped in time. The buffer's
        // 32 bytes exceed the largest destMax of 20, so looking one character past the text stays
        // inside the array.
        char16_t buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        UNICODE_STRING dest = Counted(buffer, 0, c.destMax);
        RtlCopyUnicodeString(&dest, &src);
        EXPECT_EQ(Text(dest), c.expected) << "MaximumLength " << c.destMax;
        // Index of the first character after the text. With destMax 12, buffer[5] covers bytes 10
        // and 11, which are still in range, so it must be zero. With destMax 10 the same element
        // lies outside and must keep its '#'.
        size_t next = c.expected.size();
        EXPECT_EQ(buffer[next] == 0, c.terminated) << "MaximumLength " << c.destMax;
        if (!c.terminated) {
            EXPECT_EQ(buffer[next], u'#') << "wrote past MaximumLength " << c.destMax;
        }
    }
}

TEST(RtlCopyUnicodeString, NullSourceEmptiesTheDestination)
{
    char16_t buffer[8] = u"abc";
    // Length starts at 6 so that the drop to 0 is a visible change.
    UNICODE_STRING dest = Counted(buffer, 6, 16);
    RtlCopyUnicodeString(&dest, nullptr);
    EXPECT_EQ(dest.Length, 0);
}

TEST(RtlAppend, AppendsWhenItFitsAndRefusesWithoutTouchingTheDestinationOtherwise)
{
    char16_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // Every append below works on this one destination of 16 bytes, so the steps depend on their
    // order: 6 bytes after "abc", 14 after "defg", 16 after "h".
    UNICODE_STRING dest = Counted(buffer, 0, sizeof(buffer));
    UNICODE_STRING part = Counted(u"abc");

    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &part), STATUS_SUCCESS);
    EXPECT_EQ(Text(dest), u"abc");
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, W(u"defg")), STATUS_SUCCESS);
    EXPECT_EQ(Text(dest), u"abcdefg");
    EXPECT_EQ(buffer[7], 0);  // 14 bytes of text, 16 of buffer: terminated

    EXPECT_EQ(RtlAppendUnicodeToString(&dest, W(u"h")), STATUS_SUCCESS);  // fills it exactly: no NUL
    EXPECT_EQ(Text(dest), u"abcdefgh");
    // The destination is full, so one more character would need 18 of 16 bytes. A refused append
    // copies no part of the source, which the unchanged text confirms.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, W(u"i")), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &part), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(dest), u"abcdefgh");
    // A null character pointer counts as an empty source, so it succeeds even on a full
    // destination. A null UNICODE_STRING pointer is treated differently and gives
    // STATUS_INVALID_PARAMETER in the malformed-argument test.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(dest.Length, 16);
}

TEST(RtlAppend, SourceIsReadOnlyUpToItsLength)
{
    char16_t buffer[16] = {};
    UNICODE_STRING dest = Counted(buffer, 0, sizeof(buffer));
    // Length 4 covers only two characters although the buffer goes on to "abcdef", so neither the
    // maximum of 12 nor the terminator may decide how much is copied.
    UNICODE_STRING part = Counted(u"abcdef", 4, 12);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &part), STATUS_SUCCESS);
    EXPECT_EQ(Text(dest), u"ab");
}

TEST(RtlCompare, OrdersByCharacterThenLengthWithOptionalCaseFolding)
{
    struct Case {
        const char16_t *a;
        const char16_t *b;
        bool insensitive;
        int sign;
    };
    // Order comes from the first differing character: 'a' (0x61) sorts after 'A' (0x41), and
    // "COM10" sorts before "COM9" because '1' is less than '9', with no regard for numeric value.
    // Length decides only when one string is the start of the other, as with "ab" and "abc".
    const Case cases[] = {
        {u"abc", u"abc", false, 0},   {u"abc", u"ABC", false, 1},  {u"abc", u"ABC", true, 0},
        {u"ab", u"abc", false, -1},   {u"abd", u"abc", true, 1},   {u"", u"", false, 0},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0},               {u"\u0436", u"\u0416", true, 0},
        {u"COM10", u"COM9", false, -1},
    };
    for (const auto &c : cases) {
        UNICODE_STRING a = Counted(c.a);
        UNICODE_STRING b = Counted(c.b);
        LONG r = RtlCompareUnicodeString(&a, &b, c.insensitive);
        // Reduced to its sign, so the test does not depend on the size of the difference returned.
        int sign = r < 0 ? -1 : (r > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.sign) << "case insensitive " << c.insensitive;
        // Equality must agree with the comparison: TRUE exactly where the expected sign is 0.
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.insensitive), c.sign == 0 ? TRUE : FALSE);
    }
}

TEST(RtlCompare, NeverLooksPastLength)
{
    // Six bytes cover "abc". The differing fourth character lies beyond Length but within the
    // maximum of 8, so a routine that used the wrong field would report a difference.
    UNICODE_STRING a = Counted(u"abcX", 6, 8);
    UNICODE_STRING b = Counted(u"abcY", 6, 8);
    EXPECT_EQ(RtlCompareUnicodeString(&a, &b, FALSE), 0);
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, FALSE));
}

TEST(RtlPrefix, FirstStringIsPrefixOfSecond)
{
    struct Case {
        const char16_t *prefix;
        const char16_t *whole;
        bool insensitive;
        bool expected;
    };
    // Case matters unless folding is asked for, a prefix longer than the whole string fails, and
    // both the empty string and the whole string itself count as prefixes.
    const Case cases[] = {
        {u"\\Device\\", u"\\Device\\YKUSB_COM5_0", false, true},
        {u"\\DEVICE\\", u"\\Device\\YKUSB_COM5_0", false, false},
        {u"\\DEVICE\\", u"\\Device\\YKUSB_COM5_0", true, true},
        {u"abcd", u"abc", false, false},
        {u"", u"abc", false, true},
        {u"abc", u"abc", false, true},
    };
    for (const auto &c : cases) {
        UNICODE_STRING p = Counted(c.prefix);
        UNICODE_STRING w = Counted(c.whole);
        EXPECT_EQ(RtlPrefixUnicodeString(&p, &w, c.insensitive) != FALSE, c.expected);
    }
}

TEST(RtlUpcaseUnicodeChar, CoversLatinGreekCyrillicAndLeavesOthersAlone)
{
    // Several pairs rule out a plain subtraction of 0x20. 0x00F7 sits among lowercase letters but
    // has no uppercase, 0x00FF maps up to 0x0178, 0x03C2 maps to 0x03A3 rather than 0x03A2, and
    // 0x0451 is 0x50 away from 0x0401. In the pairs one apart, the lowercase letter may be odd
    // (0x0101) or even (0x013A).
    const std::pair<char16_t, char16_t> cases[] = {
        {u'a', u'A'},       {u'z', u'Z'},       {u'A', u'A'},       {u'1', u'1'},       {u'{', u'{'},
        {0x00E9, 0x00C9},   {0x00F7, 0x00F7},   {0x00FF, 0x0178},   {0x0101, 0x0100},   {0x013A, 0x0139},
        {0x017E, 0x017D},   {0x03B1, 0x0391},   {0x03C2, 0x03A3},   {0x0430, 0x0410},   {0x0451, 0x0401},
        {0xFF41, 0xFF21},   {0x4E00, 0x4E00},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(static_cast<char16_t>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(in))), out)
            << "U+" << std::hex << static_cast<int>(in);
    }
}

TEST(RtlCompareMemory, CountsMatchingLeadingBytes)
{
    const char a[] = "abcdef";
    const char b[] = "abcxef";
    // The result is a count, not an ordering. The arrays differ at index 3, so the answer is 3,
    // and the equal "ef" after it adds nothing.
    EXPECT_EQ(RtlCompareMemory(a, b, 6), 3u);
    EXPECT_EQ(RtlCompareMemory(a, a, 6), 6u);
    EXPECT_EQ(RtlCompareMemory(a, b, 2), 2u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

TEST(RtlStrings, NullAndMalformedArgumentsAreReportedAndFailSafely)
{
    yk::platform::ViolationRecorder recorder;
    UNICODE_STRING ok = Counted(u"abc");
    RtlInitUnicodeString(nullptr, W(u"x"));
    EXPECT_EQ(RtlAppendUnicodeStringToString(&ok, nullptr), STATUS_INVALID_PARAMETER);
    UNICODE_STRING bad = Counted(u"abc", 8, 4);  // Length > MaximumLength
    EXPECT_EQ(RtlCompareUnicodeString(&bad, &ok, FALSE), 0);
    // The maximum promises 64 bytes but there is no memory behind it, so the copy must report the
    // string and leave Length at 0.
    UNICODE_STRING noBuffer = Counted(nullptr, 0, 64);
    RtlCopyUnicodeString(&noBuffer, &ok);
    EXPECT_EQ(noBuffer.Length, 0);
    auto seen = recorder.Take();
    // One violation per bad call, in call order: init, append, compare, copy. The indexes below
    // rely on that order.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].rule, "NULL_PARAMETER");
    EXPECT_NE(seen[0].message.find("RtlInitUnicodeString"), std::string::npos);
    EXPECT_EQ(seen[1].rule, "NULL_PARAMETER");
    EXPECT_NE(seen[1].message.find("RtlAppendUnicodeStringToString"), std::string::npos);
    EXPECT_EQ(seen[2].rule, "INVALID_PARAMETER");
    EXPECT_EQ(seen[3].rule, "INVALID_PARAMETER");
    EXPECT_NE(seen[3].message.find("RtlCopyUnicodeString"), std::string::npos);
}

TEST(RtlAssert, IsReportedLikeABugCheckAndPrinted)
{
    yk::platform::ViolationRecorder recorder;
    char message[] = "";
    RtlAssert(const_cast<char *>("Port != NULL"), const_cast<char *>("port.c"), 42, message);
    auto seen = recorder.Take();
    // RtlAssert has to return to its caller here for the recorded report to be read at all.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rule, "BUGCHECK");
    EXPECT_NE(seen[0].message.find("Port != NULL"), std::string::npos);
    EXPECT_NE(seen[0].message.find("port.c"), std::string::npos);
}

}  // namespace
