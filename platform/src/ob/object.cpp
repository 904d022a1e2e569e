// Object references and the kernel handle table.
#include "internal/object.h"

#include <mutex>
#include <unordered_map>

#include "internal/thread.h"
#include "internal/verifier.h"

using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::ob {
namespace {

// Tracks object lifetimes outside the objects themselves, in a map from body address to kind,
// reference count and final callback. A second map leads from handles to bodies, and one lock
// covers both. A handle to a registered body owns one reference, given back on close. When the
// count reaches zero the entry is removed and its callback runs with the lock released. The
// exported Ob and Zw calls check their arguments and pass on to these functions.
struct Entry {
    Kind kind;
    LONG_PTR references;
    std::function<void()> onLastReference;
};

// Holds the bare body address, so lookups go on to the object map to see whether that body is
// still registered.
struct HandleEntry {
    void *body;
    ACCESS_MASK access;
};

// One lock serves both maps because a lookup goes from handle to body to entry and must see them
// in step.
struct Table {
    std::mutex lock;
    std::unordered_map<const void *, Entry> objects;
    std::unordered_map<HANDLE, HandleEntry> handles;
    ULONG_PTR nextHandle = 0x4;
};

Table &T()
{
    // Allocated once and never destroyed, so calls made while static objects are torn down at exit
    // still find the table.
    static Table &t = *new Table;
    return t;
}

}  // namespace

void Register(void *body, Kind kind, LONG_PTR references, std::function<void()> onLastReference)
{
    std::lock_guard<std::mutex> guard(T().lock);
    // Registering an address that is already present replaces its entry, count and callback
    // included.
    T().objects[body] = Entry{kind, references, std::move(onLastReference)};
}

// The answer holds only for the moment of the call, as no reference is taken. Pass a null kind
// when only existence matters.
bool IsObject(const void *body, Kind *kind)
{
    std::lock_guard<std::mutex> guard(T().lock);
    auto it = T().objects.find(body);
    if (it == T().objects.end()) {
        return false;
    }
    if (kind != nullptr) {
        *kind = it->second.kind;
    }
    return true;
}

// Succeeds only while the entry exists, so it cannot revive an object whose last reference has
// gone. Reporting is left until the lock is released.
LONG_PTR Reference(void *body, const void *site)
{
    {
        std::lock_guard<std::mutex> guard(T().lock);
        auto it = T().objects.find(body);
        if (it != T().objects.end()) {
            return ++it->second.references;
        }
    }
    Report(Rule::ObjectReference, site, "ObReferenceObject on %p, which is not a live object", body);
    return 0;
}

LONG_PTR Dereference(void *body, const void *site)
{
    // The callback is moved out here so that it runs after the lock is released. The mutex is not
    // recursive, so a callback that referenced or closed another object under it would deadlock.
    std::function<void()> last;
    LONG_PTR remaining;
    {
        std::lock_guard<std::mutex> guard(T().lock);
        auto it = T().objects.find(body);
        if (it == T().objects.end()) {
            // Marks an unknown body, to keep it apart from a count that has just reached 0.
            remaining = -1;
        } else {
            remaining = --it->second.references;
            if (remaining == 0) {
                last = std::move(it->second.onLastReference);
                // The entry goes before the callback runs, so from here on other threads no longer
                // find the object.
                T().objects.erase(it);
            }
        }
    }
    if (remaining < 0) {
        Report(Rule::ObjectReference, site, "ObDereferenceObject on %p, which has no references left", body);
        return 0;
    }
    if (last) {
        last();
    }
    return remaining;
}

HANDLE CreateHandle(void *body, ACCESS_MASK access)
{
    std::lock_guard<std::mutex> guard(T().lock);
    Table &t = T();
    auto it = t.objects.find(body);
    if (it != t.objects.end()) {
        // This reference belongs to the handle; CloseHandle drops it.
        ++it->second.references;
    }
    // Kernel handles have the top bit set, as on Windows.
    auto handle = reinterpret_cast<HANDLE>(0xFFFFFFFF80000000ULL | t.nextHandle);
    // Values go up in steps of 4 and are not reused after a close: the first handle is
    // 0xFFFFFFFF80000004, the next ends in 08.
    t.nextHandle += 4;
    t.handles[handle] = HandleEntry{body, access};
    return handle;
}

// Takes no reference, so the pointer alone does not keep the object alive. Use ReferenceByHandle
// to hold on to it.
void *LookupHandle(HANDLE handle, Kind kind)
{
    std::lock_guard<std::mutex> guard(T().lock);
    auto it = T().handles.find(handle);
    if (it == T().handles.end()) {
        return nullptr;
    }
    auto obj = T().objects.find(it->second.body);
    if (obj == T().objects.end() || obj->second.kind != kind) {
        return nullptr;
    }
    return it->second.body;
}

// The lookup and the increment share one hold of the lock, so a concurrent close cannot drop the
// last reference between them. On failure the output is not written.
NTSTATUS ReferenceByHandle(HANDLE handle, Kind kind, void **body)
{
    std::lock_guard<std::mutex> guard(T().lock);
    auto it = T().handles.find(handle);
    if (it == T().handles.end()) {
        return STATUS_INVALID_HANDLE;
    }
    auto obj = T().objects.find(it->second.body);
    if (obj == T().objects.end()) {
        return STATUS_INVALID_HANDLE;
    }
    if (obj->second.kind != kind) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ++obj->second.references;
    *body = it->second.body;
    return STATUS_SUCCESS;
}

NTSTATUS CloseHandle(HANDLE handle, const void *site)
{
    void *body;
    {
        std::lock_guard<std::mutex> guard(T().lock);
        auto it = T().handles.find(handle);
        if (it == T().handles.end()) {
            body = nullptr;
        } else {
            body = it->second.body;
            // Removing the handle under the lock means that of two threads closing it at once,
            // only one goes on to drop its reference.
            T().handles.erase(it);
        }
    }
    if (body == nullptr) {
        Report(Rule::InvalidHandle, site, "ZwClose of %p, which is not an open handle", handle);
        return STATUS_INVALID_HANDLE;
    }
    // A body that is not registered has no reference to give back, and dereferencing it would be
    // reported.
    if (IsObject(body)) {
        Dereference(body, site);
    }
    return STATUS_SUCCESS;
}

}  // namespace yk::ob

