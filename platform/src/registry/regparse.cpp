// Reading regedit .reg files.
//
// Accepted: the header line "Windows Registry Editor Version 5.00" or
// "REGEDIT4"; [KEY] sections (the key and the keys above it are created) and
// [-KEY] deletions (with subkeys); "name"=... or @=... value lines with
// "string" (escapes \\ and \"), dword:XXXXXXXX, hex:bytes, hex(T):bytes and
// - (delete the value); hex lists continued with a trailing backslash;
// blank lines and ; comment lines. In a REGEDIT4 file hex(2) and hex(7)
// hold ANSI bytes and are stored as UTF-16. A file without BOM that is not
// valid UTF-8 is read in the ANSI code page.
#include "registry/regfile.h"

#include "rtl/text.h"

#include <cstring>

namespace yk::registry {
namespace {

// One physical line without its line break. The number starts at 1 and is kept for error messages.
struct Line {
    std::u16string text;
    size_t number;
};

// Where and why parsing stopped. ParseRegText puts the source name in front.
struct Fault {
    size_t line;
    std::string what;
};

std::string Narrow(std::u16string_view s) { return rtl::Utf16ToUtf8(s); }

// Clipped for messages.
std::string Quote(std::u16string_view s)
{
    // Clipping counts UTF-16 units before the conversion, so text of 61 units shows its first 60
    // and "...".
    std::string text = Narrow(s.substr(0, 60));
    if (s.size() > 60) text += "...";
    return "\"" + text + "\"";
}

// Turns the file's bytes into UTF-16. A byte order mark decides the encoding; without one UTF-8 is
// tried, then ANSI. On failure the fault text has no line number, since no lines exist yet.
bool Decode(std::string_view bytes, std::u16string *text, std::string *fault)
{
    // Compared as unsigned because a plain char may be signed, and then 0xFF would never match.
    auto b = reinterpret_cast<const unsigned char *>(bytes.data());
    if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        if (bytes.size() % 2 != 0) {
            *fault = "UTF-16 text with an odd number of bytes (the file is cut short)";
            return false;
        }
        // The mark takes 2 bytes and each unit 2 more: a file of 10 bytes holds 4 units.
        text->resize((bytes.size() - 2) / 2);
        // The low byte comes first whatever the host's byte order: 41 00 gives 0x0041.
        for (size_t i = 0; i < text->size(); ++i) {
            (*text)[i] = static_cast<char16_t>(b[2 + 2 * i] | (b[3 + 2 * i] << 8));
        }
        return true;
    }
    // Refused by name, as these bytes are not valid UTF-8 and would otherwise be read as ANSI and
    // end in a misleading complaint about the header.
    if (bytes.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        *fault = "UTF-16 big-endian text is not supported (regedit writes UTF-16LE)";
        return false;
    }
    if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        auto decoded = rtl::Utf8ToUtf16(bytes.substr(3));
        if (!decoded) {
            *fault = "the file has a UTF-8 byte order mark but is not valid UTF-8";
            return false;
        }
        *text = std::move(*decoded);
        return true;
    }
    // UTF-8 has to be tried before ANSI: it rejects malformed input, while the ANSI step turns
    // every byte into some character and cannot fail. Pure ASCII files pass here.
    auto decoded = rtl::Utf8ToUtf16(bytes);
    if (decoded) {
        *text = std::move(*decoded);
    } else {
        text->clear();
        for (char c : bytes) *text += rtl::FromAnsi(c);
    }
    return true;
}

// Splits at LF and drops one CR before it, so both CRLF and LF files work; a CR alone is no line
// break.
std::vector<Line> SplitLines(const std::u16string &text)
{
    std::vector<Line> lines;
    size_t start = 0;
    size_t number = 1;
    // The test is <= so that the text after the last LF counts as a line even when empty: "a\n"
    // gives "a" and "", and an empty text gives one empty line.
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        lines.push_back(Line{std::move(line), number++});
        start = end + 1;
    }
    return lines;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

