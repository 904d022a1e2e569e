/*
 * port_device.cpp - finding or creating the named port device object for the
 * COM port name of a device, and the initial state of its DEVICE_EXTENSION.
 */
#include "device/device.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "core/manager.h"
#include "device/vendor_config.h"
#include "dispatch/dispatch.h"

// Turns the PortName registry value of a device into a named port device object: either a kept
// port whose device is gone, or a new one with an initialized extension, buffers, events and
// lists. FindOrCreatePortDevice drives it: it sets up the list lock, reads the name, searches
// gPortList, and otherwise calls CreatePortDevice, takes a manager slot and appends the port to
// the list. Shared state is gPortList with gPortCount, both under gPortListLock, and the
// interlocked gDeviceNumber. A new port enters the list last, so other code cannot find it half
// built, and each failure undoes the steps before it.
#define NAME_BUFFER_SIZE 1024
// Characters without the terminator: ansiName here and PortNameAnsi in the extension both hold 16
// bytes, so the two limits must change together.
#define PORT_NAME_ANSI_MAX 15
/* Names compared when a port is looked up by name. */
#define PORT_NAME_MATCH_MAX 8
/* Consecutive name collisions after which creation gives up. */
#define DEVICE_NUMBER_ATTEMPTS 0x10000

// Sets up gPortListLock once, however many devices arrive. The system's cancel spin lock guards
// the ready flag because it exists before any driver lock does. Initializing the list lock a
// second time could mark it free while another processor holds it.
static VOID InitializePortListLock(VOID)
{
    KIRQL irql;

    IoAcquireCancelSpinLock(&irql);
    if (!gPortListLockReady) {
        KeInitializeSpinLock(&gPortListLock);
        gPortListLockReady = TRUE;
    }
    IoReleaseCancelSpinLock(irql);
}

// Keeps the low byte of each character, and at most 15 characters. Length counts bytes and the
// source needs no terminator: COM12 has Length 10, so count is 5 and the zero goes to Ansi[5]. The
// caller must supply at least 16 bytes.
static VOID MakeAnsiPortName(PCUNICODE_STRING Name, char *Ansi)
{
    ULONG count = Name->Length / sizeof(WCHAR);
    ULONG i;

    if (count > PORT_NAME_ANSI_MAX) {
        count = PORT_NAME_ANSI_MAX;
    }
    for (i = 0; i < count; i++) {
        Ansi[i] = (char)(Name->Buffer[i] & 0xFF);
    }
    Ansi[count] = '\0';
}

