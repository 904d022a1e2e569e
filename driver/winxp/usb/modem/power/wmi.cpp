/*
 * wmi.cpp - the port's two WMI power controls.
 *
 * Each port serves the standard device power-management data blocks: the
 * device may be powered down to save power (selective suspend here) and
 * the device may wake the system. A change takes effect at once and is
 * stored in the driver's service key, from which every port created later
 * loads it; ports that exist keep their own settings. The routines run on
 * the port's dispatch thread, one request at a time.
 */
#include "core/atomic.h"
#include "core/driver.h"
#include "core/engines.h"
#include "device/vendor_config.h"
#include <wdmguid.h>

/* Positions in the table are the GuidIndex the WMI library hands back. */
enum {
    WMI_POWER_DEVICE_ENABLE,
    WMI_POWER_DEVICE_WAKE_ENABLE,
    WMI_GUID_COUNT,
};

/* The one data item of each block. */
#define WMI_POWER_ITEM_ID 1

static WMIGUIDREGINFO gPowerGuidList[WMI_GUID_COUNT] = {
    {&GUID_POWER_DEVICE_ENABLE, 1, 0},
    {&GUID_POWER_DEVICE_WAKE_ENABLE, 1, 0},
};

static NTSTATUS QueryWmiRegInfo(PDEVICE_OBJECT DeviceObject, PULONG RegFlags, PUNICODE_STRING InstanceName,
                                PUNICODE_STRING *RegistryPath, PUNICODE_STRING MofResourceName, PDEVICE_OBJECT *Pdo);
static NTSTATUS QueryWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                                  ULONG InstanceCount, PULONG InstanceLengthArray, ULONG BufferAvail,
                                  PUCHAR Buffer);
static NTSTATUS SetWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                                ULONG BufferSize, PUCHAR Buffer);
static NTSTATUS SetWmiDataItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                               ULONG DataItemId, ULONG BufferSize, PUCHAR Buffer);

VOID InitializeWmiContext(PDEVICE_EXTENSION Ext)
{
    PWMILIB_CONTEXT context = &Ext->WmiLibInfo;

    RtlZeroMemory(context, sizeof(*context));
    context->GuidCount = WMI_GUID_COUNT;
    context->GuidList = gPowerGuidList;
    context->QueryWmiRegInfo = QueryWmiRegInfo;
    context->QueryWmiDataBlock = QueryWmiDataBlock;
    context->SetWmiDataBlock = SetWmiDataBlock;
    context->SetWmiDataItem = SetWmiDataItem;
}

static NTSTATUS QueryWmiRegInfo(PDEVICE_OBJECT DeviceObject, PULONG RegFlags, PUNICODE_STRING InstanceName,
                                PUNICODE_STRING *RegistryPath, PUNICODE_STRING MofResourceName, PDEVICE_OBJECT *Pdo)
{
    PDEVICE_EXTENSION ext = PortExtension(DeviceObject);

    UNREFERENCED_PARAMETER(InstanceName);
    UNREFERENCED_PARAMETER(MofResourceName);
    /* Instances are named after the PDO; the data blocks are the system's
     * own, so the driver has no MOF resource. */
    *RegFlags = WMIREG_FLAG_INSTANCE_PDO;
    *RegistryPath = &gServicePath;
    *Pdo = (PDEVICE_OBJECT)ReadPointerNoFence((PVOID const volatile *)&ext->PhysicalDeviceObject);
    return STATUS_SUCCESS;
}

static NTSTATUS QueryWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                                  ULONG InstanceCount, PULONG InstanceLengthArray, ULONG BufferAvail,
                                  PUCHAR Buffer)
{
    PDEVICE_EXTENSION ext = PortExtension(DeviceObject);
    NTSTATUS status;

    UNREFERENCED_PARAMETER(InstanceIndex);
    UNREFERENCED_PARAMETER(InstanceCount);
    switch (GuidIndex) {
    case WMI_POWER_DEVICE_ENABLE:
    case WMI_POWER_DEVICE_WAKE_ENABLE:
        if (BufferAvail < 1) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        Buffer[0] = ReadUCharNoFence(GuidIndex == WMI_POWER_DEVICE_ENABLE ? &ext->PowerManagementEnabled
                                                                          : &ext->WaitWakeEnabled);
        InstanceLengthArray[0] = 1;
        status = STATUS_SUCCESS;
        break;
    default:
        status = STATUS_WMI_GUID_NOT_FOUND;
        break;
    }
    /* One byte used whatever the outcome: a caller whose buffer was too
     * small learns the size it needs. */
    return WmiCompleteRequest(DeviceObject, Irp, status, 1, IO_NO_INCREMENT);
}

