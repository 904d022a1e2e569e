// Host-side registry helpers (yk/registry.hpp).
#include <yk/registry.hpp>

#include "registry/regfile.h"
#include "registry/store.h"
#include "rtl/text.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace yk::platform {
namespace {

using registry::Lock;
using registry::NodePtr;
using registry::Root;

// Kernel path components of a host path.
bool Components(std::string_view path, std::u16string *storage, std::vector<std::u16string_view> *components)
{
    // UTF-8 is checked first, then the root name, then the kernel path. A failure in one of these
    // steps yields false, and the callers treat it like a missing key.
    auto wide = rtl::Utf8ToUtf16(path);
    if (!wide) return false;
    auto kernel = registry::HostPathToKernel(*wide);
    if (!kernel) return false;
    *storage = std::move(*kernel);
    // The components are views into *storage, so the path is moved there before the split and the
    // caller must keep storage alive and unchanged while it uses them.
    return NT_SUCCESS(registry::SplitPath(*storage, true, components));
}

// The key, optionally created. Caller holds Lock().
NodePtr Find(std::string_view path, bool create)
{
    // Declared beside components because those views point into it; both must last until Create or
    // Lookup returns.
    std::u16string storage;
    std::vector<std::u16string_view> components;
    if (!Components(path, &storage, &components)) return nullptr;
    NodePtr node;
    if (create) {
        bool created = false;
        NTSTATUS status = registry::Create(Root(), components, true, false, &node, &created);
        // A stable key cannot be made under a volatile parent. The first try asks for a stable key
        // and only this refusal leads to a volatile one, so host tests can also write below
        // volatile keys.
        if (status == STATUS_CHILD_MUST_BE_VOLATILE) status = registry::Create(Root(), components, true, true, &node, &created);
        if (!NT_SUCCESS(status)) return nullptr;
    } else if (!NT_SUCCESS(registry::Lookup(Root(), components, &node))) {
        return nullptr;
    }
    return node;
}

std::optional<std::u16string> Name(std::string_view name) { return rtl::Utf8ToUtf16(name); }

// Raw bytes of the code units in host byte order, with no terminator added: two units give 4
// bytes. Callers that store strings append the NUL first.
std::vector<uint8_t> Utf16Bytes(std::u16string_view s)
{
    std::vector<uint8_t> bytes(s.size() * 2);
    if (!s.empty()) std::memcpy(bytes.data(), s.data(), bytes.size());
    return bytes;
}

// The reverse of Utf16Bytes. Registry data may have any length, so an odd last byte is dropped: 5
// bytes give 2 units.
std::u16string Units(const std::vector<uint8_t> &data)
{
    std::u16string s(data.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), data.data(), s.size() * 2);
    return s;
}

// Returns nullptr for a type without a name here; DumpValue then prints the number instead.
const char *TypeName(uint32_t type)
{
    switch (type) {
    case kRegNone: return "REG_NONE";
    case kRegSz: return "REG_SZ";
    case kRegExpandSz: return "REG_EXPAND_SZ";
    case kRegBinary: return "REG_BINARY";
    case kRegDword: return "REG_DWORD";
    case kRegMultiSz: return "REG_MULTI_SZ";
    case kRegQword: return "REG_QWORD";
    default: return nullptr;
    }
}

// One line per value, "@" standing for the unnamed default value. The data is decoded only when
// its size fits the type; a REG_DWORD of 3 bytes, for instance, falls through to the plain byte
// list at the end. A DWORD "Count" of 16 prints as "Count" = REG_DWORD 0x00000010 (16).
void DumpValue(std::ostringstream &out, const registry::Value &v)
{
    out << "    " << (v.name.empty() ? std::string("@") : "\"" + rtl::Utf16ToUtf8(v.name) + "\"") << " = ";
    const char *type = TypeName(v.type);
    if (type) out << type;
    else out << "type " << v.type;
    char buf[64];
    if (v.type == kRegDword && v.data.size() == 4) {
        uint32_t d;
        std::memcpy(&d, v.data.data(), 4);
        std::snprintf(buf, sizeof buf, " 0x%08x (%u)", d, d);
        out << buf << "\n";
        return;
    }
    if (v.type == kRegQword && v.data.size() == 8) {
        uint64_t q;
        std::memcpy(&q, v.data.data(), 8);
        std::snprintf(buf, sizeof buf, " 0x%016llx", static_cast<unsigned long long>(q));
        out << buf << "\n";
        return;
    }
    if ((v.type == kRegSz || v.type == kRegExpandSz || v.type == kRegMultiSz) && v.data.size() % 2 == 0) {
        std::u16string s = Units(v.data);
        size_t start = 0;
        // For REG_MULTI_SZ the units a,0,b,0,0 print "a" and "b", then start and end are both 4
        // and the empty string stops the loop. The other string types print just the text before
        // the first NUL, and a lone NUL prints as "". Without data nothing follows the type.
        while (start < s.size()) {
            size_t end = s.find(u'\0', start);
            if (end == std::u16string::npos) end = s.size();
            if (end == start && v.type == kRegMultiSz) break;
            out << " \"" << rtl::Utf16ToUtf8(std::u16string_view(s).substr(start, end - start)) << "\"";
            if (v.type != kRegMultiSz) break;
            start = end + 1;
        }
        out << "\n";
        return;
    }
    for (uint8_t b : v.data) {
        std::snprintf(buf, sizeof buf, " %02x", b);
        out << buf;
    }
    out << "\n";
}

