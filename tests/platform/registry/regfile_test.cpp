// .reg files: reading every value form, UTF-16 and REGEDIT4 files, the
// round trip through export, and malformed files refused with a message.
#include <gtest/gtest.h>

#include <yk/registry.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace yk::platform;

// Checks reading and writing of .reg text against the in-memory registry. One sample file is
// loaded in several encodings and ExpectSeeded compares the registry with what that file should
// produce; other tests export the registry, reset it, load the text again and compare dumps.
// Malformed and randomly damaged texts then check the error messages and that a refused file
// changes nothing. Where a test loads more than once and compares, it resets the registry in
// between, as leftovers could otherwise hide a failed load.
const char *kKey = "HKLM\\System\\CurrentControlSet\\Services\\ykmodem";

// A version 5.00 file using every value form.
const std::string kFile =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; seeded by the test\r\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\ykmodem]\r\n"
    "\"ImagePath\"=\"C:\\\\drivers\\\\yk \\\"modem\\\".sys\"\r\n"
    "\"YKDriverConfig\"=dword:0000c01f\r\n"
    "\"Short\"=dword:1f\r\n"
    "@=\"default text\"\r\n"
    "\"Blob\"=hex:01,02,ff,\\\r\n"
    "  10,20\r\n"
    "\"Expand\"=hex(2):25,00,50,00,25,00,00,00\r\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\r\n"
    "\"Big\"=hex(b):01,00,00,00,02,00,00,00\r\n"
    "\"Nothing\"=hex(0):\r\n"
    "\"Unicode \u00e9\"=\"caf\u00e9 \u4e16\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\ykmodem\\Parameters]\r\n"
    "\"Gone\"=dword:00000001\r\n"
    "\"Gone\"=-\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\old]\r\n"
    "\"x\"=dword:00000001\r\n"
    "[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\old]\r\n";