// Returns a view into the argument, which must outlive the result.
std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Value of a hexadecimal digit in either case, or -1, which callers must test before they do
// arithmetic with it.
int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix)
{
    return s.size() >= prefix.size() && rtl::EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// Run checks the header, joins continued lines and hands each statement to Section or ValueLine,
// which append operations in file order. State carried between lines is the file format and the
// current section. The first fault ends the parse and leaves earlier operations in the output
// vector, so callers should pass a scratch one. Use one Parser per file, as Run does not reset the
// section.
class Parser {
public:
    Parser(std::vector<RegOp> *ops) : ops_(ops) {}

    bool Run(const std::vector<Line> &lines, Fault *fault)
    {
        size_t i = 0;
        while (i < lines.size() && Trim(lines[i].text).empty()) ++i;
        if (i == lines.size()) return Fail(fault, lines.empty() ? 1 : lines.back().number, "the file is empty");
        // The first line that is not blank must be the header, matched in exact case. A comment
        // above it is taken for a wrong header.
        std::u16string_view header = Trim(lines[i].text);
        if (header == u"Windows Registry Editor Version 5.00") {
            regedit4_ = false;
        } else if (header == u"REGEDIT4") {
            regedit4_ = true;
        } else {
            return Fail(fault, lines[i].number,
                        "missing header: expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\", found " +
                            Quote(header));
        }
        for (++i; i < lines.size(); ++i) {
            // Saved before continuation lines move i on, so a fault anywhere in a joined hex list
            // is reported at the line where the value starts.
            size_t number = lines[i].number;
            std::u16string text(Trim(lines[i].text));
            if (text.empty() || text[0] == u';') continue;
            if (text[0] == u'"' || text[0] == u'@') {
                // hex lists go on over lines that end in a backslash
                while (text.back() == u'\\' && IsHexValue(text)) {
                    text.pop_back();
                    // With no line left the final backslash is simply dropped and the bytes
                    // gathered so far are parsed.
                    if (i + 1 >= lines.size()) break;
                    ++i;
                    text += Trim(lines[i].text);
                }
            }
            if (!Statement(text, number, fault)) return false;
        }
        return true;
    }

private:
    // Returns false at all times so that callers can record the fault and leave in one statement.
    bool Fail(Fault *fault, size_t line, std::string what)
    {
        fault->line = line;
        fault->what = std::move(what);
        return false;
    }

    // True when the line is a value whose data starts with hex (so a final
    // backslash continues it rather than ending a string).
    static bool IsHexValue(std::u16string_view text)
    {
        size_t eq = std::u16string_view::npos;
        if (text[0] == u'@') {
            eq = text.find(u'=');
        } else {
            // Looks for the quote that closes the name, stepping over escaped characters, and only
            // then for the '='. In "a\"=hex" the first '=' belongs to the name and must not count.
            // The scan starts at 1 to pass the opening quote.
            for (size_t k = 1; k < text.size(); ++k) {
                if (text[k] == u'\\') {
                    ++k;
                } else if (text[k] == u'"') {
                    eq = text.find(u'=', k + 1);
                    break;
                }
            }
        }
        if (eq == std::u16string_view::npos) return false;
        return StartsWithNoCase(Trim(text.substr(eq + 1)), u"hex");
    }

    // Run passes only text that is not empty, so text[0] exists.
    bool Statement(const std::u16string &text, size_t number, Fault *fault)
    {
        if (text[0] == u'[') return Section(text, number, fault);
        if (text[0] == u'"' || text[0] == u'@') return ValueLine(text, number, fault);
        return Fail(fault, number, "unexpected text " + Quote(text) +
                                       " (expected a [key] section, a \"name\"= or @= value line, or a ; comment)");
    }

    bool Section(std::u16string_view text, size_t number, Fault *fault)
    {
        if (text.back() != u']') return Fail(fault, number, "key section without a closing ']'");
        // The text starts with '[' and ends with ']', so it has at least 2 characters and the
        // length cannot wrap. Only the last character closes the section; a ']' inside a key name
        // is kept.
        std::u16string_view inner = text.substr(1, text.size() - 2);
        // [-HKLM\Software\X] sets remove and leaves HKLM\Software\X, which maps to
        // \Registry\Machine\Software\X.
        bool remove = !inner.empty() && inner[0] == u'-';
        if (remove) inner.remove_prefix(1);
        inner = Trim(inner);
        if (inner.empty()) return Fail(fault, number, "empty key name in section");
        auto kernel = HostPathToKernel(inner);
        if (!kernel) return Fail(fault, number, "unknown root key in " + Quote(inner));
        // Views into *kernel, used only for the checks below; the operation stores the path
        // string, and ApplyLocked splits it again.
        std::vector<std::u16string_view> components;
        NTSTATUS status = SplitPath(*kernel, true, &components);
        if (!NT_SUCCESS(status)) {
            return Fail(fault, number, "invalid key path " + Quote(inner) +
                                           " (an empty name or a name longer than 255 characters)");
        }
        // Components are counted below \Registry, so HKLM gives the single component Machine and
        // [-HKLM] is refused here.
        if (components.size() < 2 && remove) return Fail(fault, number, "a root key cannot be deleted");
        // HostPathToKernel lets any path with a leading backslash through, so \Registry itself or
        // a path to some other root is caught here.
        if (components.empty() ||
            (!rtl::EqualNoCase(components[0], u"Machine") && !rtl::EqualNoCase(components[0], u"User"))) {
            return Fail(fault, number, "key path " + Quote(inner) + " is outside HKEY_LOCAL_MACHINE and HKEY_USERS");
        }
        // Set only after all checks have passed. The value lines that follow use this key, and
        // keyDeleted_ makes ValueLine refuse them after a deletion.
        key_ = *kernel;
        keyDeleted_ = remove;
        ops_->push_back(RegOp{remove ? RegOp::DeleteKey : RegOp::CreateKey, key_, {}, REG_NONE, {}});
        return true;
    }

    // A quoted string starting at text[pos] (the opening quote); pos ends
    // after the closing quote.
    bool Quoted(std::u16string_view text, size_t &pos, std::u16string *out, size_t number, const char *what,
                Fault *fault)
    {
        // Steps over the opening quote; out is appended to, so it should start empty. For "a\\b",
        // six characters with the quotes, out becomes a\b and pos ends at 6.
        ++pos;
        while (pos < text.size()) {
            char16_t c = text[pos++];
            if (c == u'"') return true;
            if (c == u'\\') {
                // A backslash as the last character has nothing to escape and is reported as an
                // unterminated string.
                if (pos >= text.size()) break;
                char16_t e = text[pos++];
                if (e != u'\\' && e != u'"') {
                    return Fail(fault, number, std::string("unknown escape \\") + Narrow(std::u16string(1, e)) +
                                                   " in " + what + " (only \\\\ and \\\" are allowed)");
                }
                *out += e;
            } else {
                *out += c;
            }
        }
        return Fail(fault, number, std::string("unterminated quoted ") + what);
    }

    // Reads the name, the '=' and then the data, whose first characters choose the form. The
    // operation is appended only when the whole line is valid.
    bool ValueLine(std::u16string_view text, size_t number, Fault *fault)
    {
        if (key_.empty()) return Fail(fault, number, "value line before any [key] section");
        if (keyDeleted_) return Fail(fault, number, "value line under a deleted [-key] section");
        RegOp op;
        op.key = key_;
        size_t pos = 0;
        if (text[0] == u'@') {
            // The name stays empty, which is how the key's default value is stored.
            pos = 1;
        } else if (!Quoted(text, pos, &op.name, number, "value name", fault)) {
            return false;
        }
        if (op.name.size() > kMaxValueNameChars) return Fail(fault, number, "value name longer than 16383 characters");
        while (pos < text.size() && IsSpace(text[pos])) ++pos;
        if (pos >= text.size() || text[pos] != u'=') return Fail(fault, number, "expected '=' after the value name");
        ++pos;
        std::u16string_view data = Trim(text.substr(pos));
        // Only a bare - deletes; "-" in quotes is a string of one character.
        if (data == u"-") {
            op.kind = RegOp::DeleteValue;
            ops_->push_back(std::move(op));
            return true;
        }
        op.kind = RegOp::SetValue;
        if (!data.empty() && data[0] == u'"') {
            size_t p = 0;
            std::u16string s;
            if (!Quoted(data, p, &s, number, "string", fault)) return false;
            // Nothing but blanks may follow the closing quote, so a ; comment at the end of the
            // line is a fault as well.
            if (!Trim(data.substr(p)).empty()) {
                return Fail(fault, number, "unexpected text after the string: " + Quote(data.substr(p)));
            }
            op.type = REG_SZ;
            // Stored with its terminator, as SetString does: "AB" becomes 3 units, 6 bytes.
            s += u'\0';
            op.data.resize(s.size() * 2);
            std::memcpy(op.data.data(), s.data(), op.data.size());
        } else if (StartsWithNoCase(data, u"dword:")) {
            std::u16string_view digits = Trim(data.substr(6));
            // Eight digits fill 32 bits exactly, so the loop below cannot overflow. dword:1f goes
            // 1, then 1 * 16 + 15 = 31.
            if (digits.empty() || digits.size() > 8) {
                return Fail(fault, number, "dword: needs 1 to 8 hexadecimal digits, found " + Quote(digits));
            }
            uint32_t v = 0;
            for (char16_t c : digits) {
                int d = HexDigit(c);
                if (d < 0) return Fail(fault, number, "dword: has a character that is not a hexadecimal digit: " +
                                                          Quote(digits));
                v = v * 16 + static_cast<uint32_t>(d);
            }
            op.type = REG_DWORD;
            op.data.resize(4);
            std::memcpy(op.data.data(), &v, 4);
        } else if (StartsWithNoCase(data, u"hex")) {
            if (!HexValue(data, number, &op, fault)) return false;
        } else {
            return Fail(fault, number, "unrecognised value data " + Quote(data) +
                                           " (expected \"string\", dword:, hex:, hex(type): or -)");
        }
        ops_->push_back(std::move(op));
        return true;
    }

    // Parses the part after "hex": an optional type in parentheses, a colon, then the bytes. The
    // caller has matched the prefix already, and continued lines have been joined.
    bool HexValue(std::u16string_view data, size_t number, RegOp *op, Fault *fault)
    {
        size_t pos = 3;
        op->type = REG_BINARY;
        if (pos < data.size() && data[pos] == u'(') {
            size_t close = data.find(u')', pos);
            if (close == std::u16string_view::npos) return Fail(fault, number, "hex( without a closing ')'");
            std::u16string_view digits = data.substr(pos + 1, close - pos - 1);
            // The type is hexadecimal too and limited to what fits in 32 bits; hex(7) is
            // REG_MULTI_SZ. Numbers without a known name are accepted and stored as they are.
            if (digits.empty() || digits.size() > 8) {
                return Fail(fault, number, "hex(type) needs 1 to 8 hexadecimal digits, found " + Quote(digits));
            }
            uint32_t t = 0;
            for (char16_t c : digits) {
                int d = HexDigit(c);
                if (d < 0) return Fail(fault, number, "hex(type) is not hexadecimal: " + Quote(digits));
                t = t * 16 + static_cast<uint32_t>(d);
            }
            op->type = t;
            pos = close + 1;
        }
        // Also rejects words that merely begin with hex, as the caller tested just those three
        // letters.
        if (pos >= data.size() || data[pos] != u':') return Fail(fault, number, "expected ':' after hex");
        ++pos;
        std::u16string_view list = data.substr(pos);
        size_t k = 0;
        // Each round reads one byte and the comma after it. An empty list is valid and gives no
        // data, and so is a comma at the end, which continued lines often leave. In 01,,02 the
        // second byte is empty and in 01 02 the comma is missing; both are faults.
        while (true) {
            while (k < list.size() && IsSpace(list[k])) ++k;
            if (k >= list.size()) break;
            size_t start = k;
            while (k < list.size() && list[k] != u',' && !IsSpace(list[k])) ++k;
            std::u16string_view byte = list.substr(start, k - start);
            // For a single digit lo is set to 0 only to pass the test below. An absent or invalid
            // first digit gives -1.
            int hi = byte.size() >= 1 ? HexDigit(byte[0]) : -1;
            int lo = byte.size() == 2 ? HexDigit(byte[1]) : 0;
            if (byte.empty() || byte.size() > 2 || hi < 0 || lo < 0) {
                return Fail(fault, number, "bad byte " + Quote(byte) + " in hex data (expected two hex digits)");
            }
            // 7f gives 7 * 16 + 15 = 127; a single digit is the value itself, so 5 gives 5.
            op->data.push_back(static_cast<uint8_t>(byte.size() == 2 ? hi * 16 + lo : hi));
            while (k < list.size() && IsSpace(list[k])) ++k;
            if (k >= list.size()) break;
            if (list[k] != u',') return Fail(fault, number, "expected ',' between hex bytes");
            ++k;
        }
        if (regedit4_ && (op->type == REG_EXPAND_SZ || op->type == REG_MULTI_SZ)) {
            // ANSI bytes in a REGEDIT4 file
            std::vector<uint8_t> wide;
            for (uint8_t b : op->data) {
                wide.push_back(b);
                wide.push_back(0);
            }
            op->data = std::move(wide);
        }
        return true;
    }

    // Not owned; must outlive the parser.
    std::vector<RegOp> *ops_;
    bool regedit4_ = false;
    // Kernel path of the current section, empty until the first one, which is how ValueLine
    // detects a value without a key.
    std::u16string key_;
    bool keyDeleted_ = false;
};

}  // namespace

