// The probe: built as kernel code with the driver's headers.
#include "probe.h"

#include "core/atomic.h"
#include "core/driver.h"
#include "core/manager.h"
#include "device/extension.h"
#include "device/vendor_config.h"
#include "dispatch/dispatch.h"

namespace {

// Copies the driver's internal state into plain structures a test can inspect, and calls a few
// driver routines directly. A port is found either by name or from a device object, and both ways
// end in one function that fills the port view, reading most fields without a lock and the lists
// under the lock that guards them. The slot functions share the driver's slot table: an index
// comes from an allocation, can then be signalled, checked or released, and must be valid because
// only the slot view checks it. One slot can also be planted with a thread that waits for the
// manager to stop it.
void CopyText(char *out, size_t size, const char *text)
{
    size_t i = 0;
    if (text != NULL) {
        // The bound leaves room for the terminator, so size must be at least 1. With size 16, at
        // most 15 characters are copied and the zero goes to index 15; longer text is cut, and a
        // null text gives an empty string.
        for (; i + 1 < size && text[i] != '\0'; i++) {
            out[i] = text[i];
        }
    }
    out[i] = '\0';
}

// UTF-16 names of the driver are ASCII.
void CopyUnicode(char *out, size_t size, const UNICODE_STRING *s)
{
    size_t i = 0;
    if (s->Buffer != NULL) {
        // Length counts bytes and the buffer need not be terminated, so the character count comes
        // from the division: a Length of 8 gives 4 characters.
        for (; i + 1 < size && i < s->Length / sizeof(WCHAR); i++) {
            WCHAR c = s->Buffer[i];
            out[i] = (c < 0x80) ? (char)c : '?';
        }
    }
    out[i] = '\0';
}

// The list is circular, so the walk ends on coming back to the head, which isn't counted; an empty
// list gives 0. The head must be initialized, and the caller holds the lock that guards the list.
uint32_t ListLength(PLIST_ENTRY head)
{
    uint32_t n = 0;
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        n++;
    }
    return n;
}