// Turns UTF-8 into little-endian UTF-16 with a byte order mark. It handles sequences of one to
// three bytes and expects valid input, since it reads the following bytes without checking them;
// four-byte sequences would need surrogate pairs, which it does not build.
std::string Utf16File(const std::string &utf8)
{
    // ASCII-only helper input plus the two non-ASCII characters used above.
    std::u16string wide;
    for (size_t i = 0; i < utf8.size();) {
        // Plain char may be signed, and then bytes from 0x80 up would be negative and pass the
        // ASCII test.
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            wide += c;
            ++i;
        } else if ((c & 0xE0) == 0xC0) {
            // Five bits come from the first byte and six from the second: C3 A9 gives 0xC0 | 0x29
            // = 0xE9.
            wide += static_cast<char16_t>(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
            i += 2;
        } else {
            // Four, six and six bits are joined: E4 B8 96 gives 0x4000 | 0xE00 | 0x16 = 0x4E16.
            wide += static_cast<char16_t>(((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F));
            i += 3;
        }
    }
    std::string bytes = "\xFF\xFE";
    for (char16_t c : wide) {
        // The low byte goes first, to match the FF FE mark.
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// Expects that kFile has just been loaded. A failed ASSERT only leaves this helper, so the calling
// test carries on after it.
void ExpectSeeded()
{
    EXPECT_EQ(GetString(kKey, "ImagePath"), "C:\\drivers\\yk \"modem\".sys");
    EXPECT_EQ(GetDword(kKey, "YKDriverConfig"), 0xC01Fu);
    // Fewer than eight digits are accepted and still read as hexadecimal.
    EXPECT_EQ(GetDword(kKey, "Short"), 0x1Fu);
    EXPECT_EQ(GetString(kKey, ""), "default text");
    auto blob = GetValue(kKey, "Blob");
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->type, kRegBinary);
    // The last two bytes stand on the second line of the file, so this also checks that a trailing
    // backslash joins lines.
    EXPECT_EQ(blob->data, (std::vector<uint8_t>{1, 2, 0xFF, 0x10, 0x20}));
    auto expand = GetValue(kKey, "Expand");
    ASSERT_TRUE(expand);
    EXPECT_EQ(expand->type, kRegExpandSz);
    // The bytes 25 00 50 00 25 00 00 00 are three UTF-16 characters and a terminator. The text
    // comes back with its percent signs, not expanded.
    EXPECT_EQ(GetString(kKey, "Expand"), "%P%");
    // 61 00 ends at the first 00 00, 62 00 63 00 at the next, and the last 00 00 closes the list.
    EXPECT_EQ(GetMultiString(kKey, "Multi"), (std::vector<std::string>{"a", "bc"}));
    // The bytes are little-endian, so 01 00 00 00 is the low half and 02 00 00 00 the high half.
    EXPECT_EQ(GetQword(kKey, "Big"), 0x0000000200000001ULL);
    auto nothing = GetValue(kKey, "Nothing");
    // A value without data is still present, unlike a deleted one.
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->type, kRegNone);
    EXPECT_TRUE(nothing->data.empty());
    // The name was stored with a small accented letter and is looked up with the capital one, so
    // case is ignored beyond ASCII too.
    EXPECT_EQ(GetString(kKey, "unicode \u00c9"), "caf\u00e9 \u4e16");
    EXPECT_TRUE(KeyExists(std::string(kKey) + "\\Parameters"));
    // The file sets this value and then removes it, so lines must be applied in order. Removing
    // the value leaves its key in place.
    EXPECT_FALSE(GetValue(std::string(kKey) + "\\Parameters", "Gone"));
    EXPECT_FALSE(KeyExists("HKLM\\System\\CurrentControlSet\\Services\\old"));
}

TEST(RegFile, ReadsEveryValueFormInUtf8)
{
    auto r = LoadRegText(kFile);
    ASSERT_TRUE(r) << r.error;
    ExpectSeeded();
}

TEST(RegFile, ReadsUtf16WithBomAndUtf8WithBom)
{
    auto r = LoadRegText(Utf16File(kFile));
    ASSERT_TRUE(r) << r.error;
    ExpectSeeded();
    // Without the reset the second load could fail to set anything and the checks would still
    // pass.
    ResetRegistry();
    r = LoadRegText("\xEF\xBB\xBF" + kFile);
    ASSERT_TRUE(r) << r.error;
    ExpectSeeded();
}

TEST(RegFile, Regedit4HoldsAnsiStrings)
{
    const std::string file =
        "REGEDIT4\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Yk]\n"
        "\"Path\"=hex(2):25,50,25,00\n"
        "\"List\"=hex(7):61,00,62,00,00\n"
        "\"Name\"=\"caf\xe9\"\n";  // ANSI, not UTF-8
    auto r = LoadRegText(file);
    ASSERT_TRUE(r) << r.error;
    // In a REGEDIT4 file the hex(2) bytes hold one byte per character: 25 50 25 00 gives the same
    // text that took eight bytes in the version 5.00 file.
    EXPECT_EQ(GetString("HKLM\\Software\\Yk", "Path"), "%P%");
    // Single zero bytes end the strings here: 61 00 is the first, 62 00 the second, and the last
    // 00 ends the list.
    EXPECT_EQ(GetMultiString("HKLM\\Software\\Yk", "List"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(GetString("HKLM\\Software\\Yk", "Name"), "caf\u00e9");
}

TEST(RegFile, ExportThenImportGivesTheSameRegistry)
{
    ASSERT_TRUE(LoadRegText(kFile));
    // 300 bytes do not fit on one line, so the export has to wrap them and the import has to join
    // them again.
    std::vector<uint8_t> big(300);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(SetBinary(kKey, "Wrapped", big));
    // A quoted string cannot show that the terminator is missing, so the exact bytes have to
    // survive some other way.
    ASSERT_TRUE(SetValue(kKey, "NoTerminator", kRegSz, {'a', 0, 'b', 0}));
    // A line feed inside a quoted string would break the line in two.
    ASSERT_TRUE(SetValue(kKey, "Lines", kRegSz, {'a', 0, '\n', 0, 'b', 0, 0, 0}));
    // Two bytes under a DWORD type do not fit the dword: form, which stands for four.
    ASSERT_TRUE(SetValue(kKey, "OddDword", kRegDword, {1, 2}));
    // The type number has no named form and must be carried in the file as a number.
    ASSERT_TRUE(SetValue(kKey, "Custom", 0x12345, {9}));
    // The bracket, backslash and quote in the name are all characters with a meaning in .reg
    // syntax.
    ASSERT_TRUE(SetString(kKey, "with]bracket\\and\"quote", "x"));
    // A key under a second root checks that exporting from the top reaches more than the local
    // machine tree.
    ASSERT_TRUE(CreateKey("HKEY_USERS\\.Default\\Console"));
    const std::string before = Dump();

    for (auto encoding : {RegFileEncoding::Utf16Le, RegFileEncoding::Utf8}) {
        std::string text = ExportRegText("\\Registry", encoding);
        ResetRegistry();
        // Proves that the reset really removed the test data; otherwise the comparison after
        // loading would mean nothing.
        ASSERT_NE(Dump(), before);
        auto r = LoadRegText(text);
        ASSERT_TRUE(r) << r.error;
        EXPECT_EQ(Dump(), before);
    }
}

TEST(RegFile, ExportLooksLikeRegedit)
{
    ASSERT_TRUE(LoadRegText(kFile));
    std::vector<uint8_t> big(100, 0xAB);
    ASSERT_TRUE(SetBinary(kKey, "Wrapped", big));
    std::string utf16 = ExportRegText(kKey, RegFileEncoding::Utf16Le);
    ASSERT_GE(utf16.size(), 2u);
    EXPECT_EQ(utf16.substr(0, 2), "\xFF\xFE");

    std::string text = ExportRegText(kKey, RegFileEncoding::Utf8);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It also shows that the UTF-8 export has no byte order mark.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n\r\n"
                         "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\ykmodem]\r\n",
                         0),
              0u);
    // The line break in front ties the match to the start of a line.
    EXPECT_NE(text.find("\r\n\"YKDriverConfig\"=dword:0000c01f\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\"ImagePath\"=\"C:\\\\drivers\\\\yk \\\"modem\\\".sys\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n@=\"default text\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\"Expand\"=hex(2):25,00,50,00,25,00,00,00\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\"Big\"=hex(b):01,00,00,00,02,00,00,00\r\n"), std::string::npos);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\ykmodem\\Parameters]"),
              std::string::npos);
    // Every line under 80 columns; wrapped lines end in "\" and go on indented.
    size_t start = 0;
    int continued = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        // A last line without its line break fails here, and the assert also keeps end usable
        // below.
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(start, end - start);
        EXPECT_LT(line.size(), 80u) << line;
        // A line that ends in a backslash but has no =hex is in the middle of a wrapped value, so
        // it must start with two spaces. The first line of such a value is left out by the =hex
        // test.
        if (!line.empty() && line.back() == '\\' && line.find("=hex") == std::string::npos) {
            EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
        }
        continued += !line.empty() && line.back() == '\\';
        start = end + 2;
    }
    // 100 bytes take 299 characters with their commas. At no more than 79 characters a line that
    // needs at least four lines, so at least three end in a backslash.
    EXPECT_GE(continued, 3);
    EXPECT_EQ(ExportRegText("HKLM\\No\\Such\\Key"), "");
}

