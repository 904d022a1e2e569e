// The host managers' test driver (see testdriver.h).
#include "testdriver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hosttest {
namespace {

// Implements a function driver that behaves like a serial port looped back on itself: written
// bytes enter a ring and reads take them out in order, waiting in a queue when the ring is empty.
// HostTestDriverEntry fills the dispatch table, AddDevice builds a device and its extension on
// each stack, START publishes its link and interface, and removal tears these down. A spin lock
// guards the ring and the read queue, while a remove lock holds back deletion until transfers have
// ended. Handlers also write counters and read test switches in the shared Recorded() object.
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// Positions wrap modulo this size, and a write is cut to the space left.
constexpr ULONG kRingSize = 4096;

// This is the device extension: IoCreateDevice allocates it zero-filled, so the flags and counters
// need no set-up, and IoDeleteDevice frees it. Nothing may use it after that call.
struct Ext {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;
    // Plug and Play and read/write requests hold a reference here. A queued read keeps its
    // reference until it is completed, so removal can wait for it.
    IO_REMOVE_LOCK removeLock;
    KSPIN_LOCK lock;
    UCHAR ring[kRingSize];
    // This is the index of the oldest byte, and new data goes to (head + count) % kRingSize. With
    // head 4090 and count 10 the next byte lands at index 4. The separate count tells a full ring
    // from an empty one.
    ULONG head;
    ULONG count;
    LIST_ENTRY pendingReads;
    ULONG readsPending;
    ULONG bytesWritten;
    ULONG opens;
    // Set by surprise removal or removal and not cleared again; creates and transfers are refused
    // from then on.
    bool gone;
    // This flag and the next record what START really switched on, so Unlink undoes just that.
    bool linked;
    bool interfaceOn;
    // deviceName and linkName point into these arrays, which therefore have to live in the
    // extension. interfaceName is different: its buffer is allocated at registration and freed on
    // removal.
    WCHAR deviceNameBuffer[40];
    WCHAR linkNameBuffer[40];
    UNICODE_STRING deviceName;
    UNICODE_STRING linkName;
    UNICODE_STRING interfaceName;
};

Ext *ExtOf(PDEVICE_OBJECT device) { return static_cast<Ext *>(device->DeviceExtension); }

// Stops at a zero or after the given number of characters, so registry data may include its
// terminator. Only the low byte of each character is kept, which suits plain ASCII names.
std::string Narrow(const WCHAR *text, size_t chars)
{
    std::string out;
    for (size_t i = 0; i < chars && text[i] != 0; ++i) {
        out.push_back(static_cast<char>(text[i]));
    }
    return out;
}

// Text that does not fit is cut to capacity - 1 characters to leave room for the zero. Lengths are
// in bytes without that zero: "\DosDevices\COM5" has 16 characters, giving Length 32 and, with a
// capacity of 40, MaximumLength 80.
void SetText(UNICODE_STRING *us, WCHAR *buffer, size_t capacity, const std::string &text)
{
    size_t n = std::min(text.size(), capacity - 1);
    for (size_t i = 0; i < n; ++i) {
        buffer[i] = static_cast<WCHAR>(text[i]);
    }
    buffer[n] = 0;
    us->Buffer = buffer;
    us->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    us->MaximumLength = static_cast<USHORT>(capacity * sizeof(WCHAR));
}

// The request may be freed once it is completed, so the status is returned from the parameter and
// not read back from the IRP.
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Which field holds the data follows from the transfer flag AddDevice set on the device. A direct
// transfer of zero length can come without an MDL; the copy loops then run zero times and do not
// touch the null pointer.
PUCHAR DataOf(PDEVICE_OBJECT device, PIRP irp)
{
    if (device->Flags & DO_DIRECT_IO) {
        return irp->MdlAddress != nullptr
                   ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                   : nullptr;
    }
    return static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
}

// An entry linked to itself counts as off the queue. This works only if code that unlinks a read
// which CancelRead may still handle initialises the entry again.
bool Queued(PIRP irp) { return irp->Tail.Overlay.ListEntry.Flink != &irp->Tail.Overlay.ListEntry; }

VOID CancelRead(PDEVICE_OBJECT device, PIRP irp)
{
    // The system calls this routine with the global cancel lock held. It is released before the
    // device lock is taken, so the two are not nested here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Ext *ext = ExtOf(device);
    KIRQL old;
    KeAcquireSpinLock(&ext->lock, &old);
    // ServeReads may have unlinked the read before this routine got the lock; unlinking it a
    // second time would corrupt the list.
    if (Queued(irp)) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
        ext->readsPending--;
    }
    KeReleaseSpinLock(&ext->lock, old);
    Finish(irp, STATUS_CANCELLED);
    IoReleaseRemoveLock(&ext->removeLock, irp);
}

