// The registry as the host side sees it: seeding from and saving to regedit
// ".reg" files, and direct helpers for tests and tools.
//
// Key paths are UTF-8 and may be written as kernel paths
// ("\Registry\Machine\System\...") or with a regedit root
// ("HKEY_LOCAL_MACHINE\System\...", also HKLM, HKEY_USERS/HKU,
// HKEY_CURRENT_USER/HKCU = \Registry\User\.Default, HKEY_CLASSES_ROOT/HKCR =
// HKLM\Software\Classes). Names are compared without regard to case. An
// empty value name is the key's default value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yk::platform {

// Value types (the REG_* numbers).
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

struct RegistryValue {
    uint32_t type = kRegNone;
    std::vector<uint8_t> data;
};

// Back to the initial registry (the standard keys, no values).
void ResetRegistry();

// Creates the key and every missing key above it. False for a bad path.
bool CreateKey(std::string_view path);
bool KeyExists(std::string_view path);
// Deletes the key with its subkeys. False when it does not exist (or is a
// root that cannot be deleted).
bool DeleteKey(std::string_view path);
std::vector<std::string> SubKeys(std::string_view path);
std::vector<std::string> ValueNames(std::string_view path);

// Setters create the key path as needed; false for a bad path.
bool SetValue(std::string_view path, std::string_view name, uint32_t type, const std::vector<uint8_t> &data);
bool SetDword(std::string_view path, std::string_view name, uint32_t value);
bool SetQword(std::string_view path, std::string_view name, uint64_t value);
// UTF-8 text stored as UTF-16 with its terminating NUL.
bool SetString(std::string_view path, std::string_view name, std::string_view text, uint32_t type = kRegSz);
bool SetMultiString(std::string_view path, std::string_view name, const std::vector<std::string> &strings);
bool SetBinary(std::string_view path, std::string_view name, const std::vector<uint8_t> &bytes);
bool DeleteValue(std::string_view path, std::string_view name);

std::optional<RegistryValue> GetValue(std::string_view path, std::string_view name);
// A REG_DWORD of 4 bytes.
std::optional<uint32_t> GetDword(std::string_view path, std::string_view name);
// A REG_QWORD of 8 bytes.
std::optional<uint64_t> GetQword(std::string_view path, std::string_view name);
// A REG_SZ or REG_EXPAND_SZ, up to its first NUL, as UTF-8.
std::optional<std::string> GetString(std::string_view path, std::string_view name);
std::optional<std::vector<std::string>> GetMultiString(std::string_view path, std::string_view name);

// Readable listing of the key and everything below it, one key path per
// line followed by its values, indented.
std::string Dump(std::string_view path = "\\Registry");

// .reg files. Reading accepts "Windows Registry Editor Version 5.00" and
// "REGEDIT4" files in UTF-8 (with or without BOM) or UTF-16LE with BOM. A
// malformed file is refused whole, with a message naming the line and the
// fault; nothing of it is applied.
struct RegFileResult {
    bool ok = true;
    std::string error;  // "<source>:<line>: <what is wrong>"
    explicit operator bool() const { return ok; }
};
RegFileResult LoadRegFile(const std::string &fileName);
RegFileResult LoadRegText(std::string_view bytes, std::string_view sourceName = "<text>");

enum class RegFileEncoding { Utf16Le, Utf8 };
// Version 5.00 text of the key and its subkeys (CRLF line ends; UTF-16LE
// with BOM as regedit writes, or UTF-8 without BOM). Empty for a missing key.
std::string ExportRegText(std::string_view path = "HKEY_LOCAL_MACHINE",
                          RegFileEncoding encoding = RegFileEncoding::Utf16Le);
RegFileResult SaveRegFile(const std::string &fileName, std::string_view path = "HKEY_LOCAL_MACHINE",
                          RegFileEncoding encoding = RegFileEncoding::Utf16Le);

// ZwFlushKey saves HKEY_LOCAL_MACHINE to this file (UTF-16LE); empty: no
// file, flushes only succeed.
void SetRegistryBackingFile(std::string fileName);

}  // namespace yk::platform
