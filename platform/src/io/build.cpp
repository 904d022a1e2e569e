// Threaded requests built for a driver: IoBuildDeviceIoControlRequest and
// IoBuildSynchronousFsdRequest, and their final completion.
#include <algorithm>
#include <cstring>

#include "internal/apc.h"
#include "internal/pool.h"
#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {
namespace {

// Both allocation and release of system buffers use this tag, because pool::Free reports a block
// freed with a tag other than the one it was allocated with.
constexpr ULONG kBufferTag = PoolTag("IoBf");
// A system buffer is ordinary pool: past what the I/O manager copies in it
// holds whatever was there before. It is filled with this, so that a driver
// that reports bytes it never wrote hands back garbage, not zeros.
constexpr int kStalePool = 0xCD;

// System buffer for a buffered request; `copyIn` bytes of `source` go in.
PVOID AllocateSystemBuffer(ULONG bytes, const void *source, ULONG copyIn, const void *site)
{
    // Injectable: the verifier may make this fail on purpose, so the builders must cope with NULL
    // at any non-zero length.
    PVOID buffer = pool::Allocate(NonPagedPool, bytes, kBufferTag, site, true);
    if (buffer != nullptr) {
        // The fill comes before the copy, which would otherwise be overwritten. `copyIn` must not
        // exceed `bytes`; the builders pass at most the buffer's own length.
        std::memset(buffer, kStalePool, bytes);
        if (copyIn != 0 && source != nullptr) {
            std::memcpy(buffer, source, copyIn);
        }
    }
    return buffer;
}

// MDL describing and locking `buffer` for the request.
bool AttachLockedMdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation)
{
    // Passing the IRP with SecondaryBuffer FALSE makes IoAllocateMdl store the MDL in
    // irp->MdlAddress, which is where ReleaseBuffers later finds it to unlock and free.
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr) {
        return false;
    }
    MmProbeAndLockPages(mdl, KernelMode, operation);
    return true;
}

// Serves both a finished request and one whose building failed halfway, so each resource is tested
// before it is released. The pointers are cleared in the IRP, which itself stays allocated for the
// caller to free.
void ReleaseBuffers(PIRP irp)
{
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr) {
        pool::Free(irp->AssociatedIrp.SystemBuffer, kBufferTag, nullptr);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    PMDL mdl = irp->MdlAddress;
    irp->MdlAddress = nullptr;
    while (mdl != nullptr) {
        // Read before IoFreeMdl, since the link lies in the MDL being freed.
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
            MmUnlockPages(mdl);
        }
        IoFreeMdl(mdl);
        mdl = next;
    }
}

// The last step of a threaded request, in the issuing thread (the APC):
// buffered output goes back to the caller's buffer (the driver's Information
// says how much, bounded by the output length), the status block is filled,
// the event set, the IRP freed.
void FinishThreaded(PIRP irp, ULONG outputLength)
{
    // IRP_INPUT_OPERATION marks a system buffer that carries output; without it a write's data or
    // a direct request's input would be copied back over the caller's memory. NT_ERROR lets
    // warnings through, so STATUS_BUFFER_OVERFLOW still delivers its partial data.
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) &&
        !NT_ERROR(irp->IoStatus.Status) && irp->UserBuffer != nullptr &&
        irp->AssociatedIrp.SystemBuffer != nullptr) {
        ULONG_PTR bytes = irp->IoStatus.Information;
        // With a 16-byte output buffer and Information 20, the excess is reported and 16 bytes are
        // copied. The status block filled below still receives 20, as the driver set it.
        if (bytes > outputLength) {
            Report(Rule::IrpInformationTooLarge, nullptr,
                   "request completed with Information %llu, more than its %u-byte output buffer",
                   static_cast<unsigned long long>(bytes), outputLength);
            bytes = outputLength;
        }
        std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
    }
    // Must follow the copy above, which reads from the system buffer freed here.
    ReleaseBuffers(irp);
    if (irp->UserIosb != nullptr) {
        irp->UserIosb->Status = irp->IoStatus.Status;
        irp->UserIosb->Information = irp->IoStatus.Information;
    }
    // Taken out of the IRP before it is freed. Setting the event comes last: the waiter may wake
    // at once and give up the event and status block, which often live on its stack.
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

