// RtlWriteRegistryValue, RtlDeleteRegistryValue, RtlCheckRegistryKey and
// RtlCreateRegistryKey.
//
// RelativeTo picks the base key (RTL_REGISTRY_SERVICES, CONTROL, WINDOWS_NT,
// DEVICEMAP, USER = \Registry\User\.Default) to which Path is appended, or
// RTL_REGISTRY_ABSOLUTE for a full "\Registry\..." path, or, with
// RTL_REGISTRY_HANDLE, Path is an open key handle. RTL_REGISTRY_OPTIONAL only
// matters to RtlQueryRegistryValues and is ignored here.
//
// RtlWriteRegistryValue and RtlCreateRegistryKey open the key as ZwCreateKey
// does: the last key of the path is created when it is missing, a missing key
// above it fails with STATUS_OBJECT_NAME_NOT_FOUND.
#include "internal/verifier.h"
#include "registry/keyobject.h"
#include "registry/store.h"
#include "rtl/text.h"

#include <wdm.h>

using yk::verifier::Report;
using yk::verifier::Rule;
using namespace yk::registry;

namespace {

// Gives the key that a RelativeTo number stands for, or nullptr for a number not listed.
// RTL_REGISTRY_ABSOLUTE is among the unlisted ones, so Resolve has to deal with it before calling
// here.
const char16_t *BasePath(ULONG relativeTo)
{
    switch (relativeTo) {
    case RTL_REGISTRY_SERVICES: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
    case RTL_REGISTRY_CONTROL: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
    case RTL_REGISTRY_WINDOWS_NT: return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
    case RTL_REGISTRY_DEVICEMAP: return u"\\Registry\\Machine\\Hardware\\DEVICEMAP";
    case RTL_REGISTRY_USER: return u"\\Registry\\User\\.Default";
    default: return nullptr;
    }
}

// The key a call addresses: a referenced handle, or a path below \Registry.
struct Address {
    KeyRef handle;
    // When true only handle is filled in; otherwise path and components are.
    bool byHandle = false;
    // Owns the text that components points into, so it must not change once Resolve has split it.
    std::u16string path;
    std::vector<std::u16string_view> components;
};

// Turns the caller's arguments into an Address without looking in the tree. Whether the key
// exists, or has been deleted, is left to Locate, which runs under Lock().
NTSTATUS Resolve(ULONG relativeTo, const void *path, const char *routine, const void *site, Address *a)
{
    // Strips the flag bits so that the rest can be compared as a plain number:
    // RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL becomes RTL_REGISTRY_SERVICES. The handle flag
    // is tested on the unstripped value, and when it is set the base number is ignored.
    ULONG base = relativeTo & ~(RTL_REGISTRY_OPTIONAL | RTL_REGISTRY_HANDLE);
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        a->byHandle = true;
        return a->handle.Reference(const_cast<void *>(path), routine, site);
    }
    auto *p = static_cast<const WCHAR *>(path);
    if (base == RTL_REGISTRY_ABSOLUTE) {
        // NULL is an error only here, since there is no base to fall back on. With a base key, a
        // NULL or empty Path means the base key itself.
        if (p == nullptr) {
            Report(Rule::NullParameter, site, "%s: Path is NULL with RTL_REGISTRY_ABSOLUTE", routine);
            return STATUS_INVALID_PARAMETER;
        }
        a->path.assign(reinterpret_cast<const char16_t *>(p), yk::rtl::WideLength(p));
    } else {
        const char16_t *prefix = BasePath(base);
        if (prefix == nullptr) {
            Report(Rule::InvalidParameter, site, "%s: RelativeTo 0x%x is not a valid RTL_REGISTRY_* value", routine,
                   relativeTo);
            return STATUS_INVALID_PARAMETER;
        }
        a->path = prefix;
        if (p != nullptr && p[0] != 0) {
            std::u16string_view rest(reinterpret_cast<const char16_t *>(p), yk::rtl::WideLength(p));
            // The test on p[0] above guarantees at least one character. Only one backslash is
            // dropped: a Path of just "\" leaves a trailing backslash that SplitPath tolerates,
            // while two in front of a name give an empty component and STATUS_OBJECT_NAME_INVALID.
            if (rest[0] == u'\\') rest.remove_prefix(1);  // "\SERIALCOMM" means the same key
            a->path += u'\\';
            a->path += rest;
        }
    }
    return SplitPath(a->path, true, &a->components);
}