/* A change of either block: checks common to the whole block and the
 * single item, then the setter. InstanceOk is FALSE when the request names
 * an instance (or item) the wake control does not have. */
static NTSTATUS ChangePowerControl(PDEVICE_EXTENSION Ext, ULONG GuidIndex, BOOLEAN InstanceOk, ULONG BufferSize,
                                   PUCHAR Buffer)
{
    switch (GuidIndex) {
    case WMI_POWER_DEVICE_ENABLE:
        if (BufferSize < 1) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        SetPowerManagementEnabled(Ext, Buffer[0]);
        return STATUS_SUCCESS;
    case WMI_POWER_DEVICE_WAKE_ENABLE:
        if (BufferSize < 1) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (!InstanceOk) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        SetWaitWakeEnabled(Ext, Buffer[0]);
        return STATUS_SUCCESS;
    default:
        return STATUS_WMI_GUID_NOT_FOUND;
    }
}

static NTSTATUS SetWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                                ULONG BufferSize, PUCHAR Buffer)
{
    NTSTATUS status = ChangePowerControl(PortExtension(DeviceObject), GuidIndex, (BOOLEAN)(InstanceIndex == 0),
                                         BufferSize, Buffer);

    return WmiCompleteRequest(DeviceObject, Irp, status, 1, IO_NO_INCREMENT);
}

static NTSTATUS SetWmiDataItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                               ULONG DataItemId, ULONG BufferSize, PUCHAR Buffer)
{
    NTSTATUS status =
        ChangePowerControl(PortExtension(DeviceObject), GuidIndex,
                           (BOOLEAN)(InstanceIndex == 0 && DataItemId == WMI_POWER_ITEM_ID), BufferSize, Buffer);

    return WmiCompleteRequest(DeviceObject, Irp, status, 0, IO_NO_INCREMENT);
}

/* A flag that only ever holds 0 or 1 takes Value when that changes it;
 * FALSE for the same value or one that is neither. The flag changes before
 * its effect runs, so the effect already sees it. */
static BOOLEAN ChangeFlag(PUCHAR Flag, UCHAR Value)
{
    if (Value > 1 || ReadUCharNoFence(Flag) == Value) {
        return FALSE;
    }
    WriteUCharNoFence(Flag, Value);
    return TRUE;
}

VOID SetPowerManagementEnabled(PDEVICE_EXTENSION Ext, UCHAR Value)
{
    if (!ChangeFlag(&Ext->PowerManagementEnabled, Value)) {
        return;
    }
    if (Value == 1) {
        RearmIdleTimer(Ext, 0, FALSE);
    } else {
        /* Stops the countdown, or ends an idle request in progress: the
         * device comes back to D0. */
        StopIdleTimer(Ext, 0, TRUE);
    }
    WritePowerSetting(Ext, POWER_SETTING_MANAGEMENT, Value);
}

VOID SetWaitWakeEnabled(PDEVICE_EXTENSION Ext, UCHAR Value)
{
    if (!ChangeFlag(&Ext->WaitWakeEnabled, Value)) {
        return;
    }
    if (Value == 1) {
        RequestWaitWake(Ext);
    } else {
        CancelWaitWake(Ext);
    }
    WritePowerSetting(Ext, POWER_SETTING_WAIT_WAKE, Value);
}

NTSTATUS WritePowerSetting(PDEVICE_EXTENSION Ext, UCHAR Which, UCHAR Value)
{
    OBJECT_ATTRIBUTES attributes;
    UNICODE_STRING name;
    HANDLE key = NULL;
    ULONG data = Value;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(Ext);
    InitializeObjectAttributes(&attributes, &gServicePath, 0, NULL, NULL);
    status = ZwOpenKey(&key, ZR_KEY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    switch (Which) {
    case POWER_SETTING_MANAGEMENT:
        RtlInitUnicodeString(&name, L"YKDriverPowerManagementEnabled");
        break;
    case POWER_SETTING_WAIT_WAKE:
        RtlInitUnicodeString(&name, L"YKDriverWaitWakeEnabled");
        break;
    default:
        ZwClose(key);
        return STATUS_NOT_SUPPORTED;
    }
    /* The setting has taken effect already; a failed write only means the
     * next port starts with the stored value. */
    ZwSetValueKey(key, &name, 0, REG_DWORD, &data, sizeof(data));
    ZwClose(key);
    return status;
}
