// The I/O manager's user side: what an application's CreateFile, ReadFile,
// WriteFile, DeviceIoControl, FlushFileBuffers, CancelIo and CloseHandle turn
// into. Requests go to the top of the opened device's stack with the file
// object of the handle; buffered or direct I/O follows the device's flags.
//
// Call from host threads at PASSIVE_LEVEL (waits are kernel waits, so the
// virtual clock sees them).
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace yk::host {

using FileHandle = uint64_t;  // 0 is never a valid handle

struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

// An overlapped request. Its buffers must stay valid until it is done.
class Request {
public:
    virtual ~Request() = default;
    virtual bool Done() const = 0;
    // Waits (kernel wait) until the request has completed.
    virtual IoResult Wait() = 0;
    // The result once Done(); status STATUS_PENDING before.
    virtual IoResult Result() const = 0;
};
using RequestPtr = std::shared_ptr<Request>;

// Opens "\\.\COM3", "\??\COM3", "\Device\..." or an interface path:
// IRP_MJ_CREATE to the top of the named device's stack. An exclusive device
// (DO_EXCLUSIVE) that is already open refuses with STATUS_ACCESS_DENIED.
NTSTATUS OpenFile(std::string_view path, FileHandle *handle, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);
// IRP_MJ_CLEANUP, then (once every request of the handle has completed)
// IRP_MJ_CLOSE. STATUS_INVALID_HANDLE for an unknown handle.
NTSTATUS CloseFile(FileHandle handle);

RequestPtr StartRead(FileHandle handle, void *buffer, ULONG length);
RequestPtr StartWrite(FileHandle handle, const void *buffer, ULONG length);
RequestPtr StartDeviceIoControl(FileHandle handle, ULONG code, const void *input, ULONG inputLength, void *output,
                                ULONG outputLength);
RequestPtr StartFlush(FileHandle handle);

// Synchronous forms: start and wait.
IoResult ReadFile(FileHandle handle, void *buffer, ULONG length);
IoResult WriteFile(FileHandle handle, const void *buffer, ULONG length);
IoResult DeviceIoControl(FileHandle handle, ULONG code, const void *input, ULONG inputLength, void *output,
                         ULONG outputLength);
IoResult FlushFile(FileHandle handle);

// Cancels every request of the handle still in progress (IoCancelIrp).
NTSTATUS CancelIo(FileHandle handle);

// The handle's file object (for tests), nullptr for an unknown handle.
PFILE_OBJECT FileObjectOf(FileHandle handle);
// Files open on the devices of `pdo`'s stack, counted from before their
// create until their close has reached the driver.
size_t OpenHandlesOnStack(PDEVICE_OBJECT pdo);
// Told after a handle has been closed, or a CREATE failed, with the device
// it was opened on.
void SetHandleClosedHook(std::function<void(PDEVICE_OBJECT device)> hook);

}  // namespace yk::host
