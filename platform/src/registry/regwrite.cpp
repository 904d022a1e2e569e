// Writing .reg text (version 5.00) and the backing file of ZwFlushKey.
//
// Keys come in name order, each followed by its values in the order they
// were set. Strings that regedit can show as "text" are written so; any
// other REG_SZ (no terminator, embedded NUL, line breaks) is written as
// hex(1). Hex lists are wrapped with ",\" so that lines stay under 80
// columns, continuation lines indented by two spaces, as regedit does.
#include "registry/regfile.h"

#include "rtl/text.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace yk::registry {
namespace {

constexpr char16_t kCrLf[] = u"\r\n";

std::u16string Escape(std::u16string_view s)
{
    std::u16string out;
    for (char16_t c : s) {
        if (c == u'\\' || c == u'"') out += u'\\';
        out += c;
    }
    return out;
}

std::u16string Ascii(const char *s)
{
    std::u16string out;
    while (*s) out += static_cast<char16_t>(*s++);
    return out;
}

// The string of a REG_SZ when it can be written as "text".
bool PlainString(const Value &v, std::u16string *text)
{
    if (v.data.size() < 2 || v.data.size() % 2 != 0) return false;
    std::u16string s(v.data.size() / 2, u'\0');
    std::memcpy(s.data(), v.data.data(), v.data.size());
    if (s.back() != 0) return false;
    s.pop_back();
    for (char16_t c : s) {
        if (c == 0 || c == u'\r' || c == u'\n') return false;
    }
    if (!rtl::IsWellFormedUtf16(s)) return false;
    *text = std::move(s);
    return true;
}

void WriteValue(std::u16string &out, const Value &v)
{
    std::u16string line = v.name.empty() ? u"@" : u"\"" + Escape(v.name) + u"\"";
    line += u'=';
    std::u16string text;
    if (v.type == REG_SZ && PlainString(v, &text)) {
        out += line + u"\"" + Escape(text) + u"\"" + kCrLf;
        return;
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t d;
        std::memcpy(&d, v.data.data(), 4);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += line + Ascii(buf) + kCrLf;
        return;
    }
    if (v.type == REG_BINARY) {
        line += u"hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
        line += Ascii(buf);
    }
    for (size_t i = 0; i < v.data.size(); ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
        line += Ascii(buf);
        if (i + 1 < v.data.size()) {
            line += u',';
            if (line.size() > 75) {
                out += line + u"\\" + kCrLf;
                line = u"  ";
            }
        }
    }
    out += line + kCrLf;
}

void WriteKey(std::u16string &out, const Node &node)
{
    out += u"[" + KernelPathToHost(FullPath(node)) + u"]" + kCrLf;
    for (const auto &v : node.values) WriteValue(out, v);
    out += kCrLf;
    for (const auto &entry : node.children) WriteKey(out, *entry.second);
}

std::string &BackingFile()
{
    static auto &name = *new std::string;
    return name;
}

std::mutex &BackingLock()
{
    static auto &lock = *new std::mutex;
    return lock;
}

}  // namespace

std::u16string ExportLocked(const Node &node)
{
    std::u16string out = std::u16string(u"Windows Registry Editor Version 5.00") + kCrLf + kCrLf;
    if (node.parent == nullptr && !node.deleted) {
        for (const auto &entry : node.children) WriteKey(out, *entry.second);  // \Registry: both hives
    } else {
        WriteKey(out, node);
    }
    return out;
}

std::string Encode(std::u16string_view text, bool utf16)
{
    if (!utf16) return rtl::Utf16ToUtf8(text);
    std::string out = "\xFF\xFE";
    out.reserve(2 + text.size() * 2);
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

bool FlushToBackingFile()
{
    std::lock_guard<std::mutex> backing(BackingLock());
    const std::string &name = BackingFile();
    if (name.empty()) return true;
    std::string bytes;
    {
        std::lock_guard<std::mutex> guard(Lock());
        NodePtr machine = Child(*Root(), u"Machine");
        bytes = Encode(ExportLocked(*machine), true);
    }
    std::string temp = name + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        if (!file) return false;
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file) return false;
    }
    return std::rename(temp.c_str(), name.c_str()) == 0;
}

void SetBackingFileName(std::string name)
{
    std::lock_guard<std::mutex> backing(BackingLock());
    BackingFile() = std::move(name);
}

}  // namespace yk::registry
