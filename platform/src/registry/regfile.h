// .reg text: parsing into registry operations, applying them, exporting a
// key tree, and the host's path notation.
#pragma once

#include "registry/store.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yk::registry {

// "HKEY_LOCAL_MACHINE\X", "HKLM\X", "\Registry\Machine\X", ... -> kernel
// path "\Registry\Machine\X". nullopt for an unknown root.
std::optional<std::u16string> HostPathToKernel(std::u16string_view path);
// "\Registry\Machine\X" -> "HKEY_LOCAL_MACHINE\X" (the kernel path itself
// for anything outside the two hives).
std::u16string KernelPathToHost(std::u16string_view path);

struct RegOp {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind = CreateKey;
    std::u16string key;  // kernel path
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

// Parses a whole file; on failure `error` is "<source>:<line>: <fault>".
bool ParseRegText(std::string_view bytes, std::string_view source, std::vector<RegOp> *ops, std::string *error);
// Caller holds Lock().
void ApplyLocked(const std::vector<RegOp> &ops);

// Version 5.00 text of `node` and its subkeys, as UTF-16 code units. For
// \Registry itself, both hives. Caller holds Lock().
std::u16string ExportLocked(const Node &node);
std::string Encode(std::u16string_view text, bool utf16);

// Saves HKEY_LOCAL_MACHINE to the host's backing file, if one is set.
bool FlushToBackingFile();
void SetBackingFileName(std::string name);

}  // namespace yk::registry