// Object types: distinct addresses the callers compare.
static struct _OBJECT_TYPE *gThreadType = reinterpret_cast<struct _OBJECT_TYPE *>(0x10);
static struct _OBJECT_TYPE *gFileType = reinterpret_cast<struct _OBJECT_TYPE *>(0x20);
static struct _OBJECT_TYPE *gEventType = reinterpret_cast<struct _OBJECT_TYPE *>(0x30);
// Exported as a pointer to the type pointer, so callers pass *PsThreadType and it compares equal
// to gThreadType.
extern "C" POBJECT_TYPE *PsThreadType = &gThreadType;
extern "C" POBJECT_TYPE *IoFileObjectType = &gFileType;
extern "C" POBJECT_TYPE *ExEventObjectType = &gEventType;

extern "C" NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                              KPROCESSOR_MODE AccessMode, PVOID *Object,
                                              POBJECT_HANDLE_INFORMATION HandleInformation)
{
    (void)DesiredAccess;
    (void)AccessMode;
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "ObReferenceObjectByHandle", YK_CALLER());
    if (Object == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "ObReferenceObjectByHandle without an output pointer");
        return STATUS_INVALID_PARAMETER;
    }
    // A non-null type that matches none of the three known ones stays at Other.
    yk::ob::Kind kind = yk::ob::Kind::Other;
    if (ObjectType == gThreadType) {
        kind = yk::ob::Kind::Thread;
    } else if (ObjectType == gFileType) {
        kind = yk::ob::Kind::File;
    } else if (ObjectType == gEventType) {
        kind = yk::ob::Kind::Event;
    }
    NTSTATUS status;
    if (ObjectType == nullptr) {
        // Any type: find the kind behind the handle first.
        void *body = nullptr;
        // Tries the kinds one by one until the handle matches. If the handle is unknown none does,
        // and ReferenceByHandle below then returns STATUS_INVALID_HANDLE.
        for (auto k : {yk::ob::Kind::Thread, yk::ob::Kind::Key, yk::ob::Kind::File, yk::ob::Kind::Event,
                       yk::ob::Kind::Device, yk::ob::Kind::Other}) {
            if (yk::ob::LookupHandle(Handle, k) != nullptr) {
                kind = k;
                break;
            }
        }
        // The lock was released after the probe, so the handle is looked up afresh here; if it was
        // closed meanwhile, this fails and the caller gets a null object.
        status = yk::ob::ReferenceByHandle(Handle, kind, &body);
        *Object = body;
    } else {
        status = yk::ob::ReferenceByHandle(Handle, kind, Object);
    }
    if (NT_SUCCESS(status) && HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = OBJ_KERNEL_HANDLE;
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    return status;
}

extern "C" LONG_PTR ObfReferenceObject(PVOID Object)
{
    if (Object == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "ObReferenceObject(NULL)");
        return 0;
    }
    // The call site is taken in the exported function, so a report points at its caller rather
    // than at this layer.
    return yk::ob::Reference(Object, YK_CALLER());
}

extern "C" LONG_PTR ObfDereferenceObject(PVOID Object)
{
    if (Object == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "ObDereferenceObject(NULL)");
        return 0;
    }
    return yk::ob::Dereference(Object, YK_CALLER());
}

extern "C" NTSTATUS ZwClose(HANDLE Handle)
{
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "ZwClose", YK_CALLER());
    // If the handle held the last reference, the object's final callback runs on this thread
    // before the call returns.
    return yk::ob::CloseHandle(Handle, YK_CALLER());
}
