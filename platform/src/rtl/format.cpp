// Formatted output with the Windows printf rules as the kernel C run-time
// applies them:
//  - %ld/%lu/%lx are 32-bit (LONG is 32-bit), %lld/%I64d and %Id (pointer
//    sized) are 64-bit, %hd/%hhd narrow the value;
//  - %s/%c are narrow and %S/%C wide in a narrow format; l or w makes s/c
//    wide, h makes S/C narrow; %Z takes a PANSI_STRING and %wZ a
//    PUNICODE_STRING (only Length bytes are read);
//  - %p prints all 16 upper-case hex digits, no 0x ("%#p" adds 0X);
//  - a NULL string pointer prints "(null)";
//  - the '0' flag pads strings with zeros as the Microsoft run-time does;
//  - %n is refused: it prints nothing and consumes no argument;
//  - an unknown conversion is copied to the output as written.
// Wide characters are narrowed through the platform's ANSI code page.
// Floating-point conversions print C99 style ("1.5e+00", "inf", "nan").
#include "rtl/format.h"

#include "rtl/text.h"

#include <wdm.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace yk::rtl {
namespace {

// One enum serves both numbers and text. Long is kept apart from LongLong because it reads 32 bits
// and also makes text wide; Ptr reads 64 bits. UnsignedArg and SignedArg read sizes they do not
// list as a 32-bit int.
enum class Size { Default, Char, Short, Long, LongLong, Ptr, Int32, Wide, LongDouble };

struct Conversion {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    // -1 means that no precision was given. That differs from 0, which prints no digits for the
    // value zero and no characters of a string.
    int precision = -1;
    Size size = Size::Default;
    char type = 0;
};

// `length` covers the rest of the field, prefix included. The comparison must come first, since
// the unsigned subtraction would wrap for text longer than the width.
void Pad(FormatSink &sink, const Conversion &conv, size_t length, char fill)
{
    if (conv.width > 0 && static_cast<size_t>(conv.width) > length) sink.Repeat(fill, conv.width - length);
}

// Collects the digits backwards, then emits blanks, prefix, zeros, digits and trailing blanks in
// that order. For %#06x and 255 the parts "0x" and "ff" have length 4, so two zeros go between
// them: 0x00ff.
void EmitInteger(FormatSink &sink, const Conversion &conv, uint64_t magnitude, bool negative, bool isSigned, unsigned base,
                 bool upper)
{
    char digits[64];
    size_t nd = 0;
    const char *alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    if (!(conv.precision == 0 && magnitude == 0)) {
        uint64_t v = magnitude;
        do {
            digits[nd++] = alphabet[v % base];
            v /= base;
        } while (v != 0);
    }
    char prefix[3];
    size_t np = 0;
    if (isSigned) {
        if (negative) {
            prefix[np++] = '-';
        } else if (conv.plus) {
            prefix[np++] = '+';
        } else if (conv.space) {
            prefix[np++] = ' ';
        }
    }
    if (conv.alt && magnitude != 0 && base == 16) {
        prefix[np++] = '0';
        prefix[np++] = upper ? 'X' : 'x';
    }
    size_t precisionZeros = 0;
    if (conv.precision >= 0 && static_cast<size_t>(conv.precision) > nd) precisionZeros = conv.precision - nd;
    // The octal # form only has to make the first digit a zero: %#o of 8 gives 010. Zeros from a
    // precision already do so, and %#.0o of 0, which has no digits, still prints 0.
    if (conv.alt && base == 8 && precisionZeros == 0 && (nd == 0 || digits[nd - 1] != '0')) precisionZeros = 1;
    size_t length = np + precisionZeros + nd;
    // A precision or left alignment cancels the 0 flag: %08.3d of 5 gives five blanks and 005.
    bool zeroPad = conv.zero && !conv.left && conv.precision < 0;
    if (!conv.left && !zeroPad) Pad(sink, conv, length, ' ');
    sink.Put(prefix, np);
    if (zeroPad) Pad(sink, conv, length, '0');
    sink.Repeat('0', precisionZeros);
    while (nd > 0) sink.Put(digits[--nd]);
    if (conv.left) Pad(sink, conv, length, ' ');
}

// Narrow or wide characters, at most `count` of them.
template <typename Char>
void EmitText(FormatSink &sink, const Conversion &conv, const Char *text, size_t count)
{
    // The cut comes before the padding is computed, so %5.2s of "abcd" gives three blanks and
    // "ab".
    if (conv.precision >= 0 && static_cast<size_t>(conv.precision) < count) count = conv.precision;
    char fill = (conv.zero && !conv.left) ? '0' : ' ';
    if (!conv.left) Pad(sink, conv, count, fill);
    for (size_t i = 0; i < count; ++i) {
        if constexpr (sizeof(Char) == 1) {
            sink.Put(static_cast<char>(text[i]));
        } else {
            sink.Put(ToAnsi(static_cast<char16_t>(text[i])));
        }
    }
    if (conv.left) Pad(sink, conv, count, ' ');
}

void EmitNull(FormatSink &sink, const Conversion &conv)
{
    static const char kNull[] = "(null)";
    // Passing through EmitText applies width and precision here too: %.3s of NULL prints "(nu".
    EmitText(sink, conv, kNull, sizeof(kNull) - 1);
}

size_t NarrowLength(const char *s, const Conversion &conv)
{
    // With a precision, never read past it (the string need not be terminated).
    size_t n = 0;
    while ((conv.precision < 0 || n < static_cast<size_t>(conv.precision)) && s[n] != 0) ++n;
    return n;
}

// Same rule as NarrowLength, with the precision counted in WCHARs rather than bytes.
size_t WideLen(const WCHAR *s, const Conversion &conv)
{
    size_t n = 0;
    while ((conv.precision < 0 || n < static_cast<size_t>(conv.precision)) && s[n] != 0) ++n;
    return n;
}

// Rebuilds the specification for the host's snprintf, with width and precision passed as *
// arguments. The value is fetched even if formatting then fails, so later arguments stay in step.
void EmitFloat(FormatSink &sink, const Conversion &conv, va_list &args)
{
    char fmt[32];
    size_t n = 0;
    fmt[n++] = '%';
    if (conv.left) fmt[n++] = '-';
    if (conv.plus) fmt[n++] = '+';
    if (conv.space) fmt[n++] = ' ';
    if (conv.alt) fmt[n++] = '#';
    if (conv.zero) fmt[n++] = '0';
    fmt[n++] = '*';
    fmt[n++] = '.';
    fmt[n++] = '*';
    if (conv.size == Size::LongDouble) fmt[n++] = 'L';
    fmt[n++] = conv.type;
    fmt[n] = 0;
    int precision = conv.precision;  // negative: the conversion's default
    std::string out;
    int len;
    if (conv.size == Size::LongDouble) {
        long double v = va_arg(args, long double);
        // The first call only measures. The second writes into a string one byte longer, for
        // snprintf's NUL, which is not passed on to the sink. A negative precision given through *
        // counts as absent.
        len = std::snprintf(nullptr, 0, fmt, conv.width, precision, v);
        if (len > 0) {
            out.resize(static_cast<size_t>(len) + 1);
            std::snprintf(out.data(), out.size(), fmt, conv.width, precision, v);
        }
    } else {
        double v = va_arg(args, double);
        len = std::snprintf(nullptr, 0, fmt, conv.width, precision, v);
        if (len > 0) {
            out.resize(static_cast<size_t>(len) + 1);
            std::snprintf(out.data(), out.size(), fmt, conv.width, precision, v);
        }
    }
    if (len > 0) sink.Put(out.data(), static_cast<size_t>(len));
}

// Types shorter than int are promoted when passed, so va_arg must read an int and the cast narrows
// it afterwards: %hhu of 300 gives 44. args is a reference so that the caller sees it advance.
uint64_t UnsignedArg(Size size, va_list &args)
{
    switch (size) {
    case Size::Char: return static_cast<unsigned char>(va_arg(args, unsigned int));
    case Size::Short: return static_cast<unsigned short>(va_arg(args, unsigned int));
    case Size::LongLong:
    case Size::Ptr: return va_arg(args, unsigned long long);
    default: return va_arg(args, unsigned int);  // int, LONG (32-bit), I32
    }
}

// Narrowing to a signed type can change the sign: %hhd of 200 gives -56.
int64_t SignedArg(Size size, va_list &args)
{
    switch (size) {
    case Size::Char: return static_cast<signed char>(va_arg(args, int));
    case Size::Short: return static_cast<short>(va_arg(args, int));
    case Size::LongLong:
    case Size::Ptr: return va_arg(args, long long);
    default: return va_arg(args, int);
    }
}

// One conversion starting after '%'; returns the position after it.
const char *Convert(FormatSink &sink, const char *start, va_list &args)
{
    // `start` stays just after the '%', so that an unknown or unfinished specification can be
    // copied out as written.
    const char *p = start;
    Conversion conv;
    // Flags may come in any order and repeat. A leading 0 is taken here, so %08d is the 0 flag
    // with width 8.
    for (;; ++p) {
        if (*p == '-') conv.left = true;
        else if (*p == '+') conv.plus = true;
        else if (*p == ' ') conv.space = true;
        else if (*p == '#') conv.alt = true;
        else if (*p == '0') conv.zero = true;
        else break;
    }
    if (*p == '*') {
        int w = va_arg(args, int);
        // A negative * width asks for left alignment. INT32_MIN has no positive counterpart and
        // negating it would overflow, so it becomes INT32_MAX.
        if (w < 0) {
            conv.left = true;
            w = w == INT32_MIN ? INT32_MAX : -w;
        }
        conv.width = w;
        ++p;
    } else {
        while (*p >= '0' && *p <= '9') {
            // Once the value reaches 100000000 further digits are skipped but not added. The
            // largest result is 999999999, so the int cannot overflow.
            if (conv.width < 100000000) conv.width = conv.width * 10 + (*p - '0');
            ++p;
        }
    }
    if (*p == '.') {
        ++p;
        conv.precision = 0;
        if (*p == '*') {
            int pr = va_arg(args, int);
            conv.precision = pr < 0 ? -1 : pr;
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                if (conv.precision < 100000000) conv.precision = conv.precision * 10 + (*p - '0');
                ++p;
            }
        }
    }
    if (p[0] == 'h' && p[1] == 'h') {
        conv.size = Size::Char;
        p += 2;
    } else if (p[0] == 'h') {
        conv.size = Size::Short;
        ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
        conv.size = Size::LongLong;
        p += 2;
    } else if (p[0] == 'l') {
        conv.size = Size::Long;
        ++p;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
        conv.size = Size::LongLong;
        p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
        conv.size = Size::Int32;
        p += 3;
    } else if (p[0] == 'I' || p[0] == 'z' || p[0] == 't' || p[0] == 'j') {
        conv.size = Size::Ptr;
        ++p;
    } else if (p[0] == 'w') {
        conv.size = Size::Wide;
        ++p;
    } else if (p[0] == 'L') {
        conv.size = Size::LongDouble;
        ++p;
    }
    conv.type = *p;
    bool wideFlag = conv.size == Size::Long || conv.size == Size::Wide;
    switch (conv.type) {
    case 'd':
    case 'i': {
        int64_t v = SignedArg(conv.size, args);
        // Negating as uint64_t avoids signed overflow for the smallest int64_t, whose magnitude of
        // 2^63 does not fit the signed type.
        uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
        EmitInteger(sink, conv, mag, v < 0, true, 10, false);
        break;
    }
    case 'u': EmitInteger(sink, conv, UnsignedArg(conv.size, args), false, false, 10, false); break;
    case 'o': EmitInteger(sink, conv, UnsignedArg(conv.size, args), false, false, 8, false); break;
    case 'x': EmitInteger(sink, conv, UnsignedArg(conv.size, args), false, false, 16, false); break;
    case 'X': EmitInteger(sink, conv, UnsignedArg(conv.size, args), false, false, 16, true); break;
    case 'p': {
        auto v = reinterpret_cast<uintptr_t>(va_arg(args, void *));
        Conversion ps = conv;
        // The precision supplies the leading zeros for 16 digits, while a larger width is still
        // filled with blanks.
        ps.precision = 16;
        ps.zero = false;
        ps.plus = ps.space = false;
        EmitInteger(sink, ps, v, false, false, 16, true);
        // EmitInteger adds 0X only for a non-zero value; %#p of NULL keeps it plain.
        break;
    }
    case 'c':
    case 'C': {
        bool wide = conv.type == 'C' ? conv.size != Size::Short : wideFlag;
        int v = va_arg(args, int);
        char ch = wide ? ToAnsi(static_cast<char16_t>(v)) : static_cast<char>(v);
        Conversion cs = conv;
        // A precision does not apply to a single character; left in place, %.0c would print
        // nothing.
        cs.precision = -1;
        EmitText(sink, cs, &ch, 1);
        break;
    }
    case 's':
    case 'S': {
        bool wide = conv.type == 'S' ? conv.size != Size::Short : wideFlag;
        if (wide) {
            auto *s = va_arg(args, const WCHAR *);
            if (s == nullptr) EmitNull(sink, conv);
            else EmitText(sink, conv, s, WideLen(s, conv));
        } else {
            auto *s = va_arg(args, const char *);
            if (s == nullptr) EmitNull(sink, conv);
            else EmitText(sink, conv, s, NarrowLength(s, conv));
        }
        break;
    }
    case 'Z': {
        // Length is in bytes, so it is halved for the wide string. A precision can shorten the
        // text further, and a NULL Buffer prints "(null)" even when Length is 0.
        if (wideFlag) {
            auto *us = va_arg(args, const UNICODE_STRING *);
            if (us == nullptr || us->Buffer == nullptr) EmitNull(sink, conv);
            else EmitText(sink, conv, us->Buffer, us->Length / sizeof(WCHAR));
        } else {
            auto *as = va_arg(args, const ANSI_STRING *);
            if (as == nullptr || as->Buffer == nullptr) EmitNull(sink, conv);
            else EmitText(sink, conv, as->Buffer, as->Length);
        }
        break;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': EmitFloat(sink, conv, args); break;
    case 'n':
        // Refused: writing through a format argument is never done.
        break;
    case '%': sink.Put('%'); break;
    case 0:
        // The format ends inside a conversion: copy what there is.
        sink.Put('%');
        sink.Put(start, static_cast<size_t>(p - start));
        // p still points at the NUL, which ends FormatV's loop; p + 1 would step past the end of
        // the format.
        return p;
    default:
        sink.Put('%');
        // The + 1 includes the unknown letter, so %5y comes out as %5y. An argument already taken
        // for a * stays consumed.
        sink.Put(start, static_cast<size_t>(p - start) + 1);
        break;
    }
    return p + 1;
}

}  // namespace

// Passes each literal run to the sink in one piece and hands the text after a '%' to Convert,
// which returns the position to go on from.
void FormatV(FormatSink &sink, const char *format, va_list args)
{
    if (format == nullptr) return;
    // Where va_list is an array type, a parameter of that type is really a pointer and cannot bind
    // to the va_list & that Convert takes. A local copy can, and it leaves the caller's list where
    // it was.
    va_list ap;
    va_copy(ap, args);
    const char *p = format;
    while (*p != 0) {
        if (*p != '%') {
            const char *q = p;
            while (*q != 0 && *q != '%') ++q;
            sink.Put(p, static_cast<size_t>(q - p));
            p = q;
            continue;
        }
        p = Convert(sink, p + 1, ap);
    }
    va_end(ap);
}

}  // namespace yk::rtl