TEST(RegFile, SaveAndLoadThroughAFile)
{
    // The process id keeps test processes that run at the same time from sharing a file.
    std::string file = testing::TempDir() + "ykreg_save_" + std::to_string(getpid()) + ".reg";
    ASSERT_TRUE(SetDword(kKey, "YKDriverL2Buffers", 8));
    auto saved = SaveRegFile(file);
    ASSERT_TRUE(saved) << saved.error;
    ResetRegistry();
    auto loaded = LoadRegFile(file);
    ASSERT_TRUE(loaded) << loaded.error;
    EXPECT_EQ(GetDword(kKey, "YKDriverL2Buffers"), 8u);
    std::remove(file.c_str());

    // The file was removed just above, so the same path now tests a missing file.
    auto missing = LoadRegFile(file);
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.error.find("cannot open"), std::string::npos);
    EXPECT_FALSE(SaveRegFile(file, "HKLM\\No\\Such"));
}

TEST(RegFile, MalformedFilesAreRefusedWholeWithTheLineAndTheFault)
{
    const std::string h = "Windows Registry Editor Version 5.00\n";
    const std::string k = "[HKEY_LOCAL_MACHINE\\Software\\Bad]\n";
    struct Case {
        std::string text;
        std::string error;  // expected in the message
    };
    const Case cases[] = {
        {"", "src:1: the file is empty"},
        {"Hello\n", "src:1: missing header"},
        {h + "\"a\"=dword:1\n", "src:2: value line before any [key] section"},
        {h + "[HKEY_LOCAL_MACHINE\\X\n", "src:2: key section without a closing ']'"},
        {h + "[HKEY_NOWHERE\\X]\n", "src:2: unknown root key"},
        {h + "[\\Registry\\Other\\X]\n", "src:2: key path \"\\Registry\\Other\\X\" is outside"},
        {h + "[HKLM\\A\\\\B]\n", "src:2: invalid key path"},
        {h + "[-HKEY_LOCAL_MACHINE]\n", "src:2: a root key cannot be deleted"},
        {h + "[-HKLM\\A]\n\"v\"=dword:1\n", "src:3: value line under a deleted [-key] section"},
        {h + k + "\"a\"=dword:123456789\n", "src:3: dword: needs 1 to 8 hexadecimal digits"},
        {h + k + "\"a\"=dword:\n", "src:3: dword: needs 1 to 8"},
        {h + k + "\"a\"=dword:xyz\n", "src:3: dword: has a character that is not a hexadecimal digit"},
        {h + k + "\"a\"=hex:0g\n", "src:3: bad byte \"0g\""},
        {h + k + "\"a\"=hex:012\n", "src:3: bad byte \"012\""},
        {h + k + "\"a\"=hex:01 02\n", "src:3: expected ',' between hex bytes"},
        {h + k + "\"a\"=hex:01,,02\n", "src:3: bad byte"},
        {h + k + "\"a\"=hex(zz):01\n", "src:3: hex(type) is not hexadecimal"},
        {h + k + "\"a\"=hex(2:01\n", "src:3: hex( without a closing ')'"},
        {h + k + "\"a\"=hex;01\n", "src:3: expected ':' after hex"},
        {h + k + "\"a\"=\"abc\n", "src:3: unterminated quoted string"},
        {h + k + "\"a\"=\"a\\qb\"\n", "src:3: unknown escape \\q in string"},
        {h + k + "\"a\\n\"=\"x\"\n", "src:3: unknown escape \\n in value name"},
        {h + k + "\"a\n", "src:3: unterminated quoted value name"},
        {h + k + "\"a\"\n", "src:3: expected '=' after the value name"},
        {h + k + "\"a\"=what\n", "src:3: unrecognised value data \"what\""},
        {h + k + "\"a\"=\"x\" junk\n", "src:3: unexpected text after the string"},
        {h + k + "garbage\n", "src:3: unexpected text \"garbage\""},
        {h + k + "\"a\"=hex:01,\\\n  zz\n\"b\"=dword:1\n", "src:3: bad byte \"zz\""},
        {h + k + "\n\n; note\n\"ok\"=dword:1\n\"a\"=x\n", "src:7: unrecognised value data"},
        {"\xFF\xFE" + std::string("W\0", 2) + "\x01", "src: UTF-16 text with an odd number of bytes"},
        {"\xFE\xFF" + std::string("\0W", 2), "src: UTF-16 big-endian text is not supported"},
        {"\xEF\xBB\xBF" + h + "\xC3", "src: the file has a UTF-8 byte order mark but is not valid UTF-8"},
    };
    for (const auto &c : cases) {
        ResetRegistry();
        // Taken after the reset, because the baseline includes whatever keys a fresh registry
        // holds.
        const std::string before = Dump();
        auto r = LoadRegText(c.text, "src");
        EXPECT_FALSE(r) << c.error;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << "got: " << r.error << "\nwanted: " << c.error;
        // Some cases have good lines before the bad one, such as the "ok" value, and those must
        // not be applied either.
        EXPECT_EQ(Dump(), before) << "a refused file changed the registry: " << c.error;
    }
}

TEST(RegFile, ArbitraryBytesNeverCrash)
{
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    const std::string seeds[] = {kFile, Utf16File(kFile), std::string("REGEDIT4\n[HKLM\\A]\n\"x\"=hex(7):00\n")};
    for (int round = 0; round < 1500; ++round) {
        std::string text = seeds[round % 3];
        int edits = 1 + static_cast<int>(random() % 8);
        // The loop stops once the text is empty, as the modulo below would then divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text[at] = static_cast<char>(random()); break;
            // Erasing past the end is fine, since std::string cuts the count to what is left.
            case 1: text.erase(at, 1 + random() % 16); break;
            // The literal has 13 syntax characters, and index 13 picks its closing zero byte, so
            // that is inserted as well.
            default: text.insert(at, 1, "\\\"[]=,:-@;\n\r("[random() % 14]); break;
            }
        }
        auto r = LoadRegText(text, "fuzz");
        // A damaged text may still be valid, so both outcomes pass; a refusal only has to name the
        // source.
        if (!r) {
            EXPECT_EQ(r.error.rfind("fuzz", 0), 0u) << r.error;
        }
    }
}

}  // namespace
