// CreateFile, CloseHandle, ReadFile, WriteFile, DeviceIoControl,
// FlushFileBuffers, GetOverlappedResult and CancelIo over the host I/O
// manager.
#include "requests.hpp"

#include <map>
#include <mutex>
#include <string>

namespace yk::serialapi {
namespace {

// What a HANDLE stands for. The overlapped mode is fixed when the file is opened, and Issue
// consults it on each request.
struct OpenHandle {
    yk::host::FileHandle file = 0;
    bool overlapped = false;
};

// The handle is kept so that GetOverlappedResult can refuse a mismatched one and CloseHandle can
// find the requests it has to finish.
struct Pending {
    HANDLE handle;
    yk::host::RequestPtr request;
};

// Guards both maps. It is held only for the lookups and changes themselves, not while a request is
// started or waited for, so a blocked read does not hold up other threads.
std::mutex gMutex;
std::map<HANDLE, OpenHandle> gHandles;
// Overlapped requests not yet collected by GetOverlappedResult, by the
// caller's OVERLAPPED.
std::map<LPOVERLAPPED, Pending> gPending;

// Hands out a copy, so the caller can go on using the entry after the lock is released.
bool Lookup(HANDLE handle, OpenHandle *out)
{
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gHandles.find(handle);
    if (it == gHandles.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Reports a finished request: the status and bytes go to the OVERLAPPED
// (when there is one) and to `transferred`.
BOOL Report(const yk::host::IoResult &result, LPDWORD transferred, LPOVERLAPPED overlapped)
{
    if (overlapped != nullptr) {
        // Going through ULONG keeps a failure status from being sign-extended: 0xC0000120 is
        // stored with its upper half 0. GetOverlappedResult casts it back the same way.
        overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(result.status));
        overlapped->InternalHigh = result.information;
    }
    if (transferred != nullptr) {
        *transferred = static_cast<DWORD>(result.information);
    }
    return Finish(result.status);
}

// "COM5" and "\\.\COM5" both name the port; other names go to the I/O
// manager as they are.
std::string DevicePath(const std::string &name)
{
    // Searching backwards from position 0 can match only there, so each test means "starts with".
    // Such names are full device paths already.
    if (name.rfind("\\\\.\\", 0) == 0 || name.rfind("\\??\\", 0) == 0 || name.rfind("\\Device\\", 0) == 0) {
        return name;
    }
    if (name.find('\\') == std::string::npos && name.find('/') == std::string::npos && !name.empty()) {
        return "\\\\.\\" + name;
    }
    return name;
}

HANDLE Open(const std::string &name, DWORD access, DWORD disposition, DWORD flags)
{
    if (name.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition != OPEN_EXISTING) {
        // A device exists or it does not: creating one is not possible.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    yk::host::FileHandle file = 0;
    NTSTATUS status = yk::host::OpenFile(DevicePath(name), &file, access);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    // The handle given out is the host's file number widened to pointer size; the host is still
    // called with the number from the map.
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(file));
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Has to be in the map before the handle is returned, or the caller's first request would
        // be refused as an invalid handle.
        gHandles[handle] = OpenHandle{file, (flags & FILE_FLAG_OVERLAPPED) != 0};
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace

// Sets the last error on success as well as on failure, so an old error does not survive a call
// that ends here.
BOOL Finish(NTSTATUS status)
{
    SetLastError(RtlNtStatusToDosError(status));
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

// Starts a request and either reports its result or leaves it pending. It waits when the handle is
// not overlapped, when forceWait is set, or when the request is already done. Otherwise the
// request is filed under its OVERLAPPED and the call ends with ERROR_IO_PENDING.
BOOL Issue(HANDLE handle, const Starter &start, LPDWORD transferred, LPOVERLAPPED overlapped, bool forceWait)
{
    OpenHandle open;
    if (!Lookup(handle, &open)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (open.overlapped && overlapped == nullptr && !forceWait) {
        // An overlapped handle needs an OVERLAPPED to report to.
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A call that is left pending thus reports 0 bytes and not the count of an earlier one.
    if (transferred != nullptr) {
        *transferred = 0;
    }
    yk::host::RequestPtr request = start(open.file);
    if (!open.overlapped || forceWait || request->Done()) {
        if (overlapped != nullptr) {
            // The OVERLAPPED now holds this request's result, not that of an
            // earlier one never collected.
            std::lock_guard<std::mutex> lock(gMutex);
            gPending.erase(overlapped);
        }
        return Report(request->Wait(), transferred, overlapped);
    }
    // Not null here: only an overlapped handle without forceWait gets this far, and the check
    // above refused those with no OVERLAPPED. The fields are written before the request is filed,
    // since a collecting thread could otherwise store the result and have it overwritten as
    // pending.
    overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING));
    overlapped->InternalHigh = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gPending[overlapped] = Pending{handle, request};
    }
    return Fail(ERROR_IO_PENDING);
}

// Waits even on an overlapped handle, so callers can pass local buffers. The byte count is stored
// on failure too, and is 0 if the handle was unknown.
BOOL Control(HANDLE handle, ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength,
             DWORD *returned)
{
    DWORD bytes = 0;
    BOOL ok = Issue(
        handle,
        [&](yk::host::FileHandle file) {
            return yk::host::StartDeviceIoControl(file, code, input, inputLength, output, outputLength);
        },
        &bytes, nullptr, true);
    if (returned != nullptr) {
        *returned = bytes;
    }
    return ok;
}

}  // namespace yk::serialapi

using namespace yk::serialapi;

// The unnamed parameters, share mode, security attributes and template, have no effect.
extern "C" HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                              DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return Open(lpFileName, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

extern "C" HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string name;
    // Names are narrowed one character at a time, which is exact for ASCII.
    for (const WCHAR *c = lpFileName; *c != 0; c++) {
        if (*c >= 0x80) {
            // No device of ours has a name outside ASCII.
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        name.push_back(static_cast<char>(*c));
    }
    return CreateFileA(name.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                       dwFlagsAndAttributes, hTemplateFile);
}

extern "C" BOOL CloseHandle(HANDLE hObject)
{
    OpenHandle open;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto it = gHandles.find(hObject);
        if (it == gHandles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        open = it->second;
        // Removed before the close, so from here on new calls, and a second CloseHandle, get
        // ERROR_INVALID_HANDLE.
        gHandles.erase(it);
    }
    // The close has to come before the waits below: a pending WaitCommEvent might otherwise see no
    // event and keep this call waiting.
    BOOL closed = Finish(yk::host::CloseFile(open.file));
    DWORD error = GetLastError();
    // The close ended the handle's requests: their results go to their
    // OVERLAPPEDs, as the system writes them at completion, and nothing of
    // the handle stays behind.
    std::vector<std::pair<LPOVERLAPPED, yk::host::RequestPtr>> ended;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (auto it = gPending.begin(); it != gPending.end();) {
            if (it->second.handle == hObject) {
                // The requests are moved out under the lock and waited for after it is released.
                ended.emplace_back(it->first, it->second.request);
                it = gPending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &[overlapped, request] : ended) {
        yk::host::IoResult result = request->Wait();
        // With the entry gone and the result stored here, GetOverlappedResult still answers for
        // this OVERLAPPED after the handle is closed.
        overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(result.status));
        overlapped->InternalHigh = result.information;
    }
    SetLastError(error);
    return closed;
}

extern "C" BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                         LPOVERLAPPED lpOverlapped)
{
    // A null buffer is accepted only for a transfer of 0 bytes, which is still sent to the device.
    if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) {
        return Fail(ERROR_NOACCESS);
    }
    return Issue(
        hFile,
        [&](yk::host::FileHandle file) { return yk::host::StartRead(file, lpBuffer, nNumberOfBytesToRead); },
        lpNumberOfBytesRead, lpOverlapped);
}

extern "C" BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                          LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpBuffer == nullptr && nNumberOfBytesToWrite != 0) {
        return Fail(ERROR_NOACCESS);
    }
    return Issue(
        hFile,
        [&](yk::host::FileHandle file) { return yk::host::StartWrite(file, lpBuffer, nNumberOfBytesToWrite); },
        lpNumberOfBytesWritten, lpOverlapped);
}