// Depth first: the key's full path, its values, then each subkey in the order of the children
// container. Caller holds Lock() for the whole walk.
void DumpKey(std::ostringstream &out, const registry::Node &node)
{
    out << rtl::Utf16ToUtf8(registry::FullPath(node)) << "\n";
    for (const auto &v : node.values) DumpValue(out, v);
    for (const auto &entry : node.children) DumpKey(out, *entry.second);
}

}  // namespace

void ResetRegistry()
{
    std::lock_guard<std::mutex> guard(Lock());
    registry::ResetLocked();
}

// Also true when the key exists already; keys missing on the way are created too.
bool CreateKey(std::string_view path)
{
    std::lock_guard<std::mutex> guard(Lock());
    return Find(path, true) != nullptr;
}

bool KeyExists(std::string_view path)
{
    std::lock_guard<std::mutex> guard(Lock());
    return Find(path, false) != nullptr;
}

// Removes the key with everything below it. False when the key is missing or may not be deleted.
bool DeleteKey(std::string_view path)
{
    std::lock_guard<std::mutex> guard(Lock());
    NodePtr node = Find(path, false);
    // \Registry and the hive roots stay.
    if (!node || node->parent == nullptr || node->parent->parent == nullptr) return false;
    // The test above looks at the parent before the grandparent: \Registry has no parent, and a
    // hive root has \Registry as parent and no grandparent.
    registry::DeleteTree(node);
    return true;
}

// An empty result stands for a key without subkeys as well as for a missing key; KeyExists tells
// them apart.
std::vector<std::string> SubKeys(std::string_view path)
{
    std::lock_guard<std::mutex> guard(Lock());
    std::vector<std::string> names;
    if (NodePtr node = Find(path, false)) {
        for (const auto &entry : node->children) names.push_back(rtl::Utf16ToUtf8(entry.second->name));
    }
    return names;
}

std::vector<std::string> ValueNames(std::string_view path)
{
    std::lock_guard<std::mutex> guard(Lock());
    std::vector<std::string> names;
    if (NodePtr node = Find(path, false)) {
        for (const auto &v : node->values) names.push_back(rtl::Utf16ToUtf8(v.name));
    }
    return names;
}

// Creates the key when missing. The setters below all end here, and it takes Lock() itself, a
// plain std::mutex, so none of them may be called with the lock held.
bool SetValue(std::string_view path, std::string_view name, uint32_t type, const std::vector<uint8_t> &data)
{
    auto wideName = Name(name);
    // Checked before Find so that a bad name does not leave a newly created key behind.
    if (!wideName || wideName->size() > registry::kMaxValueNameChars) return false;
    std::lock_guard<std::mutex> guard(Lock());
    NodePtr node = Find(path, true);
    if (!node) return false;
    registry::SetValue(*node, *wideName, type, data.data(), data.size());
    return true;
}

bool SetDword(std::string_view path, std::string_view name, uint32_t value)
{
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    return SetValue(path, name, kRegDword, data);
}

bool SetQword(std::string_view path, std::string_view name, uint64_t value)
{
    std::vector<uint8_t> data(8);
    std::memcpy(data.data(), &value, 8);
    return SetValue(path, name, kRegQword, data);
}

// The terminating NUL is stored as part of the data: "AB" becomes 3 units, 6 bytes. The type is
// stored as the caller gives it.
bool SetString(std::string_view path, std::string_view name, std::string_view text, uint32_t type)
{
    auto wide = rtl::Utf8ToUtf16(text);
    if (!wide) return false;
    *wide += u'\0';
    return SetValue(path, name, type, Utf16Bytes(*wide));
}

// Each string gets its own NUL and one more ends the list: {"a", "b"} becomes a,0,b,0,0, which is
// 10 bytes, and an empty list becomes a single NUL. If one string is not valid UTF-8, nothing is
// written.
bool SetMultiString(std::string_view path, std::string_view name, const std::vector<std::string> &strings)
{
    std::u16string all;
    for (const auto &s : strings) {
        auto wide = rtl::Utf8ToUtf16(s);
        if (!wide) return false;
        all += *wide;
        all += u'\0';
    }
    all += u'\0';
    return SetValue(path, name, kRegMultiSz, Utf16Bytes(all));
}

bool SetBinary(std::string_view path, std::string_view name, const std::vector<uint8_t> &bytes)
{
    return SetValue(path, name, kRegBinary, bytes);
}

// Looks the key up without creating it, so a missing key gives false and leaves the registry
// unchanged.
bool DeleteValue(std::string_view path, std::string_view name)
{
    auto wideName = Name(name);
    if (!wideName) return false;
    std::lock_guard<std::mutex> guard(Lock());
    NodePtr node = Find(path, false);
    return node && registry::DeleteValue(*node, *wideName);
}