// A null pointer gives false, so a record that was never allocated can't pass for a zeroed one.
bool AllZero(const void *p, size_t n)
{
    const UCHAR *b = (const UCHAR *)p;
    if (p == NULL) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

// The view is not one snapshot: the first part is read without a lock, then PortLock and WriteLock
// are taken one after the other, never nested. Values from different parts may therefore disagree
// while the port is working.
void FillPortView(PDEVICE_OBJECT portDO, YkPortView *v)
{
    PDEVICE_EXTENSION e = PortExtension(portDO);
    KIRQL irql;

    // The counters below are only incremented, and ShallowestRequest uses 0 for "none seen yet",
    // so both depend on this clearing.
    RtlZeroMemory(v, sizeof(*v));
    v->PortDO = portDO;
    v->Pdo = e->PhysicalDeviceObject;
    v->LowerDeviceObject = e->LowerDeviceObject;
    CopyText(v->PortNameAnsi, sizeof(v->PortNameAnsi), e->PortNameAnsi);
    CopyUnicode(v->DeviceMapEntry, sizeof(v->DeviceMapEntry), &e->ucDeviceMapEntry);
    CopyUnicode(v->UnprotectedLink, sizeof(v->UnprotectedLink), &e->ucUnprotectedLink);
    CopyUnicode(v->PortName, sizeof(v->PortName), &e->ucPortName);
    CopyUnicode(v->InterfaceName, sizeof(v->InterfaceName), &e->ucInterfaceName);
    v->Reattached = e->Reattached;
    v->NumberOfL2Buffers = e->NumberOfL2Buffers;
    for (ULONG i = 0; e->L2Buffers != NULL && i < e->NumberOfL2Buffers; i++) {
        PL2_BUFFER b = &e->L2Buffers[i];
        // A buffer is ready when it has data and a request, points back to its own index and port,
        // and its status is still STATUS_PENDING. One whose status has changed is not counted.
        if (b->Data != NULL && b->Irp != NULL && b->Index == i && b->Port == e &&
            ReadLongNoFence(&b->Status) == STATUS_PENDING) {
            v->L2BuffersReady++;
        }
        // Any request counts here, even one whose buffer failed the check above. The first sets
        // the minimum and smaller ones replace it: stack counts 6, 4, 5 leave 4. The write slots
        // below continue with the same minimum.
        if (b->Irp != NULL && (v->ShallowestRequest == 0 || b->Irp->StackCount < v->ShallowestRequest)) {
            v->ShallowestRequest = b->Irp->StackCount;
        }
    }
    v->WriteSlotCount = e->WriteSlotCount;
    // Goes over the whole array rather than stopping at WriteSlotCount, so a slot set up beyond
    // that count shows up as a difference between the two numbers.
    for (ULONG i = 0; i < ZR_MAX_WRITE_SLOTS; i++) {
        PWRITE_SLOT s = e->WriteSlots[i];
        // Besides its back references, a slot needs its event in the wait array at its own index
        // shifted by ZR_WRITE_WAIT_FIXED; otherwise a wait on that entry would not be a wait for
        // this slot.
        if (s != NULL && s->Irp != NULL && s->Index == i && s->Port == e &&
            e->WriteWaitObjects[ZR_WRITE_WAIT_FIXED + i] == &s->Event) {
            v->WriteSlotsReady++;
        }
        if (s != NULL && s->Irp != NULL && (v->ShallowestRequest == 0 || s->Irp->StackCount < v->ShallowestRequest)) {
            v->ShallowestRequest = s->Irp->StackCount;
        }
    }
    v->PortStackSize = portDO->StackSize;
    v->ReadBufferSize = e->ReadBufferSize;
    v->ReadBuf80Pct = e->ReadBuf80Pct;
    v->ReadBuf90Pct = e->ReadBuf90Pct;
    // The null check matters: with no buffer, all three pointers could be null and would compare
    // equal.
    v->RingAtStart = e->ReadBuffer != NULL && e->ReadIn == e->ReadBuffer && e->ReadOut == e->ReadBuffer;
    v->ReadBufferRewound = e->ReadBufferRewound;
    v->MaxPipeXferSize = e->MaxPipeXferSize;
    v->NumOfRetriesOnError = e->NumOfRetriesOnError;
    v->MinInPktSize = e->MinInPktSize;
    v->WriteUnitSize = e->WriteUnitSize;
    v->UseReadArray = e->UseReadArray;
    v->UseMultiWrites = e->UseMultiWrites;
    v->ContinueOnOverflow = e->ContinueOnOverflow;
    v->ContinueOnDataError = e->ContinueOnDataError;
    v->RetryOnTxError = e->RetryOnTxError;
    v->NoTimeoutOnCtlReq = e->NoTimeoutOnCtlReq;
    v->EnableLogging = e->EnableLogging;
    v->LogLatestPkts = e->LogLatestPkts;
    v->LoggingWriteThrough = e->LoggingWriteThrough;
    v->DebugMask = e->DebugMask;
    v->DebugLevel = e->DebugLevel;
    v->LoggingDirectoryPresent = e->LoggingDirectoryPresent;
    CopyUnicode(v->LoggingDirectory, sizeof(v->LoggingDirectory), &e->LoggingDirectory);
    v->PowerManagementEnabled = e->PowerManagementEnabled;
    v->WaitWakeEnabled = e->WaitWakeEnabled;
    v->WdmVersion = e->WdmVersion;
    v->WaitMask = e->WaitMask;
    v->FramingBufferSize = e->FramingBufferSize;
    // Starts true when a buffer exists and is cleared by the first differing byte, so a missing
    // buffer reports false.
    v->FramingAllFF = e->FramingBuffer != NULL;
    for (ULONG i = 0; e->FramingBuffer != NULL && i < e->FramingBufferSize; i++) {
        if (e->FramingBuffer[i] != 0xFF) {
            v->FramingAllFF = false;
        }
    }
    v->SerialRecordsZeroed = AllZero(e->PerfStats, sizeof(SERIALPERF_STATS)) &&
                             AllZero(e->CommProp, sizeof(SERIAL_COMMPROP)) &&
                             AllZero(e->CommStatus, sizeof(SERIAL_STATUS)) &&
                             AllZero(e->HandFlow, sizeof(SERIAL_HANDFLOW)) &&
                             AllZero(e->Timeouts, sizeof(SERIAL_TIMEOUTS)) &&
                             AllZero(e->SpecialChars, sizeof(SERIAL_CHARS));
    v->ManagerSlot = e->ManagerSlot;
    v->SystemPowerState = e->SystemPowerState;
    v->DevicePowerState = e->DevicePowerState;
    v->IdleDevicePowerState = e->IdleDevicePowerState;
    // DeviceState is indexed by SYSTEM_POWER_STATE, from PowerSystemUnspecified at 0 to
    // PowerSystemShutdown at 6, hence seven entries.
    for (int i = 0; i < 7; i++) {
        v->CapDeviceState[i] = e->SavedCapabilities.DeviceState[i];
    }
    v->D1Latency = e->SavedCapabilities.D1Latency;
    v->D2Latency = e->SavedCapabilities.D2Latency;
    // Each of these counters is read whole but without ordering, so no relation between two of
    // them can be relied on while requests are in flight.
    v->DispatchEntriesAllocated = ReadLongNoFence(&e->DispatchEntriesAllocated);
    v->DispatchEntriesQueued = ReadLongNoFence(&e->DispatchEntriesQueued);
    for (int i = 0; i < 3; i++) {
        v->Outstanding[i] = ReadLongNoFence(&e->OutstandingRequests[i]);
    }
    v->PurgeSequence = ReadLongNoFence(&e->PurgeSequence);
    v->NotifyThread = e->NotifyThreadObject != NULL || e->NotifyThreadHandle != NULL;

    // The function device object, the state flags and both request lists are read in one hold of
    // PortLock, so these values belong together.
    irql = KeAcquireSpinLockRaiseToDpc(&e->PortLock);
    v->Fdo = (PDEVICE_OBJECT)ReadPointerNoFence((PVOID const volatile *)&e->FunctionDeviceObject);
    v->FdoDeviceType = v->Fdo != NULL ? v->Fdo->DeviceType : 0;
    v->DeviceState = ReadUShortNoFence(&e->DeviceState);
    v->DeviceFailed = ReadUCharNoFence(&e->DeviceFailed);
    v->RemovalPending = ReadUCharNoFence(&e->RemovalPending);
    v->PortOpen = ReadUCharNoFence(&e->PortOpen);
    v->OpenedThroughStack = ReadUCharNoFence(&e->OpenedThroughStack);
    for (PFDO_NODE n = e->FdoList; n != NULL; n = n->Next) {
        v->FdoCount++;
    }
    v->QueueLength = ListLength(&e->DispatchQueue);
    v->CancelledLength = ListLength(&e->CancelledList);
    KeReleaseSpinLock(&e->PortLock, irql);

    irql = KeAcquireSpinLockRaiseToDpc(&e->WriteLock);
    v->FreeSlots = ListLength(&e->FreeSlotList);
    KeReleaseSpinLock(&e->WriteLock, irql);
}

}  // namespace