// Takes the pending reads that `take` accepts off the queue (unless their
// cancellation has begun) and completes them with `status`.
template <typename Take>
void FailReads(Ext *ext, NTSTATUS status, Take take)
{
    // Reads are gathered here and completed after the lock is dropped, because completion can run
    // code that calls back into the driver.
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL old;
    KeAcquireSpinLock(&ext->lock, &old);
    for (PLIST_ENTRY e = ext->pendingReads.Flink; e != &ext->pendingReads;) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        // The walk moves on before the entry is unlinked, since joining the other list rewrites
        // its links.
        e = e->Flink;
        // The order of the two tests matters: a read that `take` rejects must keep its cancel
        // routine. A null result means CancelRead already owns the read, so it stays queued for
        // that routine to find.
        if (!take(irp) || IoSetCancelRoutine(irp, nullptr) == nullptr) {
            continue;
        }
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        ext->readsPending--;
        InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&ext->lock, old);
    while (!IsListEmpty(&done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
        Finish(irp, status);
        // After completion the IRP pointer serves only as the tag of the lock reference and is not
        // followed.
        IoReleaseRemoveLock(&ext->removeLock, irp);
    }
}

// Stops completion at this driver, so the dispatch routine owns the IRP again and must complete
// it. The event is needed only when the lower driver returned pending, as ForwardAndWait does not
// wait otherwise.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(Ext *ext, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The stack location is copied, not skipped, because the completion routine needs a location
    // of its own below this driver's.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(ext->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    // After a wait the local status is just STATUS_PENDING; the real outcome is in the IRP.
    return irp->IoStatus.Status;
}

// The caller must hold a remove lock reference for this IRP, which is given up here, and must
// already have set any status of its own. The lower driver then completes the request.
NTSTATUS PassDown(Ext *ext, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(ext->lower, irp);
    IoReleaseRemoveLock(&ext->removeLock, irp);
    return status;
}