// Compares low bytes only and is case-sensitive. Equal lengths are required first, so COM1 does
// not match COM10, and the loop stays inside both strings. An existing port without a name buffer
// matches nothing, and neither does a name of more than PORT_NAME_MATCH_MAX characters.
static BOOLEAN PortNameMatches(PCUNICODE_STRING Existing, PCUNICODE_STRING Name)
{
    ULONG count = Name->Length / sizeof(WCHAR);
    ULONG i;

    if (Existing->Buffer == NULL || Existing->Length != Name->Length || count > PORT_NAME_MATCH_MAX) {
        return FALSE;
    }
    for (i = 0; i < count; i++) {
        if ((Existing->Buffer[i] & 0xFF) != (Name->Buffer[i] & 0xFF)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Returns the first match in list order, or NULL. The spin lock covers only the walk: the returned
// device object carries no reference, so the lock does not protect it once this returns.
// InitializePortListLock must have run before.
static PDEVICE_OBJECT FindPortByName(PCUNICODE_STRING Name)
{
    PPORT_LIST_NODE node;
    PDEVICE_OBJECT found = NULL;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&gPortListLock);
    for (node = gPortList; node != NULL; node = node->Next) {
        if (PortNameMatches(&PortExtension(node->PortDO)->ucPortName, Name)) {
            found = node->PortDO;
            break;
        }
    }
    KeReleaseSpinLock(&gPortListLock, oldIrql);
    return found;
}

// Adds a port at the tail, which keeps the list in order of creation. FALSE means the node could
// not be allocated; the list and gPortCount are then unchanged and the caller still owns the port.
static BOOLEAN AppendPortNode(PDEVICE_OBJECT PortDO)
{
    PPORT_LIST_NODE node;
    PPORT_LIST_NODE *link;
    KIRQL oldIrql;

    // Nonpaged, because the nodes are read at DISPATCH_LEVEL under the spin lock, where a page
    // fault is fatal. Allocating before taking the lock keeps the time it is held short.
    node = (PPORT_LIST_NODE)ExAllocatePoolWithTag(NonPagedPool, sizeof(PORT_LIST_NODE), ZR_POOL_TAG);
    if (node == NULL) {
        return FALSE;
    }
    node->PortDO = PortDO;
    node->Next = NULL;
    oldIrql = KeAcquireSpinLockRaiseToDpc(&gPortListLock);
    // Walks the pointers to the nodes, not the nodes, so an empty list needs no special case: link
    // then still addresses gPortList itself.
    for (link = &gPortList; *link != NULL; link = &(*link)->Next) {
    }
    *link = node;
    gPortCount++;
    KeReleaseSpinLock(&gPortListLock, oldIrql);
    return TRUE;
}

// NULL means that the name could not be read, that its port is still present, or that creation
// failed; nothing newly created is left behind then. With Reused TRUE the port comes back
// untouched, so the caller has to bind it to the new device.
PDEVICE_OBJECT FindOrCreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, PBOOLEAN Reused)
{
    UNICODE_STRING ucPortName;
    char ansiName[PORT_NAME_ANSI_MAX + 1];
    PDEVICE_OBJECT portDO;
    PDEVICE_EXTENSION ext;
    HANDLE key = NULL;
    NTSTATUS status;
    LONG slot;

    *Reused = FALSE;
    InitializePortListLock();

    status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DEVICE, ZR_KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return NULL;
    }
    status = ReadRegistryString(key, L"PortName", &ucPortName);
    // Closed before the status is tested, so a failed read does not leak the handle.
    ZwClose(key);
    if (!NT_SUCCESS(status)) {
        return NULL;
    }

    MakeAnsiPortName(&ucPortName, ansiName);
    // Done before the lookup, so the number is passed on for reused and refused ports too, not
    // just for new ones.
    AddToPortNames(ansiName);

    portDO = FindPortByName(&ucPortName);
    if (portDO != NULL) {
        ext = PortExtension(portDO);
        // The port found has its own copy of the name, so this one is no longer needed whichever
        // way the test below goes.
        FreeStringBuffer(&ucPortName);
        if (ReadUShortNoFence(&ext->DeviceState) & DS_PRESENT) {
            /* The name still belongs to another device. */
            return NULL;
        }
        *Reused = TRUE;
        return portDO;
    }

    portDO = CreatePortDevice(DriverObject, Pdo, &ucPortName, ansiName);
    // On failure the buffer is still owned here and is released. On success CreatePortDevice has
    // moved it into the port and left this string empty, so the port's name is not freed with it.
    FreeStringBuffer(&ucPortName);
    if (portDO == NULL) {
        return NULL;
    }

    /* The port becomes reachable through gPortList only once it has its
     * slot: every lookup may queue requests on it. */
    ext = PortExtension(portDO);
    slot = AllocateManagerSlot();
    // A negative number means no slot was available. The port is not on the list yet, so it can be
    // taken apart without unlinking it.
    if (slot < 0) {
        RemovePortLinks(portDO);
        ReleasePortResources(portDO);
        // Deleted last, because the extension that the two calls above work on is part of the
        // device object.
        IoDeleteDevice(portDO);
        return NULL;
    }
    // Stored before the port goes on the list, so whoever finds it there also finds its slot
    // number.
    ext->ManagerSlot = slot;
    // Same undoing as above, plus the slot, which is taken by now and would otherwise stay
    // occupied by a deleted port.
    if (!AppendPortNode(portDO)) {
        RemovePortLinks(portDO);
        ReleasePortResources(portDO);
        ReleaseSlot(slot); /* no thread runs for it yet */
        IoDeleteDevice(portDO);
        return NULL;
    }
    return portDO;
}

/* Frees what creation stored in the extension so far and deletes the
 * device. */
