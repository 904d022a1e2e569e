// The kernel C run-time's printf rules and the _snprintf contract.
#include <gtest/gtest.h>

#include <wdm.h>

#include <yk/verifier.hpp>

#include <array>
#include <cstdarg>
#include <cstring>
#include <string>

#include "rtl_test_util.h"

namespace {

// Formats through the va_list entry point and returns the text for comparison. The string is built
// from the returned length, because a result of exactly 512 bytes would carry no NUL. A longer one
// gives a negative count, which fails the check and yields a marker instead of reading the buffer.
std::string F(const char *format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = _ykcrt_vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    EXPECT_GE(n, 0) << format;
    return n < 0 ? std::string("<truncated>") : std::string(buffer, static_cast<size_t>(n));
}

// Holds finished text: each F call runs while the list is being built, before Check compares
// anything.
struct Case {
    const char *what;
    std::string got;
    std::string want;
};

// Uses EXPECT so that one wrong conversion doesn't hide the others in the table; the label tells
// which entry failed.
void Check(const std::vector<Case> &cases)
{
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(KernelPrintf, Integers)
{
    // Zero padding goes between sign and digits, so -42 in width 5 is "-0042". A precision
    // switches zero padding off: %08.3d of 7 gives five spaces and "007". A negative * width means
    // left alignment, and a negative * precision counts as none given. The # prefix is left out
    // for a hexadecimal zero.
    Check({
        {"%d", F("%d", -42), "-42"},
        {"%i", F("%i", 7), "7"},
        {"%u", F("%u", 4294967295u), "4294967295"},
        {"%x", F("%x", 0xBEEF), "beef"},
        {"%X", F("%X", 0xBEEF), "BEEF"},
        {"%o", F("%o", 8), "10"},
        {"%5d", F("%5d", 42), "   42"},
        {"%-5d|", F("%-5d|", 42), "42   |"},
        {"%05d", F("%05d", -42), "-0042"},
        {"%+d", F("%+d", 5), "+5"},
        {"% d", F("% d", 5), " 5"},
        {"%+u ignores +", F("%+u", 5u), "5"},
        {"%#x", F("%#x", 255), "0xff"},
        {"%#X", F("%#X", 255), "0XFF"},
        {"%#o", F("%#o", 8), "010"},
        {"%#x of 0", F("%#x", 0), "0"},
        {"%.3d", F("%.3d", 7), "007"},
        {"%.0d of 0", F("%.0d", 0), ""},
        {"%08.3d", F("%08.3d", 7), "     007"},
        {"%*d", F("%*d", 4, 7), "   7"},
        {"%-*d|", F("%-*d|", 4, 7), "7   |"},
        {"%*d negative width", F("%*d|", -4, 7), "7   |"},
        {"%.*d", F("%.*d", 3, 7), "007"},
        {"%.*d negative precision", F("%.*d", -1, 7), "7"},
        {"%d INT_MIN", F("%d", static_cast<int>(0x80000000u)), "-2147483648"},
    });
}

TEST(KernelPrintf, SizePrefixesFollowWindowsWidths)
{
    Check({
        // LONG is 32-bit: %ld/%lx read a 32-bit argument
        {"%ld", F("%ld", static_cast<LONG>(-1)), "-1"},
        {"%lx", F("%lx", static_cast<LONG>(-1)), "ffffffff"},
        {"%lu then %d", F("%lu %d", static_cast<ULONG>(1), 2), "1 2"},
        {"%ldK", F("%ldK", 81920 >> 10), "80K"},
        {"%I64d", F("%I64d", static_cast<LONGLONG>(-5000000000LL)), "-5000000000"},
        {"%I64x", F("%I64x", 0x123456789ABULL), "123456789ab"},
        {"%I64u", F("%I64u", 18446744073709551615ULL), "18446744073709551615"},
        {"%lld", F("%lld", -9000000000LL), "-9000000000"},
        {"%llu", F("%llu", 9000000000ULL), "9000000000"},
        {"%llx", F("ControlCode_0x%llx", 0x1B3E84ULL), "ControlCode_0x1b3e84"},
        {"%I32x", F("%I32x", 0xFFFFFFFFu), "ffffffff"},
        {"%Iu", F("%Iu", static_cast<SIZE_T>(1) << 40), "1099511627776"},
        {"%Ix", F("%Ix", static_cast<ULONG_PTR>(0xFFFF000000000000ULL)), "ffff000000000000"},
        {"%Id", F("%Id", static_cast<LONG_PTR>(-3)), "-3"},
        {"%zu", F("%zu", static_cast<size_t>(12)), "12"},
        {"%hd", F("%hd", 70000), "4464"},
        {"%hu", F("%hu", 65537), "1"},
        {"%hx", F("%hx", 0x12345), "2345"},
        {"%hhx", F("%hhx", 0x1FF), "ff"},
    });
}

TEST(KernelPrintf, CharactersAndStrings)
{
    UNICODE_STRING us = Counted(u"abcdef", 6, 12);  // "abc": never past Length
    // Here Length counts single bytes, so 3 selects "xyz" from the six available.
    ANSI_STRING as{3, 6, const_cast<char *>("xyzuvw")};
    UNICODE_STRING noBuffer{0, 0, nullptr};
    // Capital C and S take wide arguments, as do the l and w prefixes, while h forces narrow ones.
    // Wide text passes through the ANSI code page, so U+4E00 prints as '?'. The unterminated array
    // shows that a precision also bounds reading: two characters are taken and no NUL is looked
    // for. The literal "\xe9" "de" is split because the hex escape would otherwise swallow the d
    // and e.
    Check({
        {"%c", F("%c", 'A'), "A"},
        {"%3c", F("%3c", 'A'), "  A"},
        {"%-3c|", F("%-3c|", 'A'), "A  |"},
        {"%C", F("%C", static_cast<int>(u'B')), "B"},
        {"%lc", F("%lc", static_cast<int>(0xE9)), "\xe9"},
        {"%wc outside ANSI", F("%wc", static_cast<int>(0x4E00)), "?"},
        {"%hC", F("%hC", 'n'), "n"},
        {"%s", F("%s", "abc"), "abc"},
        {"%.2s", F("%.2s", "abc"), "ab"},
        {"%.2s unterminated", F("%.2s", std::array<char, 2>{'x', 'y'}.data()), "xy"},
        {"%5s", F("%5s", "abc"), "  abc"},
        {"%-5s|", F("%-5s|", "abc"), "abc  |"},
        {"%05s pads with zeros", F("%05s", "ab"), "000ab"},
        {"%s NULL", F("%s", static_cast<char *>(nullptr)), "(null)"},
        {"%S", F("%S", u"wide"), "wide"},
        {"%ls", F("%ls", u"wide"), "wide"},
        {"%ws", F("%ws", u"w\u00e9de"), "w\xe9" "de"},
        {"%hs", F("%hs", "narrow"), "narrow"},
        {"%hS", F("%hS", "narrow"), "narrow"},
        {"%ws NULL", F("%ws", static_cast<char16_t *>(nullptr)), "(null)"},
        {"%.3ws", F("%.3ws", u"abcdef"), "abc"},
        {"%wZ", F("[%wZ]", &us), "[abc]"},
        {"%8wZ", F("[%8wZ]", &us), "[     abc]"},
        {"%wZ NULL", F("%wZ", static_cast<UNICODE_STRING *>(nullptr)), "(null)"},
        {"%wZ no buffer", F("%wZ", &noBuffer), "(null)"},
        {"%Z", F("%Z", &as), "xyz"},
        {"%Z NULL", F("%Z", static_cast<ANSI_STRING *>(nullptr)), "(null)"},
    });
}

TEST(KernelPrintf, PointersAreSixteenUpperCaseDigits)
{
    // The sixteen digits are fixed, and width only adds spaces around them: width 20 puts four in
    // front. No prefix is printed unless # asks for it, which is why the trace format spells out
    // its own 0X and 0x.
    Check({
        {"%p", F("%p", reinterpret_cast<void *>(0x1234)), "0000000000001234"},
        {"%p NULL", F("%p", nullptr), "0000000000000000"},
        {"%p high", F("%p", reinterpret_cast<void *>(0xFFFFDEADBEEFCAFEULL)), "FFFFDEADBEEFCAFE"},
        {"%20p", F("%20p", reinterpret_cast<void *>(0xAB)), "    00000000000000AB"},
        {"%-18p|", F("%-18p|", reinterpret_cast<void *>(0xAB)), "00000000000000AB  |"},
        {"%#p", F("%#p", reinterpret_cast<void *>(0xAB)), "0X00000000000000AB"},
        {"trace prefix",
         F("<%s 0X%p::0x%p:IRQL-%d:0x%p> ", "COM5", reinterpret_cast<void *>(0x1000), nullptr, 2,
           reinterpret_cast<void *>(0xABC)),
         "<COM5 0X0000000000001000::0x0000000000000000:IRQL-2:0x0000000000000ABC> "},
    });
}

TEST(KernelPrintf, FloatingPoint)
{
    // Exponents have at least two digits, and the capital forms change the E. The last entry
    // checks that an integer after a double is still fetched correctly.
    Check({
        {"%f", F("%f", 1.5), "1.500000"},
        {"%.2f", F("%.2f", 3.14159), "3.14"},
        {"%8.3f", F("%8.3f", 3.14159), "   3.142"},
        {"%-8.1f|", F("%-8.1f|", 2.3), "2.3     |"},
        {"%+.1f", F("%+.1f", 2.0), "+2.0"},
        {"%e", F("%e", 12345.678), "1.234568e+04"},
        {"%E", F("%E", 0.5), "5.000000E-01"},
        {"%g", F("%g", 0.0001), "0.0001"},
        {"%G", F("%G", 1e20), "1E+20"},
        {"%f then %d", F("%f %d", 1.0, 3), "1.000000 3"},
    });
}

TEST(KernelPrintf, PercentRefusedNAndUnknownConversions)
{
    int target = 77;
    // An unknown conversion is copied out as written, flags included, and takes no argument, so in
    // "%y|%d" the 3 goes to %d. A format that ends inside a conversion is copied the same way.
    Check({
        {"%%", F("100%%"), "100%"},
        // %n writes nothing and consumes nothing: the 5 goes to %d
        {"%n", F("a%nb%d", 5), "ab5"},
        {"%hn", F("a%hnb%d", 6), "ab6"},
        {"unknown", F("%y|%d", 3), "%y|3"},
        {"unknown with flags", F("%-5k"), "%-5k"},
        {"dangling %", F("abc%"), "abc%"},
        {"dangling %5", F("abc%5"), "abc%5"},
        {"empty", F(""), ""},
    });
    EXPECT_EQ(target, 77);
}

TEST(KernelSnprintf, MicrosoftTruncationContract)
{
    struct Case {
        size_t count;
        int ret;
        std::string stored;
        bool terminated;
    };
    // A return value of 5 does not prove termination, since counts 5 and 6 both give it. Only a
    // result that is not negative and is below Count means a NUL was stored.
    const Case cases[] = {
        {10, 5, "hello", true},   // fits with room: NUL-terminated
        {6, 5, "hello", true},
        {5, 5, "hello", false},   // fills the buffer exactly: no NUL
        {3, -1, "hel", false},    // does not fit: Count bytes, no NUL, -1
        {0, -1, "", false},
    };
    for (const auto &c : cases) {
        char buffer[16];
        // The filler makes an unwritten byte recognisable: without a terminator, the byte after
        // the stored text must still be '#'.
        std::memset(buffer, '#', sizeof buffer);
        int ret = _ykcrt_snprintf(buffer, c.count, "%s", "hello");
        EXPECT_EQ(ret, c.ret) << "Count " << c.count;
        EXPECT_EQ(std::string(buffer, c.stored.size()), c.stored) << "Count " << c.count;
        EXPECT_EQ(buffer[c.stored.size()] == 0, c.terminated) << "Count " << c.count;
        if (!c.terminated) {
            EXPECT_EQ(buffer[c.stored.size()], '#') << "wrote past Count " << c.count;
        }
    }
    // A null buffer with Count 0 is a measuring call and returns the full length, 6 for "42-abc",
    // whereas a real buffer with Count 0 gives -1 in the table above.
    EXPECT_EQ(_ykcrt_snprintf(nullptr, 0, "%d-%s", 42, "abc"), 6);  // length needed

    char big[32];
    EXPECT_EQ(_ykcrt_sprintf(big, "%s %04X", "id", 0x2A), 7);
    EXPECT_STREQ(big, "id 002A");
}

TEST(KernelSnprintf, NullBufferOrFormatIsReported)
{
    yk::platform::ViolationRecorder recorder;
    // The nonzero Count is what makes this null buffer an error and not a measuring call. Each of
    // the two bad calls returns -1 and adds one record.
    EXPECT_EQ(_ykcrt_snprintf(nullptr, 8, "x"), -1);
    char buffer[8];
    EXPECT_EQ(_ykcrt_snprintf(buffer, sizeof buffer, nullptr), -1);
    auto seen = recorder.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].rule, "NULL_PARAMETER");
    EXPECT_EQ(seen[1].rule, "NULL_PARAMETER");
}

}  // namespace