// Only the root name is translated; names below it are not checked, which is left to SplitPath.
std::optional<std::u16string> HostPathToKernel(std::u16string_view path)
{
    struct Root {
        std::u16string_view name;
        std::u16string_view kernel;
    };
    static const Root kRoots[] = {
        {u"HKEY_LOCAL_MACHINE", u"\\Registry\\Machine"},
        {u"HKLM", u"\\Registry\\Machine"},
        {u"HKEY_USERS", u"\\Registry\\User"},
        {u"HKU", u"\\Registry\\User"},
        {u"HKEY_CURRENT_USER", u"\\Registry\\User\\.Default"},
        {u"HKCU", u"\\Registry\\User\\.Default"},
        {u"HKEY_CLASSES_ROOT", u"\\Registry\\Machine\\Software\\Classes"},
        {u"HKCR", u"\\Registry\\Machine\\Software\\Classes"},
        {u"HKEY_CURRENT_CONFIG", u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current"},
        {u"HKCC", u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current"},
    };
    // Taken to be a kernel path already and returned unchanged, whatever its root.
    if (!path.empty() && path[0] == u'\\') return std::u16string(path);
    // Without a backslash sep is npos and head is the whole path. Comparing the complete head
    // keeps a name like HKLMX from matching HKLM.
    size_t sep = path.find(u'\\');
    std::u16string_view head = path.substr(0, sep);
    for (const auto &root : kRoots) {
        if (rtl::EqualNoCase(head, root.name)) {
            std::u16string out(root.kernel);
            // The rest keeps its leading backslash, so HKLM\Software becomes \Registry\Machine
            // followed by \Software.
            if (sep != std::u16string_view::npos) out += path.substr(sep);
            return out;
        }
    }
    return std::nullopt;
}

// Not a full inverse of HostPathToKernel: the shorter aliases are not restored, so what came in as
// HKCU goes out as HKEY_USERS\.Default.
std::u16string KernelPathToHost(std::u16string_view path)
{
    static const std::u16string_view kMachine = u"\\Registry\\Machine";
    static const std::u16string_view kUser = u"\\Registry\\User";
    auto mapped = [&](std::u16string_view prefix, std::u16string_view root) -> std::optional<std::u16string> {
        if (path.size() < prefix.size() || !rtl::EqualNoCase(path.substr(0, prefix.size()), prefix)) {
            return std::nullopt;
        }
        // The prefix must end at a component boundary, otherwise \Registry\MachineX would be taken
        // for the machine hive.
        if (path.size() > prefix.size() && path[prefix.size()] != u'\\') return std::nullopt;
        return std::u16string(root) + std::u16string(path.substr(prefix.size()));
    };
    if (auto m = mapped(kMachine, u"HKEY_LOCAL_MACHINE")) return *m;
    if (auto u = mapped(kUser, u"HKEY_USERS")) return *u;
    return std::u16string(path);
}

// On failure *ops is left untouched and only *error is set. Nothing here reads or changes the
// registry, so no lock is needed.
bool ParseRegText(std::string_view bytes, std::string_view source, std::vector<RegOp> *ops, std::string *error)
{
    std::u16string text;
    std::string fault;
    if (!Decode(bytes, &text, &fault)) {
        *error = std::string(source) + ": " + fault;
        return false;
    }
    // Collected separately because the parser may have added operations before it meets a fault.
    std::vector<RegOp> parsed;
    Parser parser(&parsed);
    Fault f;
    if (!parser.Run(SplitLines(text), &f)) {
        *error = std::string(source) + ":" + std::to_string(f.line) + ": " + f.what;
        return false;
    }
    *ops = std::move(parsed);
    return true;
}

// Runs the operations in file order, which matters: [-K] followed by [K] leaves an empty key. Each
// one looks its path up afresh, since an earlier operation may have deleted the node. One that
// fails is skipped and the rest still run.
void ApplyLocked(const std::vector<RegOp> &ops)
{
    for (const auto &op : ops) {
        std::vector<std::u16string_view> components;
        if (!NT_SUCCESS(SplitPath(op.key, true, &components))) continue;  // checked while parsing
        NodePtr node;
        if (op.kind == RegOp::DeleteKey) {
            // Deleting a key that does not exist is no error; the wanted state is already there.
            if (NT_SUCCESS(Lookup(Root(), components, &node))) DeleteTree(node);
            continue;
        }
        bool created = false;
        NTSTATUS status = Create(Root(), components, true, false, &node, &created);
        // Below a volatile key only volatile keys can be made, so the creation is repeated as
        // volatile after this refusal.
        if (status == STATUS_CHILD_MUST_BE_VOLATILE) status = Create(Root(), components, true, true, &node, &created);
        if (!NT_SUCCESS(status)) continue;
        if (op.kind == RegOp::SetValue) SetValue(*node, op.name, op.type, op.data.data(), op.data.size());
        if (op.kind == RegOp::DeleteValue) DeleteValue(*node, op.name);
    }
}

}  // namespace yk::registry
