/*
 * driver_entry.cpp - load and unload of the driver and its driver-wide state.
 */
#include "core/driver.h"
#include "core/atomic.h"
#include "core/engines.h"
#include "core/manager.h"
#include "device/device.h"
#include "device/vendor_config.h"
#include "dispatch/dispatch.h"
#include "usb/usb_requests.h"

// Sets up the state the whole driver shares and gives it back at unload. DriverEntry resets the
// globals, takes the service name and path from the registry path, fills the dispatch table and
// starts the manager thread as its last step, so a failed load has only the path copy to return.
// DriverUnload stops the manager first and then frees the memory it used. The lock routines and
// UnlinkPortNode are helpers for callers elsewhere in the driver.
char gDriverName[ZR_DRIVER_NAME_SIZE];
UNICODE_STRING gServicePath;
KEVENT gAddDeviceEvent;
LONG gAddDeviceState;
KSPIN_LOCK gAddDeviceLock;
PPORT_LIST_NODE gPortList;
KSPIN_LOCK gPortListLock;
BOOLEAN gPortListLockReady;
USHORT gPortCount;
LONG gDeviceNumber;
VENDOR_CONFIG gVendorConfig;

KIRQL AcquireLockAt(PKSPIN_LOCK Lock, KIRQL CurrentIrql)
{
    if (CurrentIrql >= DISPATCH_LEVEL) {
        KeAcquireSpinLockAtDpcLevel(Lock);
        return CurrentIrql;
    }
    return KeAcquireSpinLockRaiseToDpc(Lock);
}

// CurrentIrql must be the level passed to AcquireLockAt, not the level now: under the lock the
// processor is at DISPATCH_LEVEL, and passing that would take the first branch and leave a caller
// from PASSIVE_LEVEL raised.
VOID ReleaseLockAt(PKSPIN_LOCK Lock, KIRQL OldIrql, KIRQL CurrentIrql)
{
    if (CurrentIrql >= DISPATCH_LEVEL) {
        KeReleaseSpinLockFromDpcLevel(Lock);
    } else {
        KeReleaseSpinLock(Lock, OldIrql);
    }
}

BOOLEAN UnlinkPortNode(PDEVICE_OBJECT PortDO)
{
    PPORT_LIST_NODE *link;
    PPORT_LIST_NODE node = NULL;
    KIRQL oldIrql;

    oldIrql = KeAcquireSpinLockRaiseToDpc(&gPortListLock);
    // link is the address of the pointer that leads to the node, so the head of the list and a
    // later node are unlinked by the same assignment.
    for (link = &gPortList; *link != NULL; link = &(*link)->Next) {
        if ((*link)->PortDO == PortDO) {
            node = *link;
            *link = node->Next;
            gPortCount--;
            break;
        }
    }
    KeReleaseSpinLock(&gPortListLock, oldIrql);
    if (node == NULL) {
        return FALSE;
    }
    ExFreePoolWithTag(node, ZR_POOL_TAG);
    return TRUE;
}

/* The service name is the last component of the registry path: the text
 * after the last backslash, or the whole path when it has none. */
static VOID ExtractServiceName(PCANSI_STRING Path)
{
    USHORT length = Path->Length;
    USHORT start = 0;
    USHORT nameLength;
    USHORT i;

    // For a path of A\BC the scan starts at i = 4 and finds the backslash at i = 2, so the name is
    // the 2 characters from index 2, BC.
    for (i = length; i > 1; i--) {
        if (Path->Buffer[i - 1] == '\\') {
            start = i;
            break;
        }
    }
    nameLength = (USHORT)(length - start);

    RtlZeroMemory(gDriverName, sizeof(gDriverName));
    RtlZeroMemory(&gVendorConfig, sizeof(gVendorConfig));
    // A name of 254 characters still leaves room for the terminating NUL; an empty one, as after a
    // trailing backslash, or one of 255 or more gets the fixed name.
    if (nameLength == 0 || nameLength >= ZR_DRIVER_NAME_SIZE) {
        RtlCopyMemory(gDriverName, "zr_unknown", sizeof("zr_unknown"));
    } else {
        RtlCopyMemory(gDriverName, Path->Buffer + start, nameLength);
        gDriverName[nameLength] = '\0';
    }
}

