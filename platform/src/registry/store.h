// The in-memory registry: a tree of keys under \Registry, names compared
// without regard to case, values kept in the order they were first set.
// Every access holds Lock().
#pragma once

#include <wdm.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace yk::registry {

// Documented limits.
inline constexpr size_t kMaxKeyNameChars = 255;
inline constexpr size_t kMaxValueNameChars = 16383;
inline constexpr size_t kMaxDepth = 512;  // key levels
inline constexpr size_t kMaxValueDataBytes = 16u << 20;  // ours: bounds a bad size

struct Value {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

struct Node {
    std::u16string name;
    Node *parent = nullptr;  // null for the root and for deleted keys
    std::map<std::u16string, std::shared_ptr<Node>> children;  // by upcased name
    std::vector<Value> values;
    bool isVolatile = false;
    bool deleted = false;
};
using NodePtr = std::shared_ptr<Node>;

std::mutex &Lock();
// \Registry. Caller holds Lock().
NodePtr Root();
// Back to the initial tree: \Registry\Machine with System\CurrentControlSet
// (Services, Control, Enum), Hardware\DEVICEMAP, Software\Microsoft\Windows
// NT\CurrentVersion, and \Registry\User\.Default.
void ResetLocked();

// "\Registry\Machine\..." of a live key.
std::u16string FullPath(const Node &node);

// Splits a path into components. `absolute`: the path must start with
// "\Registry" (the components returned are below it). An empty component,
// a component longer than 255 characters or a missing "\Registry" gives an
// error status. One trailing backslash is tolerated.
NTSTATUS SplitPath(std::u16string_view path, bool absolute, std::vector<std::u16string_view> *components);

NodePtr Child(const Node &node, std::u16string_view name);
// Walks `components` from `start`. STATUS_OBJECT_NAME_NOT_FOUND when a key
// is missing, STATUS_KEY_DELETED when `start` was deleted.
NTSTATUS Lookup(const NodePtr &start, const std::vector<std::u16string_view> &components, NodePtr *out);
// Opens or creates the key. `intermediate`: create missing keys along the
// way too (otherwise a missing one gives STATUS_OBJECT_NAME_NOT_FOUND).
NTSTATUS Create(const NodePtr &start, const std::vector<std::u16string_view> &components, bool intermediate,
                bool isVolatile, NodePtr *out, bool *created);

Value *FindValue(Node &node, std::u16string_view name);
void SetValue(Node &node, std::u16string_view name, ULONG type, const void *data, size_t size);
bool DeleteValue(Node &node, std::u16string_view name);
// Unlinks the key and marks it and its subkeys deleted. Open handles keep
// the objects but see STATUS_KEY_DELETED.
void DeleteTree(const NodePtr &node);

}  // namespace yk::registry
