// Key objects: what a registry key handle refers to. Each open makes a new
// object (with the access granted to that open) that frees itself when its
// last reference goes.
#pragma once

#include "registry/store.h"

#include <wdm.h>

namespace yk::registry {

struct KeyObject {
    NodePtr node;
    ACCESS_MASK access = 0;
};

// Generic and MAXIMUM_ALLOWED rights mapped to key rights.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired);

// A new kernel handle to `node`. STATUS_INSUFFICIENT_RESOURCES when the
// handle table refuses.
NTSTATUS OpenKeyHandle(const NodePtr &node, ACCESS_MASK desired, PHANDLE handle);

// A referenced key object behind a handle; released on destruction.
class KeyRef {
public:
    KeyRef() = default;
    ~KeyRef();
    KeyRef(const KeyRef &) = delete;
    KeyRef &operator=(const KeyRef &) = delete;
    // Resolves `handle`; reports an invalid handle in the name of `routine`.
    NTSTATUS Reference(HANDLE handle, const char *routine, const void *site);
    KeyObject *operator->() const { return object_; }
    KeyObject *get() const { return object_; }

private:
    KeyObject *object_ = nullptr;
};

}  // namespace yk::registry