// Waits for the flush even on an overlapped handle, as the caller has no OVERLAPPED to pass.
extern "C" BOOL FlushFileBuffers(HANDLE hFile)
{
    return Issue(
        hFile, [](yk::host::FileHandle file) { return yk::host::StartFlush(file); }, nullptr, nullptr, true);
}

// Unlike Control it does not force a wait, so an overlapped handle needs an OVERLAPPED and the
// buffers must last until the request ends.
extern "C" BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                LPOVERLAPPED lpOverlapped)
{
    return Issue(
        hDevice,
        [&](yk::host::FileHandle file) {
            return yk::host::StartDeviceIoControl(file, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                                  nOutBufferSize);
        },
        lpBytesReturned, lpOverlapped);
}

// A filed request is waited for or polled, then removed and reported. Without an entry the answer
// comes from the OVERLAPPED itself, so asking again gives the same result.
extern "C" BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                    BOOL bWait)
{
    if (lpOverlapped == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    yk::host::RequestPtr request;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto it = gPending.find(lpOverlapped);
        if (it != gPending.end()) {
            // The entry stays in place, so the right handle can still collect the result.
            if (it->second.handle != hFile) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            request = it->second.request;
        }
    }
    if (request == nullptr) {
        // Collected before (or finished at once): the OVERLAPPED holds the
        // result.
        yk::host::IoResult result{static_cast<NTSTATUS>(static_cast<ULONG>(lpOverlapped->Internal)),
                                  lpOverlapped->InternalHigh};
        // No request is left to wait for here, so this is the answer even when bWait is TRUE.
        if (result.status == STATUS_PENDING) {
            return Fail(ERROR_IO_INCOMPLETE);
        }
        return Report(result, lpNumberOfBytesTransferred, nullptr);
    }
    if (!bWait && !request->Done()) {
        return Fail(ERROR_IO_INCOMPLETE);
    }
    // Waits without the lock; holding it would block other calls, including the CancelIo that
    // might end this very wait.
    yk::host::IoResult result = request->Wait();
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gPending.erase(lpOverlapped);
    }
    return Report(result, lpNumberOfBytesTransferred, lpOverlapped);
}

// The entries stay in gPending: each cancelled request still has to be collected by
// GetOverlappedResult, or is finished by CloseHandle.
extern "C" BOOL CancelIo(HANDLE hFile)
{
    OpenHandle open;
    if (!Lookup(hFile, &open)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    return Finish(yk::host::CancelIo(open.file));
}