extern "C" {

// The name must match exactly, including case. When false is returned, the view is left untouched.
bool YkProbePort(const char *portName, YkPortView *view)
{
    PDEVICE_OBJECT found = NULL;
    KIRQL irql;

    // Until the flag is set the spin lock can't be used, so the answer is simply that there is no
    // such port.
    if (!gPortListLockReady) {
        return false;
    }
    irql = KeAcquireSpinLockRaiseToDpc(&gPortListLock);
    for (PPORT_LIST_NODE n = gPortList; n != NULL; n = n->Next) {
        if (strcmp(PortExtension(n->PortDO)->PortNameAnsi, portName) == 0) {
            found = n->PortDO;
            break;
        }
    }
    KeReleaseSpinLock(&gPortListLock, irql);
    if (found == NULL) {
        return false;
    }
    FillPortView(found, view);
    return true;
}

// The lookup is told that the caller runs at PASSIVE_LEVEL, so call this only at that level. On
// false the view keeps its old content.
bool YkProbePortOf(PDEVICE_OBJECT device, YkPortView *view)
{
    PDEVICE_OBJECT portDO = FindPortDevice(device, PASSIVE_LEVEL);
    if (portDO == NULL) {
        return false;
    }
    FillPortView(portDO, view);
    return true;
}

void YkProbeDriver(YkDriverView *v)
{
    VENDOR_CONFIG *c = &gVendorConfig;
    YkVendorConfigView *o = &v->Config;

    RtlZeroMemory(v, sizeof(*v));
    CopyText(v->DriverName, sizeof(v->DriverName), gDriverName);
    CopyUnicode(v->ServicePath, sizeof(v->ServicePath), &gServicePath);
    // In bytes, not characters, and taken from the original string, so it shows the full length
    // even when the copied text was cut.
    v->ServicePathLength = gServicePath.Length;
    o->ContinueOnOverflow = c->ContinueOnOverflow;
    o->ContinueOnDataError = c->ContinueOnDataError;
    o->Use128ByteInPkt = c->Use128ByteInPkt;
    o->Use256ByteInPkt = c->Use256ByteInPkt;
    o->Use512ByteInPkt = c->Use512ByteInPkt;
    o->Use1024ByteInPkt = c->Use1024ByteInPkt;
    o->Use2048ByteInPkt = c->Use2048ByteInPkt;
    o->Use1kByteOutPkt = c->Use1kByteOutPkt;
    o->Use2kByteOutPkt = c->Use2kByteOutPkt;
    o->Use4kByteOutPkt = c->Use4kByteOutPkt;
    o->Use128KReadBuffer = c->Use128KReadBuffer;
    o->Use256KReadBuffer = c->Use256KReadBuffer;
    o->NoTimeoutOnCtlReq = c->NoTimeoutOnCtlReq;
    o->RetryOnTxError = c->RetryOnTxError;
    o->UseReadArray = c->UseReadArray;
    o->UseMultiWrites = c->UseMultiWrites;
    o->LoggingWriteThrough = c->LoggingWriteThrough;
    o->EnableLogging = c->EnableLogging;
    o->LogLatestPkts = c->LogLatestPkts;
    o->MinInPktSize = c->MinInPktSize;
    o->WriteUnitSize = c->WriteUnitSize;
    o->InternalReadBufSize = c->InternalReadBufSize;
    o->NumOfRetriesOnError = c->NumOfRetriesOnError;
    o->MaxPipeXferSize = c->MaxPipeXferSize;
    o->NumberOfL2Buffers = c->NumberOfL2Buffers;
    o->DebugMask = ReadULongNoFence(&c->DebugMask);
    o->DebugLevel = ReadUCharNoFence(&c->DebugLevel);
    o->Resident = ReadULongNoFence(&c->Resident);
    CopyText(o->PortNames, sizeof(o->PortNames), c->PortNames);
    v->AddDeviceState = gAddDeviceState;
    v->PortCount = gPortCount;
    v->DeviceNumber = ReadLongNoFence(&gDeviceNumber);
    v->DeviceTable = gDeviceTable != NULL;
    // The thread may be held as an object reference or as a handle; either one counts.
    v->ManagerThread = gManagerThread != NULL || gManagerThreadHandle != NULL;
}

bool YkProbeSlot(int32_t index, YkSlotView *view)
{
    KIRQL irql;

    if (gDeviceTable == NULL || index < 0 || index >= ZR_MANAGER_SLOTS) {
        return false;
    }
    /* The manager thread stops and forgets a marked slot's dispatch thread
     * outside the lock and clears the marks under it once done: while the
     * slot is marked, its thread counts as still there. */
    irql = KeAcquireSpinLockRaiseToDpc(&gManagerLock);
    view->InUse = gDeviceTable[index].InUse != 0;
    view->PendingCleanup = gDeviceTable[index].PendingCleanup != 0;
    view->Thread = view->PendingCleanup || gDeviceTable[index].DispatchThread != NULL ||
                   gDeviceTable[index].DispatchThreadHandle != NULL;
    KeReleaseSpinLock(&gManagerLock, irql);
    return true;
}

// Returns the full queue length even when it exceeds max: with 5 requests queued and max 3, the
// first three are stored and 5 is returned. No reference is taken on the requests.
size_t YkProbeQueue(PDEVICE_OBJECT portDO, PIRP *irps, size_t max)
{
    PDEVICE_EXTENSION e = PortExtension(portDO);
    size_t n = 0;
    KIRQL irql;

    irql = KeAcquireSpinLockRaiseToDpc(&e->PortLock);
    for (PLIST_ENTRY l = e->DispatchQueue.Flink; l != &e->DispatchQueue; l = l->Flink) {
        if (n < max) {
            irps[n] = CONTAINING_RECORD(l, DISPATCH_ENTRY, Link)->Irp;
        }
        n++;
    }
    KeReleaseSpinLock(&e->PortLock, irql);
    return n;
}

int32_t YkProbeAllocateSlot(void)
{
    return AllocateManagerSlot();
}

// The null result past the last event is what ends the loops of the two callers. A new event needs
// both an array entry and a higher bound than 9.
static PKEVENT SlotEvent(PMANAGER_SLOT Slot, int Which)
{
    PKEVENT events[] = {&Slot->DispatchEvent, &Slot->ReadPipeResetEvent, &Slot->WritePipeResetEvent,
                        &Slot->StartIoEvent,  &Slot->ResumeEvent,        &Slot->ResumeDoneEvent,
                        &Slot->WakeEvent,     &Slot->DispatchStopEvent,  &Slot->DispatchExitedEvent};
    return Which < 9 ? events[Which] : NULL;
}

// This includes DispatchStopEvent, so a dispatch thread waiting on the slot would be told to stop.
void YkProbeSignalSlotEvents(int32_t index)
{
    for (int i = 0; SlotEvent(&gDeviceTable[index], i) != NULL; i++) {
        KeSetEvent(SlotEvent(&gDeviceTable[index], i), IO_NO_INCREMENT, FALSE);
    }
}

bool YkProbeSlotEventsSet(int32_t index)
{
    for (int i = 0; SlotEvent(&gDeviceTable[index], i) != NULL; i++) {
        // Reading the state does not consume the signal, so checking leaves the events as they
        // were.
        if (KeReadStateEvent(SlotEvent(&gDeviceTable[index], i)) != 0) {
            return true;
        }
    }
    return false;
}

NTSTATUS YkProbeReleaseSlot(int32_t index)
{
    return ReleaseSlot(index);
}

static LONG gPlantedThreadStopped;

/* Plays a deleted port's dispatch thread: it waits for the manager's stop. */
static VOID PlantedDispatchThread(PVOID Context)
{
    PMANAGER_SLOT slot = (PMANAGER_SLOT)Context;

    KeWaitForSingleObject(&slot->DispatchStopEvent, Executive, KernelMode, FALSE, NULL);
    // Set before the exit event, so whoever has waited for that event finds the flag already at 1.
    InterlockedExchange(&gPlantedThreadStopped, 1);
    KeSetEvent(&slot->DispatchExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

int32_t YkProbePlantPendingSlot(void)
{
    OBJECT_ATTRIBUTES attributes;
    HANDLE handle = NULL;
    PVOID object = NULL;
    PMANAGER_SLOT slot;
    int32_t index = AllocateManagerSlot();
    KIRQL irql;

    if (index < 0) {
        return -1;
    }
    slot = &gDeviceTable[index];
    // Cleared before the thread exists; later, it could wipe out the new thread's own mark, and
    // without it an earlier planted thread's result would remain.
    InterlockedExchange(&gPlantedThreadStopped, 0);
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, PlantedDispatchThread,
                                         slot))) {
        return -1;
    }
    // The object reference keeps the thread object valid after the handle is closed. If it can't
    // be had, the handle stays in the slot instead, so the manager has one of the two to work
    // with.
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, NULL))) {
        slot->DispatchThread = (PKTHREAD)object;
        ZwClose(handle);
    } else {
        slot->DispatchThreadHandle = handle;
    }
    /* Marked without the kick a deletion gives: only the manager's last pass
     * at unload can find it. */
    irql = KeAcquireSpinLockRaiseToDpc(&gManagerLock);
    // Set only after the thread is stored in the slot, so a manager pass that sees the mark also
    // finds the thread to stop.
    slot->PendingCleanup = 1;
    KeReleaseSpinLock(&gManagerLock, irql);
    return index;
}

bool YkProbePlantedThreadStopped(void)
{
    return ReadLongNoFence(&gPlantedThreadStopped) != 0;
}

size_t YkProbeFormatTrace(char *out, size_t size, PIRP irp, PDEVICE_OBJECT device, PDEVICE_OBJECT portDO,
                          KIRQL irql)
{
    // The trace is built from the request's current stack location, so the request must have one
    // set, as when a dispatch routine receives it.
    return FormatRequestTrace(out, (ULONG)size, irp, IoGetCurrentIrpStackLocation(irp), device, portDO, irql);
}

}  // extern "C"
