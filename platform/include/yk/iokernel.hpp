// Host-side C++ API of the I/O manager's kernel services: what the loader,
// the Plug and Play, power and WMI managers, the built-in bus drivers and the
// tests use to play the system's role around a driver.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yk::io {

// ---------------------------------------------------------------------------
// Driver objects
// ---------------------------------------------------------------------------

// Creates a driver object for service `serviceName`: DriverName
// "\Driver\<serviceName>", a DRIVER_EXTENSION with ServiceKeyName
// <serviceName>, every MajorFunction entry set to a routine that completes
// the request with STATUS_INVALID_DEVICE_REQUEST. Registered as an object
// (ObReferenceObject works on it).
PDRIVER_OBJECT CreateDriverObject(std::u16string_view serviceName);
// Drops the creation reference; the memory goes once no reference is left.
// The caller has deleted every device of the driver before.
void DeleteDriverObject(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------------------
// IRPs sent by the platform's own managers
// ---------------------------------------------------------------------------

// IRP with `stackSize` locations, current location above the top (the next
// location is the one to fill). Never fails by fault injection.
PIRP AllocateIrp(CCHAR stackSize);
// Routine run when the IRP has completed past its last location (final
// completion). It owns the IRP then and frees it (IoFreeIrp) when done. An IRP
// without a finalizer is left alone at final completion, as an IRP allocated
// with IoAllocateIrp is.
void SetIrpFinalizer(PIRP irp, std::function<void(PIRP)> finalizer);

// Sends `irp` (next location filled by the caller) to `device` and waits at
// PASSIVE_LEVEL until it has completed; returns IoStatus and frees the IRP.
IO_STATUS_BLOCK CallDriverAndWait(PDEVICE_OBJECT device, PIRP irp);

// IoCancelIrp for the system's own requests (the I/O manager's CancelIo): a
// race with their completion is the system's own to handle.
BOOLEAN CancelRequest(PIRP irp);

// Returns once no requested power IRP (PoRequestPowerIrp) is between its
// callback and its free: the power manager frees the IRP after the driver's
// callback has returned, and the driver may have let its last device go in
// that moment. Callbacks run at up to DISPATCH_LEVEL and cannot wait, so the
// moment is short; a caller inside such a callback does not wait for itself.
void WaitForPowerRequestsFreed();

// Buffers of requests the platform builds for applications (system buffers
// of buffered I/O, MDLs of direct I/O); never failed by fault injection.
PVOID AllocateSystemBuffer(SIZE_T bytes);
void FreeSystemBuffer(PVOID buffer);
// An MDL for `length` bytes at `address`, pages locked; free with
// MmUnlockPages + IoFreeMdl.
PMDL AllocateLockedMdl(PVOID address, ULONG length);

// ---------------------------------------------------------------------------
// Object namespace
// ---------------------------------------------------------------------------

// Follows "\\.\NAME", "\??\NAME", "\DosDevices\NAME" and symbolic links to a
// device name; nullopt when a link or the device is missing.
std::optional<std::u16string> ResolveDeviceName(std::u16string_view path);
// The device object named by `path` (after resolution), with a reference the
// caller drops with ObDereferenceObject; nullptr when there is none.
PDEVICE_OBJECT ReferenceDeviceByName(std::u16string_view path);
// Target of a symbolic link, nullopt when the link does not exist.
std::optional<std::u16string> SymbolicLinkTarget(std::u16string_view link);
// Name of a device object ("\Device\..."), empty when it has none.
std::u16string DeviceName(PDEVICE_OBJECT device);

// ---------------------------------------------------------------------------
// Device interfaces
// ---------------------------------------------------------------------------

// Symbolic link names of the enabled interfaces of a class.
std::vector<std::u16string> EnabledInterfaces(const GUID &interfaceClass);

// ---------------------------------------------------------------------------
// Physical device objects (the Plug and Play manager's records)
// ---------------------------------------------------------------------------

// Makes `pdo` a physical device object with device instance path
// `instanceId` (e.g. u"USB\VID_1D6B&PID_0F01&MI_00\5&1a2b3c4d&0&0").
void RegisterPdo(PDEVICE_OBJECT pdo, std::u16string_view instanceId);
bool IsPdo(PDEVICE_OBJECT device);
std::u16string PdoInstanceId(PDEVICE_OBJECT pdo);
// Property values answered by IoGetDeviceProperty.
void SetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, std::vector<uint8_t> value);
void SetDevicePropertyString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, std::u16string_view value);
void SetDevicePropertyMultiString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                                  const std::vector<std::u16string> &values);
void SetDevicePropertyUlong(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG value);

// IoInvalidateDeviceRelations / IoInvalidateDeviceState are forwarded here.
struct PnpNotification {
    enum class Kind { DeviceRelations, DeviceState } kind;
    PDEVICE_OBJECT device;
    DEVICE_RELATION_TYPE relations;  // for DeviceRelations
};
void SetPnpNotificationHook(std::function<void(const PnpNotification &)> hook);

// Called at the start of every IoCancelIrp, on the caller's thread, before
// the request is touched: a test meets a cancel there with the request's
// completion from elsewhere (the window between a driver taking the request
// it will cancel and the cancel). Empty: none.
void SetCancelHook(std::function<void(PIRP irp)> hook);

// ---------------------------------------------------------------------------
// Device stacks
// ---------------------------------------------------------------------------

// The device `device` is attached to (one below), nullptr at the bottom.
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device);
// Whether IoDeleteDevice has been called on the device.
bool IsDeleted(PDEVICE_OBJECT device);
// An open on its way to the device (the I/O manager's parse): counted in
// DEVICE_OBJECT.ReferenceCount from before the CREATE until the close, or
// until a failed CREATE. STATUS_DELETE_PENDING once the device is deleted,
// STATUS_ACCESS_DENIED for a second open of an exclusive device. A device
// deleted while opens are counted stays on its driver's chain, and the
// driver stays loaded, until the last of them is dropped.
NTSTATUS CountOpen(PDEVICE_OBJECT device);
// Drops a counted open; true when that took the last device object off its
// driver's chain (the system may unload the driver now).
bool DropOpen(PDEVICE_OBJECT device);
// Files open (or being opened or closed) on the devices of the stack above
// and including `bottom`: what keeps a removed device stack from its
// REMOVE_DEVICE.
ULONG OpensOnStack(PDEVICE_OBJECT bottom);
// Whether any device object is still on the driver's chain (read under the
// lock that guards the chain).
bool HasDeviceObjects(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------------------
// Remove locks
// ---------------------------------------------------------------------------

// Reports REMOVE_LOCK_HELD_AT_DELETE for every hold still taken on a remove
// lock that lies in `device`'s extension (all live locks when nullptr);
// returns how many holds there were. IoDeleteDevice runs this check itself.
size_t CheckRemoveLockHolds(PDEVICE_OBJECT device, const char *when);

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------

// States recorded by PoSetPowerState (D0 / S0 until then).
DEVICE_POWER_STATE RecordedDevicePowerState(PDEVICE_OBJECT device);
SYSTEM_POWER_STATE RecordedSystemPowerState(PDEVICE_OBJECT device);
// Number of PoStartNextPowerIrp calls seen (for tests of power paths).
uint64_t StartNextPowerIrpCount();

}  // namespace yk::io