// Binds the request to the calling thread, so it must run in the thread that is to receive the
// final APC. `event` may be NULL here; FinishThreaded then signals nothing.
PIRP NewThreadedIrp(PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb, const void *site)
{
    PIRP irp = AllocateIrpInternal(device->StackSize, false, true, site);
    if (irp == nullptr) {
        return nullptr;
    }
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->RequestorMode = KernelMode;
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    return irp;
}

// A built request is ready: at final completion the I/O manager queues its
// last step to the issuing thread.
void Threaded(PIRP irp, ULONG outputLength)
{
    PKTHREAD thread = irp->Tail.Overlay.Thread;
    {
        IrpAccess access(irp);
        access.Get().threaded = true;
    }
    // Announced before the request can be sent, so that a wait at APC_LEVEL for this event can be
    // reported. Failed builds leave before this point and have no expectation to withdraw.
    yk::ke::ExpectApc(thread, irp, irp->UserEvent);
    // Completion may happen in another thread, so the finalizer just queues the work. The thread
    // and output limit are captured by value, and FinishThreaded needs no stack location to learn
    // the limit.
    SetIrpFinalizer(irp, [thread, outputLength](PIRP done) {
        yk::ke::QueueApc(thread, done, [done, outputLength] { FinishThreaded(done, outputLength); });
    });
}

// For a build that failed before Threaded: no status is written and no event is set, as the caller
// learns of the failure from the NULL result. Buffers go first because they are found through the
// IRP.
void FreeUnsent(PIRP irp)
{
    ReleaseBuffers(irp);
    IoFreeIrp(irp);
}

}  // namespace

// Unlike the overload above, this one is exempt from failure injection and copies nothing in; the
// caller still has to handle NULL when the heap is exhausted. The block is charged to the routine
// that called here.
PVOID AllocateSystemBuffer(SIZE_T bytes)
{
    PVOID buffer = pool::Allocate(NonPagedPool, bytes, kBufferTag, YK_CALLER(), false);
    if (buffer != nullptr) {
        std::memset(buffer, kStalePool, bytes);
    }
    return buffer;
}

void FreeSystemBuffer(PVOID buffer) { pool::Free(buffer, kBufferTag, YK_CALLER()); }

}  // namespace yk::io

using namespace yk::io;

