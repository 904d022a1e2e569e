// The I/O manager's user side: handles, file objects and the requests built
// for applications.
#include "yk/host/iomanager.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/inuse.h"
#include "internal/object.h"
#include "internal/verifier.h"
#include "yk/iokernel.hpp"

namespace yk::host {
namespace {

// Turns an application's handle calls into IRPs for the top of a device's stack and brings the
// results back. A handle leads through the table in State to an OpenFileRecord, which holds the
// file object and links the requests in flight. The Start functions check the arguments, build an
// IRP and pass it to Send; on completion Finish copies output back, unlinks the request, releases
// its buffers and wakes the waiter. Creates, cleanups and closes are sent and waited for apart
// from that list. One lock guards the table, and a lock per handle guards its list and the sharing
// of IRPs with CancelIo.
constexpr ULONG kFileOpen = 0x00000001;            // create disposition FILE_OPEN
constexpr ULONG kFileNonDirectoryFile = 0x00000040;

struct UserRequest;

// Shared by the table and by the requests sent on the handle, so the lock and list are still there
// for a request that completes after CloseFile has erased the table entry.
struct OpenFileRecord {
    FileHandle handle = 0;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;  // the device the name led to (referenced)
    ACCESS_MASK access = 0;
    // The handle's requests in flight, linked through the requests themselves
    // (each kept alive by its IRP's finalizer), under the handle's own lock.
    std::mutex lock;
    // Head of the list. Send pushes at the front, so CancelIo meets the newest request first.
    UserRequest *outstanding = nullptr;
    // Send clears it and Finish sets it when the list empties, both under the lock, so the event
    // and the list agree.
    KEVENT idle;  // signalled while nothing is outstanding

    ~OpenFileRecord() { yk::inuse::ForgetSystemMemory(this, sizeof(*this)); }
};

// The list holds plain pointers; shared_from_this lets CancelIo turn one into an owning reference.
// The application may drop its RequestPtr early, since the IRP's finalizer holds another.
struct UserRequest : Request, std::enable_shared_from_this<UserRequest> {
    PIRP irp = nullptr;
    UserRequest *prev = nullptr;  // OpenFileRecord::outstanding
    UserRequest *next = nullptr;
    std::shared_ptr<OpenFileRecord> file;
    KEVENT done;
    IoResult result;
    // Set after the result is written, so a reader that sees true without the lock may read the
    // result.
    std::atomic<bool> finished{false};
    // Whoever is last frees the IRP: Finish when nothing is pinned, otherwise the CancelIo call
    // that drops the last pin.
    int pins = 0;          // CancelIo is using the IRP (under the file's lock)
    bool irpFreed = false;
    void *copyBackTo = nullptr;  // buffered output goes here
    ULONG copyBackLimit = 0;
    UCHAR major = 0;