std::optional<RegistryValue> GetValue(std::string_view path, std::string_view name)
{
    auto wideName = Name(name);
    if (!wideName) return std::nullopt;
    std::lock_guard<std::mutex> guard(Lock());
    NodePtr node = Find(path, false);
    if (!node) return std::nullopt;
    const registry::Value *v = registry::FindValue(*node, *wideName);
    if (v == nullptr) return std::nullopt;
    // The result is built while the lock is held, because v points into the node and another
    // thread could change the value once the lock is gone.
    return RegistryValue{v->type, v->data};
}

// nullopt covers a missing key, a missing value, another type and a wrong size alike. The size
// test also keeps the memcpy inside the data.
std::optional<uint32_t> GetDword(std::string_view path, std::string_view name)
{
    auto v = GetValue(path, name);
    if (!v || v->type != kRegDword || v->data.size() != 4) return std::nullopt;
    uint32_t d;
    std::memcpy(&d, v->data.data(), 4);
    return d;
}

std::optional<uint64_t> GetQword(std::string_view path, std::string_view name)
{
    auto v = GetValue(path, name);
    if (!v || v->type != kRegQword || v->data.size() != 8) return std::nullopt;
    uint64_t q;
    std::memcpy(&q, v->data.data(), 8);
    return q;
}

// Cuts at the first NUL and accepts data without one, since a driver can store a string
// unterminated. REG_EXPAND_SZ text comes back as stored, with its %NAME% parts not expanded.
std::optional<std::string> GetString(std::string_view path, std::string_view name)
{
    auto v = GetValue(path, name);
    if (!v || (v->type != kRegSz && v->type != kRegExpandSz)) return std::nullopt;
    std::u16string s = Units(v->data);
    size_t nul = s.find(u'\0');
    if (nul != std::u16string::npos) s.resize(nul);
    return rtl::Utf16ToUtf8(s);
}

// Reads the layout SetMultiString writes, and also takes a last string whose NUL is missing.
// Reading stops at the first empty string, so a lone NUL gives an empty list.
std::optional<std::vector<std::string>> GetMultiString(std::string_view path, std::string_view name)
{
    auto v = GetValue(path, name);
    if (!v || v->type != kRegMultiSz) return std::nullopt;
    std::u16string s = Units(v->data);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find(u'\0', start);
        if (end == std::u16string::npos) end = s.size();
        if (end == start) break;  // the empty string that ends the list
        out.push_back(rtl::Utf16ToUtf8(std::u16string_view(s).substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

std::string Dump(std::string_view path)
{
    std::lock_guard<std::mutex> guard(Lock());
    NodePtr node = Find(path, false);
    if (!node) return {};
    std::ostringstream out;
    DumpKey(out, *node);
    return out.str();
}

// The whole text is parsed before the lock is taken and before any change is made, so a syntax
// error on the last line leaves the registry as it was.
RegFileResult LoadRegText(std::string_view bytes, std::string_view sourceName)
{
    std::vector<registry::RegOp> ops;
    RegFileResult result;
    if (!registry::ParseRegText(bytes, sourceName, &ops, &result.error)) {
        result.ok = false;
        return result;
    }
    std::lock_guard<std::mutex> guard(Lock());
    registry::ApplyLocked(ops);
    return result;
}

RegFileResult LoadRegFile(const std::string &fileName)
{
    // Binary mode keeps the bytes as they are; newline translation would damage UTF-16 text. The
    // file name is passed on as the source name, so parse errors point into the file.
    std::ifstream file(fileName, std::ios::binary);
    if (!file) return RegFileResult{false, fileName + ": cannot open the file"};
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return RegFileResult{false, fileName + ": read error"};
    return LoadRegText(bytes, fileName);
}

std::string ExportRegText(std::string_view path, RegFileEncoding encoding)
{
    std::u16string text;
    {
        std::lock_guard<std::mutex> guard(Lock());
        NodePtr node = Find(path, false);
        if (!node) return {};
        text = registry::ExportLocked(*node);
    }
    // The text is a copy by now, so encoding it needs no lock.
    return registry::Encode(text, encoding == RegFileEncoding::Utf16Le);
}

RegFileResult SaveRegFile(const std::string &fileName, std::string_view path, RegFileEncoding encoding)
{
    // Exported before the file is opened: opening truncates, and a wrong key path must not wipe an
    // existing file. ExportRegText returns an empty string for a missing key, which is how that
    // case is noticed here.
    std::string bytes = ExportRegText(path, encoding);
    if (bytes.empty()) return RegFileResult{false, std::string(path) + ": no such key"};
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    if (!file) return RegFileResult{false, fileName + ": cannot create the file"};
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) return RegFileResult{false, fileName + ": write error"};
    return {};
}

void SetRegistryBackingFile(std::string fileName) { registry::SetBackingFileName(std::move(fileName)); }

}  // namespace yk::platform
