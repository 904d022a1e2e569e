/*
 * registry_poll.cpp - the values an administrator may change while a port
 * runs, re-read by the notification thread at most every five seconds:
 * the debug mask (driver key), whether ports stay resident, and the
 * selective-suspend idle time (service key).
 */
#include "events/events.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "device/vendor_config.h"

// PollRegistry opens the driver key and then the service key, and the helpers publish what they
// read with no-fence writes, so readers need no lock. An unreadable debug mask or resident value
// leaves the old setting in force, while an unreadable idle time brings back the defaults.
static VOID PollDebugMask(PDEVICE_EXTENSION Ext, HANDLE Key)
{
    ULONG value;

    if (!NT_SUCCESS(ReadRegistryDword(Key, L"YKDriverDebugMask", &value))) {
        return;
    }
    WriteULongNoFence(&gVendorConfig.DebugMask, value);
    // The level is the mask's low four bits: 0x25 gives 5.
    WriteUCharNoFence(&gVendorConfig.DebugLevel, (UCHAR)(value & 0xF));
    WriteULongNoFence(&Ext->DebugMask, value);
    WriteUCharNoFence(&Ext->DebugLevel, (UCHAR)(value & 0xF));
}

static VOID PollIdleTime(PDEVICE_EXTENSION Ext, HANDLE Key)
{
    ULONG value;
    ULONG seconds = IDLE_TIME_DEFAULT;
    UCHAR whileOpen = 0;

    if (NT_SUCCESS(ReadRegistryDword(Key, L"YKDriverSelectiveSuspendIdleTime", &value))) {
        whileOpen = (UCHAR)((value & IDLE_TIME_SUSPEND_WHILE_OPEN) != 0);
        seconds = value & IDLE_TIME_SECONDS;
        // Zero escapes the clamp and stays below the minimum CountdownAllowed demands, so no new
        // countdown starts.
        if (seconds != 0 && seconds < IDLE_TIME_MIN) {
            seconds = IDLE_TIME_MIN;
        } else if (seconds > IDLE_TIME_MAX) {
            seconds = IDLE_TIME_MAX;
        }
    }
    WriteUCharNoFence(&Ext->SuspendWhileOpen, whileOpen);
    // Rearming on every poll would keep pushing the expiry back.
    if (seconds != ReadULongNoFence(&Ext->SelectiveSuspendIdleTime)) {
        WriteULongNoFence(&Ext->SelectiveSuspendIdleTime, seconds);
        // The new time must be stored first, as RearmIdleTimer reads it; FALSE lets it restart a
        // running countdown.
        RearmIdleTimer(Ext, 0, FALSE);
    }
}

// Must run at PASSIVE_LEVEL, as the registry calls require. FALSE can follow a partial update: the
// debug mask is already applied when the service key fails to open.
BOOLEAN PollRegistry(PDEVICE_EXTENSION Ext)
{
    OBJECT_ATTRIBUTES attributes;
    PDEVICE_OBJECT pdo = (PDEVICE_OBJECT)ReadPointerNoFence((PVOID const volatile *)&Ext->PhysicalDeviceObject);
    HANDLE key = NULL;
    ULONG value;

    if (pdo == NULL || !NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, ZR_KEY_ALL_ACCESS, &key))) {
        return FALSE;
    }
    PollDebugMask(Ext, key);
    ZwClose(key);

    InitializeObjectAttributes(&attributes, &gServicePath, OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, ZR_KEY_READ, &attributes))) {
        return FALSE;
    }
    if (NT_SUCCESS(ReadRegistryDword(key, L"YKDriverResident", &value))) {
        WriteULongNoFence(&gVendorConfig.Resident, value);
    }
    PollIdleTime(Ext, key);
    ZwClose(key);
    return TRUE;
}
