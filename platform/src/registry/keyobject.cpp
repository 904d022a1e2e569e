// Key objects and their handles.
#include "registry/keyobject.h"

#include "internal/object.h"
#include "internal/verifier.h"

namespace yk::registry {

namespace {
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;
}

// The generic bits are cleared first and then replaced by the key rights they stand for; specific
// rights in the request pass through. GENERIC_READ | DELETE, for example, becomes KEY_READ |
// DELETE.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired)
{
    ACCESS_MASK access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | kMaximumAllowed);
    if (desired & GENERIC_READ) access |= KEY_READ;
    if (desired & GENERIC_WRITE) access |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE) access |= KEY_READ;
    if (desired & (GENERIC_ALL | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
    return access;
}

NTSTATUS OpenKeyHandle(const NodePtr &node, ACCESS_MASK desired, PHANDLE handle)
{
    auto *object = new KeyObject{node, MapKeyAccess(desired)};
    // One reference of our own while the handle is made, then the handle's.
    ob::Register(object, ob::Kind::Key, 1, [object] { delete object; });
    // On success the handle holds its own reference. Dropping ours next leaves the handle as sole
    // owner, or frees the object when no handle was made, so object must not be touched after
    // that.
    HANDLE h = ob::CreateHandle(object, object->access);
    ob::Dereference(object, nullptr);
    if (h == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *handle = h;
    return STATUS_SUCCESS;
}

KeyRef::~KeyRef()
{
    if (object_ != nullptr) ob::Dereference(object_, nullptr);
}

// Use a KeyRef for one successful call: object_ is overwritten without releasing an earlier
// reference. On failure it stays null and the destructor has nothing to release.
NTSTATUS KeyRef::Reference(HANDLE handle, const char *routine, const void *site)
{
    void *body = nullptr;
    NTSTATUS status = handle == nullptr ? STATUS_INVALID_HANDLE : ob::ReferenceByHandle(handle, ob::Kind::Key, &body);
    if (!NT_SUCCESS(status)) {
        verifier::Report(verifier::Rule::InvalidHandle, site, "%s: %p is not an open registry key handle", routine,
                         handle);
        // A handle to another kind of object keeps its own status; the other failures all become
        // STATUS_INVALID_HANDLE.
        return status == STATUS_OBJECT_TYPE_MISMATCH ? status : STATUS_INVALID_HANDLE;
    }
    object_ = static_cast<KeyObject *>(body);
    return STATUS_SUCCESS;
}

}  // namespace yk::registry