EXTERN_C NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    ANSI_STRING ansiPath;
    NTSTATUS status;

    /* A fresh load starts from the image's initial state. */
    gDriverName[0] = '\0';
    KeInitializeSpinLock(&gAddDeviceLock);
    gAddDeviceState = ADD_DEVICE_IDLE;
    gPortList = NULL;
    gPortCount = 0;
    gPortListLockReady = FALSE;
    gDeviceNumber = 0;
    gDeviceTimeSent = 0;
    gServicePath.Buffer = NULL;
    gServicePath.Length = 0;
    gServicePath.MaximumLength = 0;
    ResetManagerState();

    status = RtlUnicodeStringToAnsiString(&ansiPath, RegistryPath, TRUE);
    if (!NT_SUCCESS(status)) {
        return STATUS_UNSUCCESSFUL;
    }

    // Starts signalled so that the first add-device gets through; as a synchronization event it
    // then lets one waiter in for each set.
    KeInitializeEvent(&gAddDeviceEvent, SynchronizationEvent, TRUE);

    ExtractServiceName(&ansiPath);
    // These defaults must follow ExtractServiceName, which zeroes the whole of gVendorConfig.
    gVendorConfig.DebugMask = ZR_DEFAULT_DEBUG_MASK;
    gVendorConfig.DebugLevel = ZR_DEFAULT_DEBUG_LEVEL;

    RtlFreeAnsiString(&ansiPath);

    // RegistryPath belongs to the I/O manager and may not be used after DriverEntry returns, hence
    // the copy. When the allocation fails the load goes on with an empty gServicePath.
    if (RegistryPath->Length != 0) {
        gServicePath.Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, RegistryPath->Length, ZR_POOL_TAG);
        if (gServicePath.Buffer != NULL) {
            gServicePath.MaximumLength = RegistryPath->Length;
            RtlCopyUnicodeString(&gServicePath, RegistryPath);
        }
    }

    DriverObject->MajorFunction[IRP_MJ_CREATE] = MainDispatch;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = MainDispatch;
    DriverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = MainDispatch;
    DriverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = MainDispatch;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = MainDispatch;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = MainDispatch;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = MainDispatch;
    DriverObject->MajorFunction[IRP_MJ_POWER] = MainDispatch;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = MainDispatch;
    DriverObject->MajorFunction[IRP_MJ_PNP] = MainDispatch;
    DriverObject->MajorFunction[IRP_MJ_READ] = ReadDispatch;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = WriteDispatch;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = WriteDispatch;
    DriverObject->DriverUnload = DriverUnload;
    DriverObject->DriverExtension->AddDevice = AddDevice;

    // DriverUnload is not called after a failed DriverEntry, so the failure branch has to do its
    // part here.
    status = StartManager();
    if (!NT_SUCCESS(status)) {
        /* The load fails: give the service-path copy back. */
        if (gServicePath.Buffer != NULL) {
            ExFreePoolWithTag(gServicePath.Buffer, ZR_POOL_TAG);
            gServicePath.Buffer = NULL;
        }
        gServicePath.Length = 0;
        gServicePath.MaximumLength = 0;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);

    // The manager thread works on gDeviceTable and runs this driver's code, so it must have ended
    // before the table is freed and the image goes.
    StopManager();

    if (gDeviceTable != NULL) {
        ExFreePoolWithTag(gDeviceTable, ZR_POOL_TAG);
        gDeviceTable = NULL;
    }

    if (gServicePath.Buffer != NULL) {
        ExFreePoolWithTag(gServicePath.Buffer, ZR_POOL_TAG);
        gServicePath.Buffer = NULL;
    }
    gServicePath.Length = 0;
    gServicePath.MaximumLength = 0;

    DbgPrint("   ================================\n");
    DbgPrint("     Driver Unloaded by System\n");
    DbgPrint("       Version: %-10s         \n", ZR_DRIVER_VERSION);
    DbgPrint("       Device:  %-10s         \n", gDriverName);
    DbgPrint("       Port:    %-50s\n", gVendorConfig.PortNames);
    DbgPrint("   ================================\n");
}