static VOID DiscardNewPort(PDEVICE_OBJECT PortDO)
{
    // Valid only until creation moves the names into the extension: until then they sit in
    // CreatePortDevice's local strings, which its exit path frees. The extension was zeroed at the
    // start, so a NULL pointer means that the buffer was never allocated.
    PDEVICE_EXTENSION ext = PortExtension(PortDO);

    if (ext->FramingBuffer != NULL) {
        ExFreePoolWithTag(ext->FramingBuffer, ZR_POOL_TAG);
        ext->FramingBuffer = NULL;
    }
    ext->FramingBufferSize = 0;
    if (ext->ReadBuffer != NULL) {
        ExFreePoolWithTag(ext->ReadBuffer, ZR_POOL_TAG);
        ext->ReadBuffer = NULL;
    }
    if (ext->L2Buffers != NULL) {
        ExFreePoolWithTag(ext->L2Buffers, ZR_POOL_TAG);
        ext->L2Buffers = NULL;
    }
    IoDeleteDevice(PortDO);
}

// Gives each event its type and first state, then enters the events into the threads' wait arrays.
// It must run once, before any thread waits, since initializing an event again would corrupt its
// list of waiters. A NotificationEvent stays signalled until code clears it; a
// SynchronizationEvent clears itself when it releases one waiter. The arrays hold addresses inside
// the extension, which stay valid as long as the device object exists.
static VOID InitializePortEvents(PDEVICE_EXTENSION Ext)
{
    // Starts signalled, so the first wait on it passes at once and consumes the signal; a later
    // wait blocks until someone sets it again.
    KeInitializeEvent(&Ext->DelayEvent, SynchronizationEvent, TRUE);

    KeInitializeEvent(&Ext->ReadL1ExitedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadL2ExitedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadResetDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WriteThreadExitedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->NotifyThreadExitedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->NotifySuspendEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->NotifySuspendDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->NotifyResumeEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadCompletionEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WriteCompletionEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->CancelledEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ControlCompletionEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->RegistryPollStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->RegistryPollStopDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->IdleRequestDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WakeRequestsEndedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->IdleRequestEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadL2StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadCurrentTimeoutEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WriteCancelEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WriteStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->NotifyStopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WriteTransferDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadL2TransferDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->L2DataEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadDataForIrpEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadTimeoutSweepEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadL2ResetEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadL2ResetDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadResetEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadPauseEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadPauseDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadL2ResumeEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WritePauseEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WritePauseDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WriteResumeEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WriteAbortEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WriteTimeoutSweepEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->WriteKickEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadL2KickEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadResumeEvent, NotificationEvent, FALSE);
    // Self-clearing, so a start signal is used up by the one wait it satisfies and cannot be
    // mistaken for the signal of a later start.
    KeInitializeEvent(&Ext->ReadL1StartedEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadL2StartedEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Ext->WriteThreadStartedEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Ext->DispatchStartedEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Ext->NotifyThreadStartedEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Ext->NotifyIrpDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->ReadCompletionDrainedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->UplinkResumeEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->UplinkPauseEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->UplinkPauseDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->SlotTimeoutEvent, NotificationEvent, FALSE);

    // A wait for any of several objects reports the index of the one that ended it, so an event's
    // position in these arrays is its identity: moving an entry means changing the code that
    // interprets the index. Entry 0 of each array is not filled here. Entries 1 to 10 complete the
    // 11 of this array.
    Ext->NotifyWaitObjects[1] = &Ext->NotifyStopEvent;
    Ext->NotifyWaitObjects[2] = &Ext->NotifyIrpDoneEvent;
    Ext->NotifyWaitObjects[3] = &Ext->NotifySuspendEvent;
    Ext->NotifyWaitObjects[4] = &Ext->NotifyResumeEvent;
    Ext->NotifyWaitObjects[5] = &Ext->ReadCompletionEvent;
    Ext->NotifyWaitObjects[6] = &Ext->WriteCompletionEvent;
    Ext->NotifyWaitObjects[7] = &Ext->CancelledEvent;
    Ext->NotifyWaitObjects[8] = &Ext->ControlCompletionEvent;
    Ext->NotifyWaitObjects[9] = &Ext->IdleRequestEvent;
    Ext->NotifyWaitObjects[10] = &Ext->RegistryPollStopEvent;

    // Entries 1 to 11 complete the fixed part of 12 (ZR_WRITE_WAIT_FIXED). The 16 places after it,
    // indexes 12 to 27, are sized by the maximum number of write slots and stay NULL here.
    Ext->WriteWaitObjects[1] = &Ext->WriteStopEvent;
    Ext->WriteWaitObjects[2] = &Ext->WriteKickEvent;
    Ext->WriteWaitObjects[3] = &Ext->WriteTransferDoneEvent;
    Ext->WriteWaitObjects[4] = &Ext->WriteAbortEvent;
    Ext->WriteWaitObjects[5] = &Ext->WriteCancelEvent;
    Ext->WriteWaitObjects[6] = &Ext->WriteTimeoutSweepEvent;
    Ext->WriteWaitObjects[7] = &Ext->WritePauseEvent;
    Ext->WriteWaitObjects[8] = &Ext->WriteResumeEvent;
    Ext->WriteWaitObjects[9] = &Ext->UplinkResumeEvent;
    Ext->WriteWaitObjects[10] = &Ext->UplinkPauseEvent;
    Ext->WriteWaitObjects[11] = &Ext->SlotTimeoutEvent;

    Ext->ReadL1WaitObjects[1] = &Ext->ReadStopEvent;
    Ext->ReadL1WaitObjects[2] = &Ext->ReadResumeEvent;
    Ext->ReadL1WaitObjects[3] = &Ext->L2DataEvent;
    Ext->ReadL1WaitObjects[4] = &Ext->ReadResetEvent;
    Ext->ReadL1WaitObjects[5] = &Ext->ReadDataForIrpEvent;
    Ext->ReadL1WaitObjects[6] = &Ext->ReadTimeoutSweepEvent;
    Ext->ReadL1WaitObjects[7] = &Ext->ReadCurrentTimeoutEvent;

    // The fixed part ends at index 6. Indexes 7 to 22, one for each possible second-level buffer,
    // stay NULL here.
    Ext->ReadL2WaitObjects[1] = &Ext->ReadL2StopEvent;
    Ext->ReadL2WaitObjects[2] = &Ext->ReadL2KickEvent;
    Ext->ReadL2WaitObjects[3] = &Ext->ReadL2TransferDoneEvent;
    Ext->ReadL2WaitObjects[4] = &Ext->ReadL2ResetEvent;
    Ext->ReadL2WaitObjects[5] = &Ext->ReadPauseEvent;
    Ext->ReadL2WaitObjects[6] = &Ext->ReadL2ResumeEvent;
}