    UserRequest() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    ~UserRequest() { yk::inuse::ForgetSystemMemory(this, sizeof(*this)); }
    bool Done() const override { return finished.load(); }
    // The event is a notification event and is not reset, so several threads may wait, and a later
    // wait returns at once.
    IoResult Wait() override
    {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return result;
    }
    IoResult Result() const override { return finished.load() ? result : IoResult{}; }
};

struct State {
    std::shared_mutex lock;  // the handle table; each handle's requests have their own lock
    std::map<FileHandle, std::shared_ptr<OpenFileRecord>> files;
    // Handles run 4, 8, 12 and so on and are not reused after a close, so a stale handle does not
    // lead to a newer file.
    FileHandle next = 4;
    std::function<void(PDEVICE_OBJECT)> closedHook;
};

// Created on first use and never destroyed, so it remains usable while static objects are torn
// down at process exit.
State &S()
{
    static State &s = *new State;
    return s;
}

// Returns an owning copy, which keeps the record alive after the lock is released even if another
// thread closes the handle.
std::shared_ptr<OpenFileRecord> Find(FileHandle handle)
{
    std::shared_lock<std::shared_mutex> guard(S().lock);
    auto it = S().files.find(handle);
    return it == S().files.end() ? nullptr : it->second;
}

// Widens each char by itself, which suits ASCII device names; UTF-8 sequences are not decoded.
std::u16string Wide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// A request refused before any IRP exists. It is already finished and signalled, so callers handle
// it like one that a driver failed, and Wait returns immediately.
RequestPtr Failed(NTSTATUS status)
{
    auto request = std::make_shared<UserRequest>();
    request->result = IoResult{status, 0};
    request->finished = true;
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    return request;
}

void ReleaseIrpBuffers(PIRP irp)
{
    // The flag marks a system buffer allocated here. Under METHOD_NEITHER, or with zero lengths,
    // there is none to free.
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr) {
        yk::io::FreeSystemBuffer(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    while (PMDL mdl = irp->MdlAddress) {
        // The next MDL is read before this one is freed, as the link lives inside it.
        irp->MdlAddress = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
            MmUnlockPages(mdl);
        }
        IoFreeMdl(mdl);
    }
}

// Final completion of an application's request.
void Finish(const std::shared_ptr<UserRequest> &request, PIRP irp)
{
    // NT_ERROR lets warnings through: STATUS_BUFFER_OVERFLOW (0x80000005) still returns its
    // partial data, while a status starting with 0xC returns none. IRP_INPUT_OPERATION is set only
    // where output has to travel back through the system buffer.
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) &&
        request->copyBackTo != nullptr && irp->AssociatedIrp.SystemBuffer != nullptr) {
        ULONG_PTR bytes = irp->IoStatus.Information;
        if (bytes > request->copyBackLimit) {
            // The driver claims more than the application's buffer holds: only
            // the buffer's worth goes back, and the driver is reported.
            yk::verifier::Report(yk::verifier::Rule::IrpInformationTooLarge, nullptr,
                                 "request (major 0x%02x) completed with Information %llu, more than its %u-byte "
                                 "buffer",
                                 request->major, static_cast<unsigned long long>(bytes), request->copyBackLimit);
            // With 32 input and 8 output bytes the system buffer holds 32, so a driver reporting
            // 20 would otherwise have 20 bytes copied into the application's 8.
            bytes = request->copyBackLimit;
        }
        std::memcpy(request->copyBackTo, irp->AssociatedIrp.SystemBuffer, bytes);
    }
    // Must follow the copy above, which reads the system buffer, and precede the freeing of the
    // IRP that points to these buffers.
    ReleaseIrpBuffers(irp);
    // Taken while the IRP surely exists. Information is the driver's own figure, even where the
    // copy was cut short.
    request->result = IoResult{irp->IoStatus.Status, irp->IoStatus.Information};
    bool freeNow;
    {
        OpenFileRecord &file = *request->file;
        // Unlinking, marking finished and reading the pins form one step. CancelIo therefore
        // either pins the request before this or no longer finds it in the list.
        std::lock_guard<std::mutex> guard(file.lock);
        if (request->prev != nullptr) {
            request->prev->next = request->next;
        } else {
            // No predecessor means the request was the head.
            file.outstanding = request->next;
        }
        if (request->next != nullptr) {
            request->next->prev = request->prev;
        }
        request->prev = request->next = nullptr;
        if (file.outstanding == nullptr) {
            KeSetEvent(&file.idle, IO_NO_INCREMENT, FALSE);
        }
        request->finished = true;
        freeNow = request->pins == 0;
        request->irpFreed = freeNow;
    }
    if (freeNow) {
        IoFreeIrp(irp);
    }
    // Comes last, so the output is in place and the buffers are unlocked when a waiter wakes.
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
}

// A new IRP for the handle's stack, or nullptr.
PIRP NewIrp(const OpenFileRecord &file, PDEVICE_OBJECT top, UCHAR major)
{
    // One stack location for each driver from the top down.
    PIRP irp = yk::io::AllocateIrp(top->StackSize);
    if (irp == nullptr) {
        return nullptr;
    }
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file.file;
    // The next location, since the IRP has not been sent yet; IofCallDriver makes it the current
    // one for the top driver.
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->FileObject = file.file;
    return irp;
}

