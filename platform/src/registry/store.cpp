// The in-memory registry tree.
#include "registry/store.h"

#include "rtl/text.h"

#include <algorithm>

namespace yk::registry {
namespace {

// Returns a reference so that ResetLocked can replace the whole tree. The pointer is null until
// the first Root() call or reset.
NodePtr &RootSlot()
{
    static NodePtr &root = *new NodePtr;  // never destroyed (threads may use it at exit)
    return root;
}

// The parent owns the child through its map, while the child points back with a raw pointer, which
// avoids an ownership cycle. Assigning through [] would replace a key of the same name, so callers
// add only names they know are absent.
NodePtr AddChild(const NodePtr &parent, std::u16string_view name, bool isVolatile)
{
    auto node = std::make_shared<Node>();
    node->name = std::u16string(name);
    node->parent = parent.get();
    node->isVolatile = isVolatile;
    parent->children[rtl::UpcaseString(name)] = node;
    return node;
}

// Reuses the keys that exist, so paths with a common start, such as the three under
// CurrentControlSet, share those nodes.
NodePtr EnsurePath(const NodePtr &start, std::initializer_list<std::u16string_view> names)
{
    NodePtr node = start;
    for (auto name : names) {
        NodePtr next = Child(*node, name);
        node = next ? next : AddChild(node, name, false);
    }
    return node;
}

}  // namespace

// The mutex is not recursive and no function in this file takes it, so code that already holds it
// can call them freely but must not lock again.
std::mutex &Lock()
{
    static std::mutex &lock = *new std::mutex;
    return lock;
}

NodePtr Root()
{
    NodePtr &root = RootSlot();
    if (!root) ResetLocked();
    return root;
}

void ResetLocked()
{
    // Uses the slot and not Root(), which would call back here without end while the slot is
    // empty.
    NodePtr &root = RootSlot();
    // Marks the old keys deleted, so that a handle still open on one sees STATUS_KEY_DELETED and
    // not a detached tree.
    if (root) DeleteTree(root);
    root = std::make_shared<Node>();
    root->name = u"Registry";
    NodePtr machine = AddChild(root, u"Machine", false);
    NodePtr user = AddChild(root, u"User", false);
    EnsurePath(machine, {u"System", u"CurrentControlSet", u"Services"});
    EnsurePath(machine, {u"System", u"CurrentControlSet", u"Control"});
    EnsurePath(machine, {u"System", u"CurrentControlSet", u"Enum"});
    EnsurePath(machine, {u"Hardware", u"DEVICEMAP"});
    EnsurePath(machine, {u"Software", u"Microsoft", u"Windows NT", u"CurrentVersion"});
    EnsurePath(user, {u".Default"});
}

std::u16string FullPath(const Node &node)
{
    std::vector<const Node *> chain;
    // Collects from the key up to the root, then writes in reverse. A deleted key has no parent,
    // so only its own name would come out.
    for (const Node *n = &node; n != nullptr; n = n->parent) chain.push_back(n);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += u'\\';
        path += (*it)->name;
    }
    return path;
}

