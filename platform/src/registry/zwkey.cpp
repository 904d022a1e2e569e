// The kernel's key routines: ZwOpenKey, ZwCreateKey, ZwQueryValueKey,
// ZwSetValueKey, ZwDeleteValueKey, ZwFlushKey. Handles are closed with
// ZwClose, which drops the key object's reference.
#include "internal/verifier.h"
#include "registry/keyobject.h"
#include "registry/regfile.h"
#include "registry/store.h"
#include "rtl/text.h"

#include <wdm.h>

#include <cstring>

using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::registry {
namespace {

// The value name of a call; an empty name is the key's default value.
NTSTATUS CheckValueName(PUNICODE_STRING name, const char *routine, const void *site, std::u16string_view *out)
{
    if (name == nullptr) {
        Report(Rule::NullParameter, site, "%s: ValueName is NULL", routine);
        return STATUS_INVALID_PARAMETER;
    }
    // Length counts bytes, so an odd value would cut a UTF-16 unit in half. A NULL Buffer passes
    // only with Length 0. These tests must come before rtl::View turns the same fields into a
    // range.
    if (name->Length > name->MaximumLength || (name->Length != 0 && name->Buffer == nullptr) ||
        (name->Length & 1) != 0) {
        Report(Rule::InvalidParameter, site, "%s: ValueName is malformed (Length %u, MaximumLength %u)", routine,
               name->Length, name->MaximumLength);
        return STATUS_INVALID_PARAMETER;
    }
    *out = rtl::View(*name);
    if (out->size() > kMaxValueNameChars) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// Where an open or create starts and the components below it. `root`
// receives the reference on ObjectAttributes->RootDirectory, if any.
NTSTATUS Target(POBJECT_ATTRIBUTES attributes, const char *routine, const void *site, KeyRef &root,
                std::vector<std::u16string_view> *components, bool *relative)
{
    if (attributes == nullptr) {
        Report(Rule::NullParameter, site, "%s: ObjectAttributes is NULL", routine);
        return STATUS_INVALID_PARAMETER;
    }
    *relative = attributes->RootDirectory != nullptr;
    // With a RootDirectory the path starts at that handle's key. The reference goes into the
    // caller's KeyRef, so the key object is still held when the caller later reads root->node.
    if (*relative) {
        NTSTATUS status = root.Reference(attributes->RootDirectory, routine, site);
        if (!NT_SUCCESS(status)) return status;
    }
    PUNICODE_STRING name = attributes->ObjectName;
    // An empty name relative to a root handle means that key itself, shown by an empty component
    // list; without a root it names nothing and fails. Length 0 is tested first, so a NULL Buffer
    // with it counts as empty, not malformed.
    if (name == nullptr || name->Length == 0) {
        components->clear();
        return *relative ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
    }
    if (name->Length > name->MaximumLength || name->Buffer == nullptr || (name->Length & 1) != 0) {
        Report(Rule::InvalidParameter, site, "%s: ObjectName is malformed (Length %u, MaximumLength %u)", routine,
               name->Length, name->MaximumLength);
        return STATUS_OBJECT_NAME_INVALID;
    }
    // The flag is true for an absolute path. The components borrow their text, so ObjectName's
    // buffer must stay unchanged until Lookup or Create has finished.
    return SplitPath(rtl::View(*name), !*relative, components);
}

// Each bit in `needed` must be present; a partial match is refused. A handle holding only
// KEY_QUERY_VALUE (0x1), asked for KEY_SET_VALUE (0x2), gives 0x1 & 0x2 = 0 and is denied.
NTSTATUS CheckAccess(const KeyObject *key, ACCESS_MASK needed)
{
    return (key->access & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// Record layout of one ZwQueryValueKey information class.
struct Layout {
    // Also the smallest buffer a query accepts: below it ZwQueryValueKey writes no part of the
    // record.
    size_t fixed = 0;       // bytes of the fixed part
    size_t nameOffset = 0;  // 0: no name
    size_t dataOffset = 0;  // 0: no data
    size_t total = 0;
};

// Works only when a is a power of two. AlignUp(34, 4) is 37 & ~3 = 36, and AlignUp(34, 8) is 41 &
// ~7 = 40; an aligned value is returned unchanged.
size_t AlignUp(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

// Computes offsets and sizes without touching a buffer, so the caller can report the needed length
// before deciding what fits. FillFixed switches over the same classes and must be kept in step.
bool ComputeLayout(KEY_VALUE_INFORMATION_CLASS cls, size_t nameBytes, size_t dataBytes, Layout *l)
{
    switch (cls) {
    case KeyValueBasicInformation:
        // offsetof rather than sizeof, because sizeof would also count the declared array element
        // and any tail padding.
        l->fixed = l->nameOffset = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        l->total = l->fixed + nameBytes;
        return true;
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64:
        l->fixed = l->nameOffset = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The data follows the name at an aligned offset. With Name at offset 20, a 14-byte name
        // and 4 data bytes, the plain class puts the data at 36 (total 40) and the Align64 class
        // at 40 (total 44). Offsets count from the start of the record.
        l->dataOffset = AlignUp(l->fixed + nameBytes, cls == KeyValueFullInformation ? sizeof(ULONG) : 8);
        l->total = l->dataOffset + dataBytes;
        return true;
    case KeyValuePartialInformation:
        l->fixed = l->dataOffset = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        l->total = l->fixed + dataBytes;
        return true;
    case KeyValuePartialInformationAlign64:
        // { ULONG Type; ULONG DataLength; UCHAR Data[]; }
        l->fixed = l->dataOffset = 2 * sizeof(ULONG);
        // There is no TitleIndex in this record, so the header is 8 bytes and 4 bytes of data give
        // a total of 12.
        l->total = l->fixed + dataBytes;
        return true;
    }
    return false;
}

// memcpy stores the field at whatever alignment the caller's buffer has; a store through a ULONG
// pointer would need an aligned address.
void PutUlong(uint8_t *base, size_t offset, ULONG v) { std::memcpy(base + offset, &v, sizeof v); }

// Fills the fixed part; the caller checked that it fits.
void FillFixed(KEY_VALUE_INFORMATION_CLASS cls, uint8_t *out, const Value &value, const Layout &l)
{
    // These are the sizes of the stored value, not of what fits, so a caller with a short buffer
    // can still read the true lengths from the fixed part.
    ULONG nameBytes = static_cast<ULONG>(value.name.size() * sizeof(WCHAR));
    ULONG dataBytes = static_cast<ULONG>(value.data.size());
    switch (cls) {
    case KeyValueBasicInformation:
        PutUlong(out, offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), 0);
        PutUlong(out, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), value.type);
        PutUlong(out, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), nameBytes);
        break;
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64:
        PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
        PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, Type), value.type);
        PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), static_cast<ULONG>(l.dataOffset));
        PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), dataBytes);
        PutUlong(out, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), nameBytes);
        break;
    case KeyValuePartialInformation:
        PutUlong(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
        PutUlong(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), value.type);
        PutUlong(out, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataBytes);
        break;
    case KeyValuePartialInformationAlign64:
        PutUlong(out, 0, value.type);
        PutUlong(out, sizeof(ULONG), dataBytes);
        break;
    }
}

}  // namespace
}  // namespace yk::registry

