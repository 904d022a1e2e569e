// Upcase table, ANSI code page and UTF conversions of the platform.
#include "rtl/text.h"

namespace yk::rtl {

// Folds case and converts between UTF-16 and UTF-8, with no state beyond constant tables. Upcase
// maps one code unit at a time, and CompareNoCase and UpcaseString are built on it, so a string
// never changes length when folded. The two converters work on whole code points: surrogate pairs
// are joined on the way to UTF-8 and split again on the way back. Malformed UTF-16 is replaced and
// conversion goes on, while malformed UTF-8 makes the whole conversion fail.
char16_t Upcase(char16_t c)
{
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    if (c <= 0xFF) {
        if (c == 0xB5) return 0x039C;  // micro sign -> Greek capital mu
        if (c == 0xFF) return 0x0178;  // y with diaeresis
        // The division sign 0xF7 sits among the small letters but has no case. Sharp s, 0xDF, lies
        // below the range and also maps to itself.
        if (c >= 0xE0 && c != 0xF7) return static_cast<char16_t>(c - 0x20);
        return c;
    }
    // Latin Extended-A: pairs capital (even) / small (odd), except the
    // stretch 0x139..0x148 and 0x179..0x17E where the capital is odd.
    if (c >= 0x100 && c <= 0x17F) {
        // In these stretches an even unit is the small letter, so 0x13A becomes 0x139.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
        }
        // The exceptions must come before the parity rule below, which would turn 0x131 into 0x130
        // and 0x149 into 0x148.
        if (c == 0x131) return u'I';   // dotless i
        if (c == 0x17F) return u'S';   // long s
        if (c == 0x138 || c == 0x149) return c;  // kra, n preceded by apostrophe
        return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
    }
    // Greek
    if (c >= 0x3B1 && c <= 0x3CB) {
        // Subtracting 0x20 would give 0x3A2, which is not a letter. Both small sigmas thus fold to
        // 0x3A3 and compare equal.
        if (c == 0x3C2) return 0x3A3;  // final sigma
        return static_cast<char16_t>(c - 0x20);
    }
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 0x25);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 0x3F);
    // Cyrillic
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    // These small letters lie 0x50 above their capitals, so 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    // Full-width Latin
    if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
    return c;
}

// The order is by upcased code unit value, not by any language's collation. When one string is a
// prefix of the other, the shorter sorts first.
int CompareNoCase(std::u16string_view a, std::u16string_view b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t x = Upcase(a[i]);
        char16_t y = Upcase(b[i]);
        if (x != y) return static_cast<int>(x) - static_cast<int>(y);
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::u16string UpcaseString(std::u16string_view s)
{
    std::u16string out(s);
    for (auto &c : out) c = Upcase(c);
    return out;
}

// Expects cp to be at most 0x10FFFF and not a surrogate; it checks neither, so callers must.
static void AppendUtf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string Utf16ToUtf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Each surrogate carries ten bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            AppendUtf8(out, cp);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Only this one unit is consumed, so the unit after it is still examined on its own.
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view s)
{
    std::u16string out;
    // Enough for the whole result, since no sequence yields more code units than it has bytes.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t extra;
        if (b0 < 0x80) {
            cp = b0;
            extra = 0;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F;
            extra = 1;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F;
            extra = 2;
        } else if ((b0 & 0xF8) == 0xF0) {
            cp = b0 & 0x07;
            extra = 3;
        } else {
            return std::nullopt;
        }
        // The loop condition keeps i below the size, so this subtraction cannot wrap.
        if (extra > s.size() - i - 1) return std::nullopt;  // sequence cut short
        for (size_t k = 1; k <= extra; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, such as 0xC0 0x80, which decodes to 0 but needs at least 0x80
        // for two bytes, and encoded surrogates.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += extra + 1;
    }
    return out;
}

bool IsWellFormedUtf16(std::u16string_view s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            // Skipping the matched low surrogate means the branch below meets only unpaired ones.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// The pointer must not be null; callers in the run-time library test for that first.
size_t WideLength(const WCHAR *s)
{
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace yk::rtl