// An empty list head points to itself, so the zeroed extension is not enough: a zeroed head would
// not test as empty, and an insertion would follow a NULL pointer. This has to come after the
// extension is cleared.
static VOID InitializePortLists(PDEVICE_EXTENSION Ext)
{
    InitializeListHead(&Ext->ReadCompletionList);
    InitializeListHead(&Ext->WriteCompletionList);
    InitializeListHead(&Ext->CancelledList);
    InitializeListHead(&Ext->ControlCompletionList);
    InitializeListHead(&Ext->ReadItemFreeList);
    InitializeListHead(&Ext->WriteItemFreeList);
    InitializeListHead(&Ext->DispatchFreeList);
    InitializeListHead(&Ext->DispatchQueue);
    InitializeListHead(&Ext->TrackingList);
    InitializeListHead(&Ext->TrackingFreeList);
    InitializeListHead(&Ext->L2DoneList);
    InitializeListHead(&Ext->FreeSlotList);
    InitializeListHead(&Ext->BusySlotList);
    InitializeListHead(&Ext->DoneSlotList);
    InitializeListHead(&Ext->SlotCancelList);
}

// Gives the port its own copy of the settings. It must run before the buffers are allocated,
// because ReadBufferSize and NumberOfL2Buffers determine their sizes.
static VOID CopyVendorConfig(PDEVICE_EXTENSION Ext)
{
    PVENDOR_CONFIG c = &gVendorConfig;

    Ext->DebugMask = ReadULongNoFence(&c->DebugMask);
    Ext->DebugLevel = ReadUCharNoFence(&c->DebugLevel);
    Ext->ContinueOnOverflow = c->ContinueOnOverflow;
    Ext->ContinueOnDataError = c->ContinueOnDataError;
    Ext->RetryOnTxError = c->RetryOnTxError;
    Ext->UseReadArray = c->UseReadArray;
    Ext->UseMultiWrites = c->UseMultiWrites;
    Ext->EnableLogging = c->EnableLogging;
    Ext->LogLatestPkts = c->LogLatestPkts;
    Ext->NoTimeoutOnCtlReq = c->NoTimeoutOnCtlReq;
    Ext->LoggingWriteThrough = c->LoggingWriteThrough;
    Ext->MinInPktSize = c->MinInPktSize;
    Ext->WriteUnitSize = c->WriteUnitSize;
    Ext->MaxPipeXferSize = c->MaxPipeXferSize;
    Ext->NumberOfL2Buffers = c->NumberOfL2Buffers;
    Ext->ReadBufferSize = c->InternalReadBufSize;

    Ext->NumOfRetriesOnError = c->NumOfRetriesOnError;
    // With several transfers in flight at once, the retry limit is kept at least 8 above the
    // number of buffers. With 8 buffers, a configured limit of 10 becomes 16, while 20 stays as it
    // is. If neither mode is 1, the configured value is used unchanged.
    if ((Ext->UseReadArray == 1 || Ext->UseMultiWrites == 1) && Ext->NumOfRetriesOnError < Ext->NumberOfL2Buffers + 8) {
        Ext->NumOfRetriesOnError = Ext->NumberOfL2Buffers + 8;
    }
}