using namespace yk::registry;

// Target checks the attributes and splits the path, Lookup finds the node under the registry lock,
// and OpenKeyHandle makes the handle. *KeyHandle is cleared early, so it is NULL after a failure
// in Target or Lookup.
extern "C" NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "ZwOpenKey", site);
    if (KeyHandle == nullptr) {
        Report(Rule::NullParameter, site, "ZwOpenKey: KeyHandle is NULL");
        return STATUS_INVALID_PARAMETER;
    }
    *KeyHandle = nullptr;
    KeyRef root;
    std::vector<std::u16string_view> components;
    bool relative = false;
    NTSTATUS status = Target(ObjectAttributes, "ZwOpenKey", site, root, &components, &relative);
    if (!NT_SUCCESS(status)) return status;
    NodePtr node;
    {
        std::lock_guard<std::mutex> guard(Lock());
        status = Lookup(relative ? root->node : Root(), components, &node);
    }
    if (!NT_SUCCESS(status)) return status;
    return OpenKeyHandle(node, DesiredAccess, KeyHandle);
}

// Follows the steps of ZwOpenKey with Create in place of Lookup. Disposition is written only once
// the handle exists, so after a failure the caller's variable keeps its old value.
extern "C" NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "ZwCreateKey", site);
    if (KeyHandle == nullptr) {
        Report(Rule::NullParameter, site, "ZwCreateKey: KeyHandle is NULL");
        return STATUS_INVALID_PARAMETER;
    }
    *KeyHandle = nullptr;
    // Backup/restore (0x4), open-link (0x8) and don't-virtualize (0x10) change
    // nothing here; symbolic-link keys (create-link, 0x2) are not supported.
    if ((CreateOptions & ~(REG_OPTION_VOLATILE | 0x4u | 0x8u | 0x10u)) != 0) return STATUS_INVALID_PARAMETER;
    KeyRef root;
    std::vector<std::u16string_view> components;
    bool relative = false;
    NTSTATUS status = Target(ObjectAttributes, "ZwCreateKey", site, root, &components, &relative);
    if (!NT_SUCCESS(status)) return status;
    // The right is needed only when there is a path below the root handle; an empty name just
    // opens the root's own key. The check precedes the lookup, so it applies even if the target
    // key already exists.
    if (relative && !components.empty() && !NT_SUCCESS(CheckAccess(root.get(), KEY_CREATE_SUB_KEY))) {
        return STATUS_ACCESS_DENIED;
    }
    NodePtr node;
    bool created = false;
    {
        std::lock_guard<std::mutex> guard(Lock());
        status = Create(relative ? root->node : Root(), components, false, (CreateOptions & REG_OPTION_VOLATILE) != 0,
                        &node, &created);
    }
    if (!NT_SUCCESS(status)) return status;
    status = OpenKeyHandle(node, DesiredAccess, KeyHandle);
    if (NT_SUCCESS(status) && Disposition != nullptr) {
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return status;
}

