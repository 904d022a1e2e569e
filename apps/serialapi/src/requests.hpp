// What the file and Comm functions share: the handle table and the way a
// request is started, waited for and reported.
#pragma once

#include "winbase.h"

#include <functional>

#include "yk/host/iomanager.hpp"

namespace yk::serialapi {

// Starts one request of the I/O manager on an open handle.
using Starter = std::function<yk::host::RequestPtr(yk::host::FileHandle)>;

// Starts the request and finishes it as ReadFile, WriteFile and
// DeviceIoControl do: on a handle opened without FILE_FLAG_OVERLAPPED (or
// with `forceWait`) the call waits; on an overlapped handle a request still
// running returns FALSE with ERROR_IO_PENDING and is finished by
// GetOverlappedResult. `transferred` receives the bytes moved.
BOOL Issue(HANDLE handle, const Starter &start, LPDWORD transferred, LPOVERLAPPED overlapped, bool forceWait = false);

// A serial device control that the Comm functions wait for, whatever the
// handle's mode.
BOOL Control(HANDLE handle, ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength,
             DWORD *returned = nullptr);

// Sets the last error from a status; returns whether it is a success.
BOOL Finish(NTSTATUS status);

}  // namespace yk::serialapi