/* Creates \Device\YKUSB_<port>_<n> with the next device number, skipping
 * numbers whose name already exists; NULL on any other failure. */
static PDEVICE_OBJECT CreateNamedPortDevice(PDRIVER_OBJECT DriverObject, PUNICODE_STRING ucDeviceNameBase,
                                            PUNICODE_STRING ucDeviceNumber, PUNICODE_STRING ucDeviceName,
                                            PUNICODE_STRING ucDeviceMapEntry)
{
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status;
    ULONG attempt;
    LONG number;

    for (attempt = 0; attempt < DEVICE_NUMBER_ATTEMPTS; attempt++) {
        // The interlocked increment gives concurrent creators different numbers. A number is used
        // up even when its attempt fails.
        number = InterlockedIncrement(&gDeviceNumber);
        // The strings are reused for each attempt, so the text of the last one has to be dropped
        // first. The base is left alone and copied afresh.
        ucDeviceNumber->Length = 0;
        RtlIntegerToUnicodeString((ULONG)number, 10, ucDeviceNumber);
        ucDeviceName->Length = 0;
        RtlCopyUnicodeString(ucDeviceName, ucDeviceNameBase);
        RtlAppendUnicodeStringToString(ucDeviceName, ucDeviceNumber);
        ucDeviceMapEntry->Length = 0;
        // Clearing the whole buffer leaves zeros behind the text, so the name is also terminated
        // for code that reads it as a plain string.
        RtlZeroMemory(ucDeviceMapEntry->Buffer, ucDeviceMapEntry->MaximumLength);
        RtlAppendUnicodeToString(ucDeviceMapEntry, L"\\Device\\");
        // For base YKUSB_COM5_ and number 3 the result is \Device\YKUSB_COM5_3. On success the
        // caller keeps this string as the port's device-map entry.
        RtlAppendUnicodeStringToString(ucDeviceMapEntry, ucDeviceName);

        status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), ucDeviceMapEntry, FILE_DEVICE_UNKNOWN, 0,
                                FALSE, &device);
        if (NT_SUCCESS(status)) {
            return device;
        }
        // Only a name collision is worth another number; other errors, such as lack of memory,
        // would not be cured by one.
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            return NULL;
        }
    }
    DbgPrint("<%s> no free device number for %wZ\n", gDriverName, ucDeviceNameBase);
    return NULL;
}