// Supports the usual pair of calls: Length 0 with a NULL buffer sets ResultLength and returns
// STATUS_BUFFER_TOO_SMALL, then the caller repeats with that much room. ResultLength stays 0 if
// the value is not found.
extern "C" NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                    ULONG Length, PULONG ResultLength)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "ZwQueryValueKey", site);
    if (ResultLength == nullptr) {
        Report(Rule::NullParameter, site, "ZwQueryValueKey: ResultLength is NULL");
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    if (static_cast<int>(KeyValueInformationClass) < KeyValueBasicInformation ||
        static_cast<int>(KeyValueInformationClass) > KeyValuePartialInformationAlign64) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeyValueInformation == nullptr && Length != 0) {
        Report(Rule::NullParameter, site, "ZwQueryValueKey: KeyValueInformation is NULL with Length %u", Length);
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view name;
    NTSTATUS status = CheckValueName(ValueName, "ZwQueryValueKey", site, &name);
    if (!NT_SUCCESS(status)) return status;
    KeyRef key;
    status = key.Reference(KeyHandle, "ZwQueryValueKey", site);
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(CheckAccess(key.get(), KEY_QUERY_VALUE))) return STATUS_ACCESS_DENIED;

    // Held until return, because `value` points at stored data that the copies below read. The
    // guard is declared after `key` and so destroyed first: the lock is free again when the key's
    // reference is dropped.
    std::lock_guard<std::mutex> guard(Lock());
    if (key->node->deleted) return STATUS_KEY_DELETED;
    const Value *value = FindValue(*key->node, name);
    if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    size_t nameBytes = value->name.size() * sizeof(WCHAR);
    Layout layout;
    if (!ComputeLayout(KeyValueInformationClass, nameBytes, value->data.size(), &layout)) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = static_cast<ULONG>(layout.total);
    if (Length < layout.fixed) return STATUS_BUFFER_TOO_SMALL;
    auto *out = static_cast<uint8_t *>(KeyValueInformation);
    FillFixed(KeyValueInformationClass, out, *value, layout);
    if (layout.nameOffset != 0) {
        // Cannot wrap: for classes with a name, nameOffset equals the fixed size that Length has
        // just passed. A full-information query with 24 bytes leaves 4 for the name, its first two
        // characters.
        size_t room = Length - layout.nameOffset;
        std::memcpy(out + layout.nameOffset, value->name.data(), nameBytes < room ? nameBytes : room);
    }
    // The data is copied whole or not at all. On this return the buffer holds the fixed part and
    // as much of the name as fitted, although NT_SUCCESS is false for the status.
    if (Length < layout.total) return STATUS_BUFFER_OVERFLOW;
    // memcpy must not be given a null pointer even for zero bytes, and an empty container may
    // return one.
    if (layout.dataOffset != 0 && !value->data.empty()) {
        std::memcpy(out + layout.dataOffset, value->data.data(), value->data.size());
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                  PVOID Data, ULONG DataSize)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "ZwSetValueKey", site);
    if (Data == nullptr && DataSize != 0) {
        Report(Rule::NullParameter, site, "ZwSetValueKey: Data is NULL with DataSize %u", DataSize);
        return STATUS_INVALID_PARAMETER;
    }
    // Tested before the handle is referenced, so an oversized value changes nothing. DataSize 0 is
    // legal, with or without a Data pointer.
    if (DataSize > kMaxValueDataBytes) return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string_view name;
    NTSTATUS status = CheckValueName(ValueName, "ZwSetValueKey", site, &name);
    if (!NT_SUCCESS(status)) return status;
    KeyRef key;
    status = key.Reference(KeyHandle, "ZwSetValueKey", site);
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(CheckAccess(key.get(), KEY_SET_VALUE))) return STATUS_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(Lock());
    if (key->node->deleted) return STATUS_KEY_DELETED;
    SetValue(*key->node, name, Type, Data, DataSize);
    return STATUS_SUCCESS;
}