// Builds the request without sending it. The low two bits of the control code select how the
// buffers travel, and that choice decides what FinishThreaded must copy and ReleaseBuffers must
// free.
extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                              ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                              BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock)
{
    // Taken here because YK_CALLER() is the return address of the function it stands in; inside a
    // helper it would name this routine instead of the driver's.
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest", site);
    if (DeviceObject == nullptr || IoStatusBlock == nullptr) {
        Report(Rule::NullParameter, site, "IoBuildDeviceIoControlRequest: %s is NULL",
               DeviceObject == nullptr ? "DeviceObject" : "IoStatusBlock");
        return nullptr;
    }
    if ((InputBufferLength != 0 && InputBuffer == nullptr) || (OutputBufferLength != 0 && OutputBuffer == nullptr)) {
        Report(Rule::InvalidParameter, site, "IoBuildDeviceIoControlRequest: a buffer length without a buffer");
        return nullptr;
    }
    PIRP irp = NewThreadedIrp(DeviceObject, Event, IoStatusBlock, site);
    if (irp == nullptr) {
        return nullptr;
    }
    // The next location, not the current one: IoCallDriver advances to it, so the target driver
    // finds these parameters as its own.
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;

    bool ok = true;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        // One buffer serves both directions, so it takes the larger length. With 8 bytes in and 32
        // out it has 32 bytes: the input, then 24 bytes of stale fill, until the driver writes its
        // output over them from the start.
        ULONG bytes = std::max(InputBufferLength, OutputBufferLength);
        if (bytes != 0) {
            irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(bytes, InputBuffer, InputBufferLength, site);
            ok = irp->AssociatedIrp.SystemBuffer != nullptr;
            // Set even when the allocation failed; ReleaseBuffers also checks the pointer, so the
            // failure path frees nothing that is not there.
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (OutputBufferLength != 0) {
                irp->Flags |= IRP_INPUT_OPERATION;
            }
        }
        irp->UserBuffer = OutputBuffer;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // Only the input goes through a system buffer here. IRP_INPUT_OPERATION stays clear, so it
        // is not copied back; output goes straight to the caller's pages through the MDL.
        if (InputBufferLength != 0) {
            irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(InputBufferLength, InputBuffer, InputBufferLength,
                                                                   site);
            ok = irp->AssociatedIrp.SystemBuffer != nullptr;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (ok && OutputBufferLength != 0) {
            // The access is named from the device's side: for METHOD_IN_DIRECT the driver reads
            // the "output" buffer, for METHOD_OUT_DIRECT it writes to it.
            LOCK_OPERATION op =
                METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess;
            ok = AttachLockedMdl(irp, OutputBuffer, OutputBufferLength, op);
        }
        break;
    case METHOD_NEITHER:
        // The driver gets the caller's raw pointers; nothing is copied, locked or released for
        // them.
        sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    if (!ok) {
        FreeUnsent(irp);
        return nullptr;
    }
    Threaded(irp, OutputBufferLength);
    return irp;
}

// Event is required here, unlike in IoBuildDeviceIoControlRequest. For major functions other than
// read and write, Buffer, Length and StartingOffset are ignored.
extern "C" PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                             ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                             PIO_STATUS_BLOCK IoStatusBlock)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest", site);
    if (DeviceObject == nullptr || IoStatusBlock == nullptr || Event == nullptr) {
        Report(Rule::NullParameter, site, "IoBuildSynchronousFsdRequest: DeviceObject, Event and IoStatusBlock "
                                          "are required");
        return nullptr;
    }
    bool transfer = MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE;
    if (!transfer && MajorFunction != IRP_MJ_FLUSH_BUFFERS && MajorFunction != IRP_MJ_SHUTDOWN &&
        MajorFunction != IRP_MJ_PNP && MajorFunction != IRP_MJ_POWER) {
        Report(Rule::InvalidParameter, site, "IoBuildSynchronousFsdRequest: major function 0x%02x is not supported",
               MajorFunction);
        return nullptr;
    }
    if (transfer && Length != 0 && Buffer == nullptr) {
        Report(Rule::InvalidParameter, site, "IoBuildSynchronousFsdRequest: a length without a buffer");
        return nullptr;
    }
    PIRP irp = NewThreadedIrp(DeviceObject, Event, IoStatusBlock, site);
    if (irp == nullptr) {
        return nullptr;
    }
    irp->Flags |= IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = static_cast<UCHAR>(MajorFunction);
    bool ok = true;
    ULONG outputLength = 0;
    if (transfer) {
        bool read = MajorFunction == IRP_MJ_READ;
        sp->Parameters.Read.Length = Length;  // Read and Write share the layout
        if (StartingOffset != nullptr) {
            sp->Parameters.Read.ByteOffset = *StartingOffset;
        }
        // The device's flags choose the method, and buffered wins if both are set. A zero-length
        // transfer gets neither a system buffer nor an MDL.
        if (DeviceObject->Flags & DO_BUFFERED_IO) {
            if (Length != 0) {
                // A read copies nothing in, so the driver sees just the stale fill; a write takes
                // all `Length` bytes now, and later changes to the caller's buffer do not reach
                // the driver.
                irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(Length, Buffer, read ? 0 : Length, site);
                ok = irp->AssociatedIrp.SystemBuffer != nullptr;
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (read ? IRP_INPUT_OPERATION : 0);
            }
            irp->UserBuffer = Buffer;
            // Limits what a read may copy back. A write has no IRP_INPUT_OPERATION, so its
            // Information is not compared with this zero.
            outputLength = read ? Length : 0;
        } else if (DeviceObject->Flags & DO_DIRECT_IO) {
            if (Length != 0) {
                // A read from the device stores into memory, hence IoWriteAccess; a write takes
                // data from it.
                ok = AttachLockedMdl(irp, Buffer, Length, read ? IoWriteAccess : IoReadAccess);
            }
        } else {
            irp->UserBuffer = Buffer;
        }
    }
    // Reached with a failed system buffer or MDL allocation; the IRP has no finalizer yet, so it
    // can be freed directly.
    if (!ok) {
        FreeUnsent(irp);
        return nullptr;
    }
    Threaded(irp, outputLength);
    return irp;
}
