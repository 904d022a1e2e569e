// Object manager: reference counts of kernel objects and the kernel handle
// table. Objects are identified by their body address.
#pragma once

#include <wdm.h>

#include <functional>

namespace yk::ob {

enum class Kind { Thread, Key, Device, File, Event, Driver, Other };

// Makes `body` a referenced object with `references` initial references;
// `onLastReference` runs when the count reaches zero.
void Register(void *body, Kind kind, LONG_PTR references, std::function<void()> onLastReference);
bool IsObject(const void *body, Kind *kind = nullptr);
LONG_PTR Reference(void *body, const void *site);
LONG_PTR Dereference(void *body, const void *site);

// Handles hold one reference each.
HANDLE CreateHandle(void *body, ACCESS_MASK access);
NTSTATUS ReferenceByHandle(HANDLE handle, Kind kind, void **body);  // adds a reference
NTSTATUS CloseHandle(HANDLE handle, const void *site);
// Object behind a handle without taking a reference (caller keeps the handle open).
void *LookupHandle(HANDLE handle, Kind kind);

}  // namespace yk::ob