// Clearing each flag makes a second call do nothing, as happens when a removal follows a surprise
// removal.
void Unlink(Ext *ext)
{
    if (ext->linked) {
        IoDeleteSymbolicLink(&ext->linkName);
        ext->linked = false;
    }
    if (ext->interfaceOn) {
        IoSetDeviceInterfaceState(&ext->interfaceName, FALSE);
        ext->interfaceOn = false;
    }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Ext *ext = ExtOf(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
    if (!NT_SUCCESS(status)) {
        return Finish(irp, status);
    }
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
        Recorded().starts++;
        // The devices below must start first, so the link and interface appear only after the
        // lower stack reports success.
        status = ForwardAndWait(ext, irp);
        if (NT_SUCCESS(status)) {
            // Stopping does not remove the link, so a restart finds it present and must not create
            // it again. An empty name means the device had no PortName.
            if (!ext->linked && ext->linkName.Length != 0) {
                ext->linked = NT_SUCCESS(IoCreateSymbolicLink(&ext->linkName, &ext->deviceName));
            }
            if (!ext->interfaceOn && ext->interfaceName.Buffer != nullptr) {
                ext->interfaceOn = NT_SUCCESS(IoSetDeviceInterfaceState(&ext->interfaceName, TRUE));
            }
        }
        Finish(irp, status);
        IoReleaseRemoveLock(&ext->removeLock, irp);
        return status;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        Recorded().queryRemoves++;
        // An open handle refuses the query here, and the lower drivers do not see it.
        if (ext->opens != 0) {
            Finish(irp, STATUS_UNSUCCESSFUL);
            IoReleaseRemoveLock(&ext->removeLock, irp);
            return STATUS_UNSUCCESSFUL;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        Recorded().cancelRemoves++;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    case IRP_MN_STOP_DEVICE:
        Recorded().stops++;
        [[fallthrough]];
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        Recorded().surpriseRemovals++;
        // Set ahead of the sweep, so transfers that arrive afterwards are turned away and do not
        // join the queue.
        ext->gone = true;
        FailReads(ext, STATUS_DELETE_PENDING, [](PIRP) { return true; });
        Unlink(ext);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    case IRP_MN_REMOVE_DEVICE: {
        Recorded().removes++;
        Recorded().closesAtRemove = Recorded().closes.load();
        ext->gone = true;
        FailReads(ext, STATUS_DELETE_PENDING, [](PIRP) { return true; });
        Unlink(ext);
        // Waits until the other references are gone, including those of reads CancelRead is still
        // finishing. The queue has to be emptied first: a read left in it would keep its reference
        // and this wait would not end.
        IoReleaseRemoveLockAndWait(&ext->removeLock, irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        // PassDown would release the remove lock a second time, so the request is forwarded by
        // hand. The lower device is needed for this call, hence the detach comes after it.
        status = IoCallDriver(ext->lower, irp);
        IoDetachDevice(ext->lower);
        if (ext->interfaceName.Buffer != nullptr) {
            RtlFreeUnicodeString(&ext->interfaceName);
        }
        // The extension goes with the device, so the return value is held in a local variable.
        IoDeleteDevice(device);
        return status;
    }
    default:
        return PassDown(ext, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    Ext *ext = ExtOf(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->Parameters.Power.Type == SystemPowerState &&
        (sp->MinorFunction == IRP_MN_QUERY_POWER || sp->MinorFunction == IRP_MN_SET_POWER)) {
        char text[16];
        // The system state enumeration has working as 1, so subtracting one gives the usual names:
        // 4 becomes S3 and a query for it is recorded as "Q S3".
        std::snprintf(text, sizeof text, "%c S%d", sp->MinorFunction == IRP_MN_QUERY_POWER ? 'Q' : 'S',
                      static_cast<int>(sp->Parameters.Power.State.SystemState) - 1);
        Recorded().powerSeen.push_back(text);
        if (Recorded().vetoHibernate && sp->MinorFunction == IRP_MN_QUERY_POWER &&
            sp->Parameters.Power.State.SystemState == PowerSystemHibernate) {
            // This has to be called while the IRP is still at this driver's stack location, so it
            // precedes both completion here and the skip below.
            PoStartNextPowerIrp(irp);
            return Finish(irp, STATUS_UNSUCCESSFUL);
        }
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    Ext *ext = ExtOf(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
        Recorded().creates++;
        // A refused create is counted in the record but not in opens, as no close follows a failed
        // open.
        if (ext->gone) {
            return Finish(irp, STATUS_DELETE_PENDING);
        }
        InterlockedIncrement(reinterpret_cast<LONG *>(&ext->opens));
        return Finish(irp, STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
        Recorded().cleanups++;
        // A test can hold the cleanup at this point. The handle's pending reads stay queued
        // meanwhile, because they are ended only after the release.
        if (Recorded().cleanupEntered != nullptr) {
            KeSetEvent(Recorded().cleanupEntered, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(Recorded().cleanupRelease, Executive, KernelMode, FALSE, nullptr);
        }
        // Only reads made through the same file object are ended. Queued reads were not passed
        // down, so their current stack location is still this driver's.
        FailReads(ext, STATUS_CANCELLED, [file = sp->FileObject](PIRP pending) {
            return IoGetCurrentIrpStackLocation(pending)->FileObject == file;
        });
        return Finish(irp, STATUS_SUCCESS);
    default:
        Recorded().closes++;
        InterlockedDecrement(reinterpret_cast<LONG *>(&ext->opens));
        return Finish(irp, STATUS_SUCCESS);
    }
}

// Serves pending reads from the ring; returns the reads to complete.
void ServeReads(Ext *ext, PDEVICE_OBJECT device, PLIST_ENTRY done)
{
    // The caller must hold the device lock. Reads are served in arrival order, each with whatever
    // is there: with 12 bytes stored, a read of 5 moves head by 5 and leaves 7, and a following
    // read of 32 completes with those 7.
    while (ext->count != 0 && !IsListEmpty(&ext->pendingReads)) {
        PIRP irp = CONTAINING_RECORD(ext->pendingReads.Flink, IRP, Tail.Overlay.ListEntry);
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        // Linking the entry to itself tells a waiting CancelRead that the read is already off the
        // queue.
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
            continue;  // its cancel routine runs and completes it
        }
        ext->readsPending--;
        ULONG want = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        ULONG n = std::min(want, ext->count);
        PUCHAR out = DataOf(device, irp);
        for (ULONG i = 0; i < n; ++i) {
            out[i] = ext->ring[(ext->head + i) % kRingSize];
        }
        ext->head = (ext->head + n) % kRingSize;
        ext->count -= n;
        // The byte count is parked in the IRP until CompleteServed hands it to Finish.
        irp->IoStatus.Information = n;
        InsertTailList(done, &irp->Tail.Overlay.ListEntry);
    }
}

// Runs after the device lock is released. These reads have no cancel routine left, so nothing else
// can complete them.
void CompleteServed(Ext *ext, PLIST_ENTRY done)
{
    while (!IsListEmpty(done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
        Finish(irp, STATUS_SUCCESS, irp->IoStatus.Information);
        IoReleaseRemoveLock(&ext->removeLock, irp);
    }
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp)
{
    Ext *ext = ExtOf(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
    if (!NT_SUCCESS(status)) {
        return Finish(irp, status);
    }
    if (ext->gone) {
        Finish(irp, STATUS_DELETE_PENDING);
        IoReleaseRemoveLock(&ext->removeLock, irp);
        return STATUS_DELETE_PENDING;
    }
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL old;
    if (sp->MajorFunction == IRP_MJ_WRITE) {
        ULONG length = sp->Parameters.Write.Length;
        PUCHAR in = DataOf(device, irp);
        KeAcquireSpinLock(&ext->lock, &old);
        // Bytes that do not fit are dropped and the shorter count is reported with success: with
        // 4000 bytes held, a write of 200 stores 96.
        ULONG n = std::min(length, kRingSize - ext->count);
        for (ULONG i = 0; i < n; ++i) {
            ext->ring[(ext->head + ext->count + i) % kRingSize] = in[i];
        }
        ext->count += n;
        ext->bytesWritten += n;
        // Waiting reads are served and completed before the write itself completes.
        ServeReads(ext, device, &done);
        KeReleaseSpinLock(&ext->lock, old);
        CompleteServed(ext, &done);
        Finish(irp, STATUS_SUCCESS, n);
        IoReleaseRemoveLock(&ext->removeLock, irp);
        return STATUS_SUCCESS;
    }
    // Read: wait in the queue for data.
    KeAcquireSpinLock(&ext->lock, &old);
    // Must come before queueing, since another thread may complete the read as soon as the lock is
    // free. From here on the routine has to return STATUS_PENDING, even if the read is already
    // done.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelRead);
    // Catches a cancel that came before the routine was set. If the routine can be taken back, the
    // read is completed here; otherwise CancelRead is waiting for the lock, and the read is queued
    // for it to find.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&ext->lock, old);
        Finish(irp, STATUS_CANCELLED);
        IoReleaseRemoveLock(&ext->removeLock, irp);
        return STATUS_PENDING;
    }
    // A read joins the tail even when data is available, so it cannot overtake earlier ones.
    InsertTailList(&ext->pendingReads, &irp->Tail.Overlay.ListEntry);
    ext->readsPending++;
    ServeReads(ext, device, &done);
    KeReleaseSpinLock(&ext->lock, old);
    CompleteServed(ext, &done);
    return STATUS_PENDING;
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    Ext *ext = ExtOf(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->Parameters.DeviceIoControl.IoControlCode != kIoctlGetStats) {
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    // The length must be checked before the copy below, which writes a whole Stats.
    if (sp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(Stats)) {
        return Finish(irp, STATUS_BUFFER_TOO_SMALL);
    }
    Stats stats{};
    KIRQL old;
    // Holding the lock keeps a transfer from changing the byte and read counters between the
    // copies.
    KeAcquireSpinLock(&ext->lock, &old);
    stats.bytesWritten = ext->bytesWritten;
    stats.readsPending = ext->readsPending;
    stats.opens = ext->opens;
    KeReleaseSpinLock(&ext->lock, old);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &stats, sizeof stats);
    return Finish(irp, STATUS_SUCCESS, sizeof stats);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // This driver has no answer for system control requests, so they go down the stack
    // uncompleted.
    if (sp->MajorFunction == IRP_MJ_SYSTEM_CONTROL) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ExtOf(device)->lower, irp);
    }
    return Finish(irp, STATUS_SUCCESS);  // flush
}

std::string ReadPortName(PDEVICE_OBJECT pdo)
{
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) {
        return {};
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"PortName");
    // Leaves room for a name of about 32 characters. A longer value makes the query fail, and the
    // result is then empty, as for a missing one.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 64] = {};
    ULONG length = 0;
    std::string out;
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length))) {
        auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        out = Narrow(reinterpret_cast<const WCHAR *>(info->Data), info->DataLength / sizeof(WCHAR));
    }
    ZwClose(key);
    return out;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    Recorded().addDevices++;
    // Fails before anything is created, so there is nothing to undo.
    if (Recorded().failAddDevice) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    WCHAR className[32] = {};
    ULONG length = 0;
    if (NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyClassName, sizeof className, className, &length))) {
        Recorded().className = Narrow(className, length / sizeof(WCHAR));
    }
    std::string portName = ReadPortName(pdo);
    Recorded().portName = portName;

    // Reset does not touch this counter, so device names stay distinct across tests in one
    // process.
    static std::atomic<int> counter{0};
    WCHAR nameBuffer[40];
    UNICODE_STRING name;
    SetText(&name, nameBuffer, 40, "\\Device\\HostTest" + std::to_string(counter++));
    PDEVICE_OBJECT fdo = nullptr;
    // TRUE makes the device exclusive, which lets the I/O manager refuse a second open without
    // calling the driver.
    NTSTATUS status = IoCreateDevice(driver, sizeof(Ext), &name, FILE_DEVICE_SERIAL_PORT, 0, TRUE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Ext *ext = ExtOf(fdo);
    ext->self = fdo;
    ext->pdo = pdo;
    KeInitializeSpinLock(&ext->lock);
    InitializeListHead(&ext->pendingReads);
    IoInitializeRemoveLock(&ext->removeLock, 0x48547374 /* 'HTst' */, 0, 0);
    // The first name lives in a local buffer, so it is built again in the extension for START to
    // use. The counter has moved on by one, hence the subtraction: device 0 leaves it at 1.
    SetText(&ext->deviceName, ext->deviceNameBuffer, 40, "\\Device\\HostTest" + std::to_string(counter - 1));
    if (!portName.empty()) {
        SetText(&ext->linkName, ext->linkNameBuffer, 40, "\\DosDevices\\" + portName);
    }
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (ext->lower == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    // This only registers the interface; START enables it.
    IoRegisterDeviceInterface(pdo, &kComPortInterface, nullptr, &ext->interfaceName);
    fdo->Flags |= (Recorded().directIo ? DO_DIRECT_IO : DO_BUFFERED_IO) | DO_POWER_PAGABLE;
    // Cleared last, because the device cannot be opened while the flag is set and must be fully
    // built by then.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) { Recorded().unloads++; }

}  // namespace

Record &Recorded()
{
    // The object is never deleted, so it remains usable until the process ends.
    static Record &record = *new Record;
    return record;
}

void Reset()
{
    Record &r = Recorded();
    r.entries = r.unloads = r.addDevices = r.starts = r.surpriseRemovals = r.removes = 0;
    r.queryRemoves = r.cancelRemoves = r.stops = r.creates = r.cleanups = r.closes = 0;
    r.powerSeen.clear();
    r.registryPath.clear();
    r.className.clear();
    r.portName.clear();
    r.failEntry = r.failAddDevice = r.directIo = r.vetoHibernate = false;
    r.cleanupEntered = r.cleanupRelease = nullptr;
    // -1 means no removal has been seen, which differs from 0, a removal before any close.
    r.closesAtRemove = -1;
}

extern "C" NTSTATUS HostTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    Recorded().entries++;
    Recorded().registryPath = Narrow(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    // The entry is counted before this switch is tested, and a failure leaves the dispatch table
    // and unload routine unset.
    if (Recorded().failEntry) {
        return STATUS_UNSUCCESSFUL;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchOther;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchOther;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

}  // namespace hosttest
