// The verifier's index, by address, of what a block of memory may hold that
// must not go while it is in use: kernel objects (known from their
// initialisation) and the buffers the USB bus holds while it serves a
// request. Freeing a block looks only at the entries inside it.
#pragma once

#include <wdm.h>

#include <cstdint>

namespace yk::inuse {

enum class Kind : uint8_t {
    // Kernel objects: whether one is in use is asked of the kernel when its
    // memory goes (a set timer, a queued DPC, an object a thread waits on,
    // a held spin lock).
    Timer,
    Dpc,
    DispatcherObject,  // events and semaphores
    SpinLock,
    // Held from Hold to Release.
    Urb,
    Mdl,
    TransferBuffer,
};

// A kernel object was initialised at `object`.
void NoteObject(const void *object, Kind kind);
// The bus holds `address` until Release (holds nest).
void Hold(const void *address, Kind kind);
void Release(const void *address, Kind kind);
// [start, start + bytes) is new memory: entries left there from memory the
// index never saw freed are dropped.
void NewMemory(const void *start, SIZE_T bytes);
// The system's own memory outside the pool (the I/O manager's records of
// requests and files) goes at [start, start + bytes): the objects noted there
// are forgotten, so that the index does not grow with every request.
void ForgetSystemMemory(const void *start, SIZE_T bytes);
// [start, start + bytes) is being freed. An IRP a driver still holds there,
// or a buffer the bus still uses, is reported and the memory must stay
// (false: the caller does not free it). Otherwise each kernel object there
// still in use is reported and taken out of use so that the system can carry
// on, every entry there is forgotten, and the memory may go (true).
bool FreeMemory(const void *start, SIZE_T bytes, const void *site);

}  // namespace yk::inuse