// Sends a prepared request and returns it (overlapped).
RequestPtr Send(const std::shared_ptr<OpenFileRecord> &file, PDEVICE_OBJECT top, PIRP irp,
                std::shared_ptr<UserRequest> request)
{
    // A second reference for the caller, because the parameter is moved into the finalizer below.
    RequestPtr result = request;
    request->irp = irp;
    request->file = file;
    // Read before sending, while the next location is still the top driver's.
    request->major = IoGetNextIrpStackLocation(irp)->MajorFunction;
    {
        // Linked before the IRP goes out: a driver may complete it inside IofCallDriver, and
        // Finish expects to find it in the list.
        std::lock_guard<std::mutex> guard(file->lock);
        request->next = file->outstanding;
        if (file->outstanding != nullptr) {
            file->outstanding->prev = request.get();
        }
        file->outstanding = request.get();
        KeClearEvent(&file->idle);
    }
    // The finalizer owns a reference that keeps the request alive until its IRP has completed.
    yk::io::SetIrpFinalizer(irp, [request = std::move(request)](PIRP done) { Finish(request, done); });
    // The returned status is not needed, as the outcome arrives through Finish. The IRP may
    // already be freed when this returns.
    IofCallDriver(top, irp);
    // Gives back the reference the Start function took when it looked up the top of the stack.
    ObDereferenceObject(top);
    return result;
}

bool CanRead(ACCESS_MASK access) { return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0; }
bool CanWrite(ACCESS_MASK access) { return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0; }

// Sends a create, cleanup or close and waits for it.
IO_STATUS_BLOCK SendFileRequest(const OpenFileRecord &file, UCHAR major, ACCESS_MASK access)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file.device);
    PIRP irp = NewIrp(file, top, major);
    // May live on this stack frame because the call below waits for completion.
    IO_SECURITY_CONTEXT security{nullptr, nullptr, access, 0};
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    if (major == IRP_MJ_CREATE) {
        irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
        sp->Parameters.Create.SecurityContext = &security;
        // The disposition sits in the top 8 bits and the create options in the low 24, giving
        // 0x01000040.
        sp->Parameters.Create.Options = (kFileOpen << 24) | kFileNonDirectoryFile;
    } else if (major == IRP_MJ_CLOSE) {
        irp->Flags = IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
    } else {
        irp->Flags = IRP_SYNCHRONOUS_API;
    }
    IO_STATUS_BLOCK result = yk::io::CallDriverAndWait(top, irp);
    ObDereferenceObject(top);
    return result;
}

}  // namespace

namespace {

// The open (or the failed CREATE) ends: the system is told, since the
// device may have left its driver with it.
void EndOpen(PDEVICE_OBJECT device)
{
    // Undoes the CountOpen and the device reference taken in OpenFile.
    yk::io::DropOpen(device);
    ObDereferenceObject(device);
    std::function<void(PDEVICE_OBJECT)> hook;
    {
        std::lock_guard<std::shared_mutex> guard(S().lock);
        // Copied so that the hook runs without the lock; a hook that used a handle function would
        // otherwise block on the table lock its own thread holds.
        hook = S().closedHook;
    }
    if (hook) {
        hook(device);  // for identification only: the device may be gone
    }
}

}  // namespace