// Removing a value takes KEY_SET_VALUE, the same right as writing one. Deleting a name that is not
// there is an error, not a silent success.
extern "C" NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "ZwDeleteValueKey", site);
    std::u16string_view name;
    NTSTATUS status = CheckValueName(ValueName, "ZwDeleteValueKey", site, &name);
    if (!NT_SUCCESS(status)) return status;
    KeyRef key;
    status = key.Reference(KeyHandle, "ZwDeleteValueKey", site);
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(CheckAccess(key.get(), KEY_SET_VALUE))) return STATUS_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(Lock());
    if (key->node->deleted) return STATUS_KEY_DELETED;
    return DeleteValue(*key->node, name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Writes the registry to the backing file when the host named one.
extern "C" NTSTATUS ZwFlushKey(HANDLE KeyHandle)
{
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "ZwFlushKey", site);
    KeyRef key;
    NTSTATUS status = key.Reference(KeyHandle, "ZwFlushKey", site);
    if (!NT_SUCCESS(status)) return status;
    {
        // This block only tests the deleted flag. Its end releases the lock, so FlushToBackingFile
        // does not run under this hold.
        std::lock_guard<std::mutex> guard(Lock());
        if (key->node->deleted) return STATUS_KEY_DELETED;
    }
    return FlushToBackingFile() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