// The addressed key, opened or (with `create`) created. Caller holds Lock().
NTSTATUS Locate(Address &a, bool create, NodePtr *node)
{
    // The key may have been deleted while its handle stayed open, so the flag is read under the
    // lock. A deleted key is not created again, whatever `create` says.
    if (a.byHandle) {
        if (a.handle->node->deleted) return STATUS_KEY_DELETED;
        *node = a.handle->node;
        return STATUS_SUCCESS;
    }
    if (!create) return Lookup(Root(), a.components, node);
    bool created = false;
    // The two false arguments mean no missing parents are created and the new key is not volatile.
    // With Services\A missing, Services\A\B fails but Services\A is created. Below a volatile key
    // the result is STATUS_CHILD_MUST_BE_VOLATILE.
    return Create(Root(), a.components, false, false, node, &created);
}

// The view set in `out` points into the caller's string. An empty name passes, and so does one of
// exactly kMaxValueNameChars; a longer one fails without a report.
bool NameArg(PCWSTR name, const char *routine, const void *site, std::u16string_view *out)
{
    if (name == nullptr) {
        Report(Rule::NullParameter, site, "%s: ValueName is NULL", routine);
        return false;
    }
    *out = std::u16string_view(reinterpret_cast<const char16_t *>(name), yk::rtl::WideLength(name));
    return out->size() <= kMaxValueNameChars;
}

}  // namespace

extern "C" NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                          PVOID ValueData, ULONG ValueLength)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "RtlWriteRegistryValue", site);
    std::u16string_view name;
    if (!NameArg(ValueName, "RtlWriteRegistryValue", site, &name)) return STATUS_INVALID_PARAMETER;
    // NULL with length 0 is accepted and stores a value with no data. These argument checks come
    // before Locate, so a rejected call does not leave a new key behind.
    if (ValueData == nullptr && ValueLength != 0) {
        Report(Rule::NullParameter, site, "RtlWriteRegistryValue: ValueData is NULL with ValueLength %u", ValueLength);
        return STATUS_INVALID_PARAMETER;
    }
    if (ValueLength > kMaxValueDataBytes) return STATUS_INSUFFICIENT_RESOURCES;
    Address a;
    NTSTATUS status = Resolve(RelativeTo, Path, "RtlWriteRegistryValue", site, &a);
    if (!NT_SUCCESS(status)) return status;
    // Only a handle carries granted access; a key addressed by path has no such check.
    if (a.byHandle && (a.handle->access & KEY_SET_VALUE) == 0) return STATUS_ACCESS_DENIED;
    // Declared after `a` and before `node`, so on return the node reference goes first, then the
    // lock, and the Address last, outside the lock.
    std::lock_guard<std::mutex> guard(Lock());
    NodePtr node;
    status = Locate(a, true, &node);
    if (!NT_SUCCESS(status)) return status;
    SetValue(*node, name, ValueType, ValueData, ValueLength);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "RtlDeleteRegistryValue", site);
    std::u16string_view name;
    if (!NameArg(ValueName, "RtlDeleteRegistryValue", site, &name)) return STATUS_INVALID_PARAMETER;
    Address a;
    NTSTATUS status = Resolve(RelativeTo, Path, "RtlDeleteRegistryValue", site, &a);
    if (!NT_SUCCESS(status)) return status;
    if (a.byHandle && (a.handle->access & KEY_SET_VALUE) == 0) return STATUS_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(Lock());
    NodePtr node;
    status = Locate(a, false, &node);
    if (!NT_SUCCESS(status)) return status;
    // A missing value gives the same status as a missing key, so callers cannot tell the two
    // apart.
    return DeleteValue(*node, name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

extern "C" NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "RtlCheckRegistryKey", site);
    Address a;
    NTSTATUS status = Resolve(RelativeTo, Path, "RtlCheckRegistryKey", site, &a);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> guard(Lock());
    NodePtr node;
    // The status is the whole answer and the node is dropped. For a handle this only tells whether
    // its key was deleted.
    return Locate(a, false, &node);
}

extern "C" NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "RtlCreateRegistryKey", site);
    Address a;
    NTSTATUS status = Resolve(RelativeTo, Path, "RtlCreateRegistryKey", site, &a);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> guard(Lock());
    NodePtr node;
    // An existing key also gives success, because Create opens it and the `created` flag is not
    // passed on.
    return Locate(a, true, &node);
}