// The components are views into `path`, so the caller's text must outlive them. For
// "\Registry\Machine\System" the result is Machine, System; "\Registry" alone gives an empty list,
// which stands for the root.
NTSTATUS SplitPath(std::u16string_view path, bool absolute, std::vector<std::u16string_view> *components)
{
    components->clear();
    if (absolute) {
        if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        path.remove_prefix(1);
    } else if (!path.empty() && path[0] == u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    // An empty relative path means the start key itself, but an absolute "\" names nothing.
    if (path.empty()) return absolute ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
    size_t start = 0;
    while (true) {
        size_t end = path.find(u'\\', start);
        // With no further backslash, `end` is npos and substr takes the rest. "Registry\Machine"
        // gives characters 0 to 7, then everything from 9.
        std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (part.empty() || part.size() > kMaxKeyNameChars) return STATUS_OBJECT_NAME_INVALID;
        components->push_back(part);
        // For an absolute path the count still includes "Registry", which leaves 511 levels below
        // it.
        if (components->size() > kMaxDepth) return STATUS_OBJECT_NAME_INVALID;
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    if (absolute) {
        // Only the registry's part of the object namespace is here.
        if (!rtl::EqualNoCase((*components)[0], u"Registry")) return STATUS_OBJECT_NAME_NOT_FOUND;
        components->erase(components->begin());
    }
    return STATUS_SUCCESS;
}

NodePtr Child(const Node &node, std::u16string_view name)
{
    auto it = node.children.find(rtl::UpcaseString(name));
    return it == node.children.end() ? nullptr : it->second;
}

// Leaves `out` untouched on failure. No components gives `start` itself.
NTSTATUS Lookup(const NodePtr &start, const std::vector<std::u16string_view> &components, NodePtr *out)
{
    if (start->deleted) return STATUS_KEY_DELETED;
    NodePtr node = start;
    for (auto name : components) {
        node = Child(*node, name);
        if (!node) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *out = node;
    return STATUS_SUCCESS;
}

NTSTATUS Create(const NodePtr &start, const std::vector<std::u16string_view> &components, bool intermediate,
                bool isVolatile, NodePtr *out, bool *created)
{
    if (start->deleted) return STATUS_KEY_DELETED;
    *created = false;
    NodePtr node = start;
    for (size_t i = 0; i < components.size(); ++i) {
        NodePtr next = Child(*node, components[i]);
        if (!next) {
            bool last = i + 1 == components.size();
            if (!last && !intermediate) return STATUS_OBJECT_NAME_NOT_FOUND;
            // \Registry holds only the hive roots.
            if (node->parent == nullptr) return STATUS_ACCESS_DENIED;
            // Keys created along the way take their parent's volatility; only the last one uses
            // the caller's flag.
            bool v = last ? isVolatile : node->isVolatile;
            if (node->isVolatile && !v) return STATUS_CHILD_MUST_BE_VOLATILE;
            next = AddChild(node, components[i], v);
            *created = last;
        }
        node = next;
    }
    *out = node;
    return STATUS_SUCCESS;
}

// The pointer goes into the node's vector, so adding or deleting a value can invalidate it.
Value *FindValue(Node &node, std::u16string_view name)
{
    for (auto &v : node.values) {
        if (rtl::EqualNoCase(v.name, name)) return &v;
    }
    return nullptr;
}

// Setting an existing value keeps its place in the order and the spelling of its first name; only
// type and data change. With size 0 the data becomes empty and `data` may be null.
void SetValue(Node &node, std::u16string_view name, ULONG type, const void *data, size_t size)
{
    Value *v = FindValue(node, name);
    if (v == nullptr) {
        node.values.push_back(Value{std::u16string(name), type, {}});
        v = &node.values.back();
    }
    v->type = type;
    auto *bytes = static_cast<const uint8_t *>(data);
    v->data.assign(bytes, bytes + size);
}

bool DeleteValue(Node &node, std::u16string_view name)
{
    auto it = std::find_if(node.values.begin(), node.values.end(),
                           [&](const Value &v) { return rtl::EqualNoCase(v.name, name); });
    if (it == node.values.end()) return false;
    node.values.erase(it);
    return true;
}

void DeleteTree(const NodePtr &node)
{
    NodePtr keep = node;  // `node` may be the parent's own reference
    // Must use the same upcased key as AddChild. This may drop the parent's last reference to the
    // node, which `keep` holds alive.
    if (keep->parent != nullptr) keep->parent->children.erase(rtl::UpcaseString(keep->name));
    keep->parent = nullptr;
    keep->deleted = true;
    // Moved to a local map so that the recursion does not alter the map being walked.
    auto children = std::move(keep->children);
    keep->children.clear();
    for (auto &entry : children) {
        // Handles can keep a subkey alive after its parent is freed, so the raw pointer must be
        // cleared. It also makes the recursive call skip the unlink step.
        entry.second->parent = nullptr;
        DeleteTree(entry.second);
    }
}

}  // namespace yk::registry