// The device is referenced, then counted, then sent its create, and each failure undoes just the
// steps already taken. The handle enters the table only after the create succeeds, so no other
// thread can use a half-open file.
NTSTATUS OpenFile(std::string_view path, FileHandle *handle, ACCESS_MASK access)
{
    if (handle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *handle = 0;
    PDEVICE_OBJECT device = yk::io::ReferenceDeviceByName(Wide(path));
    if (device == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Counted from here on: a device deleted while its CREATE is on the way
    // stays on its driver's chain, and the driver loaded, until the open ends.
    NTSTATUS counted = yk::io::CountOpen(device);
    if (!NT_SUCCESS(counted)) {
        // The open was not counted, so only the reference is given back and the closed hook is not
        // called.
        ObDereferenceObject(device);
        return counted;
    }
    auto file = std::make_shared<OpenFileRecord>();
    file->device = device;
    file->access = access;
    // Starts signalled, so closing a handle that never carried a request does not block.
    KeInitializeEvent(&file->idle, NotificationEvent, TRUE);
    auto *fo = new FILE_OBJECT{};
    fo->Type = IO_TYPE_FILE;
    fo->Size = sizeof(FILE_OBJECT);
    fo->DeviceObject = device;
    fo->ReadAccess = CanRead(access);
    fo->WriteAccess = CanWrite(access);
    KeInitializeEvent(&fo->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&fo->Event, NotificationEvent, FALSE);
    // The callback frees the file object once its last reference goes: after a failed create
    // below, or at the end of CloseFile.
    yk::ob::Register(fo, yk::ob::Kind::File, 1, [fo] {
        yk::inuse::ForgetSystemMemory(fo, sizeof(*fo));
        delete fo;
    });
    file->file = fo;

    IO_STATUS_BLOCK result = SendFileRequest(*file, IRP_MJ_CREATE, access);
    // A refused create gets no cleanup or close.
    if (!NT_SUCCESS(result.Status)) {
        ObDereferenceObject(fo);
        EndOpen(device);
        return result.Status;
    }
    fo->Flags |= FO_HANDLE_CREATED;
    std::lock_guard<std::shared_mutex> guard(S().lock);
    file->handle = S().next;
    S().next += 4;
    S().files[file->handle] = file;
    *handle = file->handle;
    // The driver's own success code, which need not be STATUS_SUCCESS.
    return result.Status;
}

NTSTATUS CloseFile(FileHandle handle)
{
    std::shared_ptr<OpenFileRecord> file;
    {
        std::lock_guard<std::shared_mutex> guard(S().lock);
        auto it = S().files.find(handle);
        if (it == S().files.end()) {
            return STATUS_INVALID_HANDLE;
        }
        file = it->second;
        // Erased before the cleanup is sent, so new calls with this handle fail and a second close
        // gets STATUS_INVALID_HANDLE.
        S().files.erase(it);
    }
    // Cleanup lets the driver end the handle's requests; the close goes once
    // no request holds the file object any more.
    SendFileRequest(*file, IRP_MJ_CLEANUP, 0);
    // Waits without a time limit: a request the driver keeps after cleanup holds the close back.
    KeWaitForSingleObject(&file->idle, Executive, KernelMode, FALSE, nullptr);
    SendFileRequest(*file, IRP_MJ_CLOSE, 0);
    ObDereferenceObject(file->file);
    file->file = nullptr;
    EndOpen(file->device);
    // The driver's statuses for cleanup and close are not passed on; the handle is gone either
    // way.
    return STATUS_SUCCESS;
}

// Bad arguments come back as a finished, failed request, never as a null pointer, and do not reach
// the driver.
RequestPtr StartRead(FileHandle handle, void *buffer, ULONG length)
{
    auto file = Find(handle);
    if (file == nullptr) {
        return Failed(STATUS_INVALID_HANDLE);
    }
    if (!CanRead(file->access)) {
        return Failed(STATUS_ACCESS_DENIED);
    }
    // A null buffer is accepted with length 0; such a read still goes to the driver, without a
    // system buffer or MDL.
    if (buffer == nullptr && length != 0) {
        return Failed(STATUS_INVALID_USER_BUFFER);
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->device);
    PIRP irp = NewIrp(*file, top, IRP_MJ_READ);
    auto request = std::make_shared<UserRequest>();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.Read.Length = length;
    sp->Parameters.Read.ByteOffset.QuadPart = 0;
    irp->UserBuffer = buffer;
    irp->Flags |= IRP_READ_OPERATION;
    // The flags of the top device decide, not those of the device that was opened. With neither
    // flag set the driver gets only UserBuffer.
    if (top->Flags & DO_BUFFERED_IO) {
        if (length != 0) {
            irp->AssociatedIrp.SystemBuffer = yk::io::AllocateSystemBuffer(length);
            // IRP_INPUT_OPERATION means data flows towards the application, and makes Finish copy
            // it back.
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
            request->copyBackTo = buffer;
            request->copyBackLimit = length;
        }
    } else if ((top->Flags & DO_DIRECT_IO) && length != 0) {
        // The driver fills the application's pages directly, so nothing is copied back on
        // completion.
        irp->MdlAddress = yk::io::AllocateLockedMdl(buffer, length);
    }
    return Send(file, top, irp, request);
}

RequestPtr StartWrite(FileHandle handle, const void *buffer, ULONG length)
{
    auto file = Find(handle);
    if (file == nullptr) {
        return Failed(STATUS_INVALID_HANDLE);
    }
    if (!CanWrite(file->access)) {
        return Failed(STATUS_ACCESS_DENIED);
    }
    if (buffer == nullptr && length != 0) {
        return Failed(STATUS_INVALID_USER_BUFFER);
    }
    void *data = const_cast<void *>(buffer);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->device);
    PIRP irp = NewIrp(*file, top, IRP_MJ_WRITE);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.Write.Length = length;
    sp->Parameters.Write.ByteOffset.QuadPart = 0;
    irp->UserBuffer = data;
    irp->Flags |= IRP_WRITE_OPERATION;
    if (top->Flags & DO_BUFFERED_IO) {
        if (length != 0) {
            irp->AssociatedIrp.SystemBuffer = yk::io::AllocateSystemBuffer(length);
            // Copied at the call, so the driver sees the data as it was then. Nothing returns,
            // hence no IRP_INPUT_OPERATION.
            std::memcpy(irp->AssociatedIrp.SystemBuffer, buffer, length);
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
    } else if ((top->Flags & DO_DIRECT_IO) && length != 0) {
        irp->MdlAddress = yk::io::AllocateLockedMdl(data, length);
    }
    return Send(file, top, irp, std::make_shared<UserRequest>());
}

RequestPtr StartDeviceIoControl(FileHandle handle, ULONG code, const void *input, ULONG inputLength, void *output,
                                ULONG outputLength)
{
    auto file = Find(handle);
    if (file == nullptr) {
        return Failed(STATUS_INVALID_HANDLE);
    }
    // Bits 14 and 15 of the code state the access needed: 0x0022C004 gives 3, so the handle must
    // allow both reading and writing, while 0 asks for neither.
    ULONG access = (code >> 14) & 3;
    if (((access & FILE_READ_ACCESS) && !CanRead(file->access)) ||
        ((access & FILE_WRITE_ACCESS) && !CanWrite(file->access))) {
        return Failed(STATUS_ACCESS_DENIED);
    }
    if ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0)) {
        return Failed(STATUS_INVALID_USER_BUFFER);
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->device);
    PIRP irp = NewIrp(*file, top, IRP_MJ_DEVICE_CONTROL);
    auto request = std::make_shared<UserRequest>();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.DeviceIoControl.IoControlCode = code;
    sp->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    irp->UserBuffer = output;
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
        // One buffer carries both directions, so it takes the larger length: 4 bytes in and 16 out
        // need 16. The output later overwrites the input.
        ULONG bytes = std::max(inputLength, outputLength);
        if (bytes != 0) {
            irp->AssociatedIrp.SystemBuffer = yk::io::AllocateSystemBuffer(bytes);
            if (inputLength != 0) {
                std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
            }
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (outputLength != 0) {
                irp->Flags |= IRP_INPUT_OPERATION;
                request->copyBackTo = output;
                request->copyBackLimit = outputLength;
            }
        }
        break;
    }
    // Input is buffered here, but output goes through an MDL onto the application's memory, so no
    // copy back is set up.
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (inputLength != 0) {
            irp->AssociatedIrp.SystemBuffer = yk::io::AllocateSystemBuffer(inputLength);
            std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (outputLength != 0) {
            irp->MdlAddress = yk::io::AllocateLockedMdl(output, outputLength);
        }
        break;
    case METHOD_NEITHER:
        // The driver gets both application pointers unchanged, with no copy and no locked pages.
        sp->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void *>(input);
        break;
    }
    return Send(file, top, irp, request);
}