// Builds the port in three stages: the names, then the device with its buffers, then the remaining
// state. Failures can occur only in the first two, while the names still belong to the local
// strings, so each leads to the common exit with portDO NULL. On success the caller's ucPortName
// is emptied, because its buffer now belongs to the port; on failure it is left untouched.
PDEVICE_OBJECT CreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, PUNICODE_STRING ucPortName,
                                const char *PortNameAnsi)
{
    UNICODE_STRING ucUnprotectedLink = {0, 0, NULL};
    UNICODE_STRING ucDeviceMapEntry = {0, 0, NULL};
    UNICODE_STRING ucDeviceNumber = {0, 0, NULL};
    UNICODE_STRING ucDeviceName = {0, 0, NULL};
    UNICODE_STRING ucDeviceNameBase = {0, 0, NULL};
    char baseText[32];
    ANSI_STRING ansiBase;
    PDEVICE_OBJECT portDO = NULL;
    PDEVICE_EXTENSION ext;
    ULONG ringSize;

    if (!NT_SUCCESS(AllocateStringBuffer(&ucUnprotectedLink, NAME_BUFFER_SIZE,
                                         "PnPAddDevice, ucUnprotectedLink.Buffer")) ||
        !NT_SUCCESS(AllocateStringBuffer(&ucDeviceMapEntry, NAME_BUFFER_SIZE,
                                         "PnPAddDevice, ucDeviceMapEntry.Buffer")) ||
        !NT_SUCCESS(AllocateStringBuffer(&ucDeviceNumber, NAME_BUFFER_SIZE, "PnPAddDevice, ucDeviceNumber.Buffer")) ||
        !NT_SUCCESS(AllocateStringBuffer(&ucDeviceName, NAME_BUFFER_SIZE, "PnPAddDevice, ucDeviceName.Buffer")) ||
        !NT_SUCCESS(AllocateStringBuffer(&ucDeviceNameBase, NAME_BUFFER_SIZE,
                                         "PnPAddDevice, ucDeviceNameBase.Buffer"))) {
        goto done;
    }

    // Fits because MakeAnsiPortName limits the name to 15 characters: 6 for the prefix, 15, 1 for
    // the underscore and the terminator make 23 of the 32 bytes.
    sprintf(baseText, "YKUSB_%s_", PortNameAnsi);
    RtlInitAnsiString(&ansiBase, baseText);
    // FALSE makes the conversion write into the buffer allocated above instead of allocating
    // another.
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&ucDeviceNameBase, &ansiBase, FALSE))) {
        goto done;
    }

    /* A name too long for its link is refused, not published cut short. */
    RtlAppendUnicodeToString(&ucUnprotectedLink, L"\\??\\");
    if (!NT_SUCCESS(RtlAppendUnicodeStringToString(&ucUnprotectedLink, ucPortName))) {
        DbgPrint("<%s> port name too long: %u bytes\n", gDriverName, (ULONG)ucPortName->Length);
        goto done;
    }

    // Created only after the names have been checked, so the failures above have no device to
    // delete.
    portDO = CreateNamedPortDevice(DriverObject, &ucDeviceNameBase, &ucDeviceNumber, &ucDeviceName,
                                   &ucDeviceMapEntry);
    if (portDO == NULL) {
        goto done;
    }
    // With direct I/O the I/O manager locks the caller's read and write buffers and passes them as
    // an MDL.
    portDO->Flags |= DO_DIRECT_IO;
    portDO->Flags &= ~DO_EXCLUSIVE;

    ext = PortExtension(portDO);
    // Makes every pointer NULL, which DiscardNewPort relies on to tell what has been allocated.
    RtlZeroMemory(ext, sizeof(DEVICE_EXTENSION));
    ext->PhysicalDeviceObject = Pdo;
    RtlCopyMemory(ext->PortNameAnsi, PortNameAnsi, strlen(PortNameAnsi) + 1);
    ext->PortDO = portDO;
    CopyVendorConfig(ext);

    ext->FramingBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, ZR_FRAMING_BUFFER_SIZE, ZR_POOL_TAG);
    if (ext->FramingBuffer == NULL) {
        DiscardNewPort(portDO);
        portDO = NULL;
        goto done;
    }
    RtlFillMemory(ext->FramingBuffer, ZR_FRAMING_BUFFER_SIZE, 0xFF);
    ext->FramingBufferSize = ZR_FRAMING_BUFFER_SIZE;

    ringSize = ext->ReadBufferSize;
    ext->ReadBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, ringSize + 2, ZR_POOL_TAG);
    // If the full ring cannot be had, half of it is tried once. ReadBufferSize is reduced along
    // with it, so the clearing and the fill thresholds below follow the size really allocated.
    if (ext->ReadBuffer == NULL) {
        ext->ReadBufferSize = ringSize / 2;
        ext->ReadBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, ext->ReadBufferSize + 2, ZR_POOL_TAG);
    }
    if (ext->ReadBuffer == NULL) {
        DiscardNewPort(portDO);
        portDO = NULL;
        goto done;
    }
    RtlZeroMemory(ext->ReadBuffer, ext->ReadBufferSize + 2);

    // Nonpaged because each record holds an event and a transfer request block. Clearing the array
    // also puts every buffer in state L2_FREE, which is 0.
    ext->L2Buffers = (PL2_BUFFER)ExAllocatePoolWithTag(NonPagedPool, sizeof(L2_BUFFER) * ext->NumberOfL2Buffers,
                                                       ZR_POOL_TAG);
    if (ext->L2Buffers == NULL) {
        DiscardNewPort(portDO);
        portDO = NULL;
        goto done;
    }
    RtlZeroMemory(ext->L2Buffers, sizeof(L2_BUFFER) * ext->NumberOfL2Buffers);

    if (!NT_SUCCESS(AllocateSerialRecords(portDO))) {
        DiscardNewPort(portDO);
        portDO = NULL;
        goto done;
    }

    /* The names now belong to the port. */
    ext->ucUnprotectedLink = ucUnprotectedLink;
    // With the local pointer cleared, the exit path does not free a buffer the port now owns. No
    // step after this fails, so the names need no undoing here.
    ucUnprotectedLink.Buffer = NULL;
    ext->ucDeviceMapEntry = ucDeviceMapEntry;
    ucDeviceMapEntry.Buffer = NULL;
    ext->ucPortName = *ucPortName;
    ucPortName->Buffer = NULL;
    ucPortName->Length = 0;
    ucPortName->MaximumLength = 0;

    ext->ReadOut = ext->ReadBuffer;
    ext->ReadIn = ext->ReadBuffer;
    ext->ReadBufferRewound = 1;
    // Multiplies before dividing so that the integer division loses less than one byte: a ring of
    // 131072 bytes gives thresholds of 104857 and 117964.
    ext->ReadBuf80Pct = 4 * ext->ReadBufferSize / 5;
    ext->ReadBuf90Pct = 9 * ext->ReadBufferSize / 10;

    ext->EventState = 0;
    ext->WaitMask = 0xFFFF;
    KeInitializeSpinLock(&ext->PortLock);
    KeInitializeSpinLock(&ext->ReadLock);
    KeInitializeSpinLock(&ext->WriteLock);
    KeInitializeSpinLock(&ext->EventLock);
    KeInitializeSpinLock(&ext->L2DoneLock);

    InitializePortEvents(ext);
    InitializePortLists(ext);

    // The newer version is asked for first, because the call also succeeds on systems later than
    // the one named. In the opposite order a system with WDM 1.20 would be recorded as 1, not 2.
    if (IoIsWdmVersionAvailable(1, 0x20)) {
        ext->WdmVersion = 2;
    } else if (IoIsWdmVersionAvailable(1, 0x10)) {
        ext->WdmVersion = 1;
    } else {
        ext->WdmVersion = 0;
    }

    // The zeros set no limit on how long or how often the lock may be held. The size tells the
    // kernel which layout of the lock, free or checked, this driver was built with.
    IoInitializeRemoveLockEx(&ext->RemoveLockBlock, 0, 0, 0, sizeof(IO_REMOVE_LOCK));
    ext->RemoveLock = &ext->RemoveLockBlock;
    ext->ReadCompletionBatch = 3;
    /* DO_DEVICE_INITIALIZING stays set until add-device has finished the
     * port (its slot, dispatch thread and resources). */
    portDO->Flags |= DO_POWER_PAGABLE;
    KeInitializeTimer(&ext->IdleTimer);
    // The extension is handed to the routine as its context. Timer and DPC are only prepared here,
    // not started.
    KeInitializeDpc(&ext->IdleTimerDpc, IdleTimerExpired, ext);
    ext->CommFeatureSupported = 0;

    // Comes last, when the extension is complete, so that settings it stores are not overwritten
    // by the defaults above.
    LoadPortRegistrySettings(Pdo, portDO);

done:
    // Success passes through here too: the number, name and base were needed only to build the
    // device name, while the two strings moved into the port arrive with a NULL buffer.
    FreeStringBuffer(&ucDeviceNumber);
    FreeStringBuffer(&ucDeviceName);
    FreeStringBuffer(&ucDeviceNameBase);
    FreeStringBuffer(&ucUnprotectedLink);
    FreeStringBuffer(&ucDeviceMapEntry);
    return portDO;
}
