/*
 * port_settings.cpp - registry values read and written when a port device is
 * created: the logging directory, the assigned port name and the two power
 * switches of the service key.
 */
#include "device/vendor_config.h"
#include "core/driver.h"
#include "device/extension.h"

// Works on the device's driver key: reads the logging directory, then stores the port name, which
// must already be set in ucPortName. A missing logging directory is no error; the result comes
// from opening the key or writing the name.
NTSTATUS LoadPortRegistrySettings(PDEVICE_OBJECT Pdo, PDEVICE_OBJECT PortDO)
{
    PDEVICE_EXTENSION ext = PortExtension(PortDO);
    UNICODE_STRING name;
    HANDLE key = NULL;
    NTSTATUS status;

    // Cleared before the key is opened, so a failed open still leaves an empty string and a zero
    // flag.
    ext->LoggingDirectory.Buffer = NULL;
    ext->LoggingDirectory.Length = 0;
    ext->LoggingDirectory.MaximumLength = 0;
    ext->LoggingDirectoryPresent = 0;

    status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DRIVER, ZR_KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (NT_SUCCESS(ReadRegistryString(key, L"YKDriverLoggingDirectory", &ext->LoggingDirectory))) {
        ext->LoggingDirectoryPresent = 1;
    }

    // Without a port name nothing is written, and status keeps the success of the open.
    if (ext->ucPortName.Buffer != NULL) {
        RtlInitUnicodeString(&name, L"AssignedPortForYKDevice");
        status = ZwSetValueKey(key, &name, 0, REG_SZ, ext->ucPortName.Buffer,
                               (ULONG)ext->ucPortName.Length + sizeof(WCHAR));
    }

    ZwClose(key);
    // Uses the service key, not the driver key closed above, and its outcome does not change
    // status.
    LoadPowerSettings(ext);
    return status;
}

// Both switches start at 0 and turn on only for a readable, non-zero DWORD. A missing key, a
// missing value or data under four bytes leaves them off.
VOID LoadPowerSettings(PDEVICE_EXTENSION Ext)
{
    OBJECT_ATTRIBUTES attributes;
    HANDLE key = NULL;
    ULONG value;

    Ext->PowerManagementEnabled = 0;
    Ext->WaitWakeEnabled = 0;

    InitializeObjectAttributes(&attributes, &gServicePath, 0, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, ZR_KEY_READ, &attributes))) {
        return;
    }
    if (NT_SUCCESS(ReadRegistryDword(key, L"YKDriverPowerManagementEnabled", &value)) && value != 0) {
        Ext->PowerManagementEnabled = 1;
    }
    if (NT_SUCCESS(ReadRegistryDword(key, L"YKDriverWaitWakeEnabled", &value)) && value != 0) {
        Ext->WaitWakeEnabled = 1;
    }
    ZwClose(key);
}