// Carries no data, and succeeds or fails by the driver's answer whatever access the handle was
// opened with.
RequestPtr StartFlush(FileHandle handle)
{
    auto file = Find(handle);
    if (file == nullptr) {
        return Failed(STATUS_INVALID_HANDLE);
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->device);
    PIRP irp = NewIrp(*file, top, IRP_MJ_FLUSH_BUFFERS);
    return Send(file, top, irp, std::make_shared<UserRequest>());
}

// The temporary RequestPtr lives until Wait has returned, so the request outlasts the wait.
IoResult ReadFile(FileHandle handle, void *buffer, ULONG length) { return StartRead(handle, buffer, length)->Wait(); }

IoResult WriteFile(FileHandle handle, const void *buffer, ULONG length)
{
    return StartWrite(handle, buffer, length)->Wait();
}

IoResult DeviceIoControl(FileHandle handle, ULONG code, const void *input, ULONG inputLength, void *output,
                         ULONG outputLength)
{
    return StartDeviceIoControl(handle, code, input, inputLength, output, outputLength)->Wait();
}

IoResult FlushFile(FileHandle handle) { return StartFlush(handle)->Wait(); }

// Works in two passes: pin the requests under the lock, then cancel them without it. It does not
// wait for them to complete, so buffers stay in use until each request is done.
NTSTATUS CancelIo(FileHandle handle)
{
    std::shared_ptr<OpenFileRecord> file = Find(handle);
    if (file == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    std::vector<std::shared_ptr<UserRequest>> pinned;
    {
        std::lock_guard<std::mutex> guard(file->lock);
        for (UserRequest *request = file->outstanding; request != nullptr; request = request->next) {
            if (!request->finished) {
                // Keeps Finish from freeing the IRP between here and the cancel below.
                request->pins++;
                pinned.push_back(request->shared_from_this());
            }
        }
    }
    for (const auto &request : pinned) {
        // Called without the lock, as a cancel routine may complete the IRP at once and Finish
        // then takes the same lock.
        yk::io::CancelRequest(request->irp);
        bool freeNow;
        {
            std::lock_guard<std::mutex> guard(file->lock);
            request->pins--;
            // If the request completed while pinned, Finish left the IRP to be freed here. With
            // two CancelIo calls at work, the one that brings the pins to 0 frees it.
            freeNow = request->finished && request->pins == 0 && !request->irpFreed;
            if (freeNow) {
                request->irpFreed = true;
            }
        }
        if (freeNow) {
            IoFreeIrp(request->irp);
        }
    }
    // Also returned when nothing was in flight.
    return STATUS_SUCCESS;
}

// Adds no reference, so the pointer is good only while the handle stays open.
PFILE_OBJECT FileObjectOf(FileHandle handle)
{
    auto file = Find(handle);
    return file == nullptr ? nullptr : file->file;
}

size_t OpenHandlesOnStack(PDEVICE_OBJECT pdo)
{
    // A file counts from before its create is sent until its close has
    // been sent, as the device references of its file object do.
    return yk::io::OpensOnStack(pdo);
}

// Replaces the previous hook; an empty function turns the calls off. An EndOpen that has already
// copied the old hook may still call it.
void SetHandleClosedHook(std::function<void(PDEVICE_OBJECT)> hook)
{
    std::lock_guard<std::shared_mutex> guard(S().lock);
    S().closedHook = std::move(hook);
}

}  // namespace yk::host
