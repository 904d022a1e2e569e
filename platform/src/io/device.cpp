// Device objects and device stacks.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/object.h"
#include "internal/inuse.h"
#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {
namespace {

// A device object is one block: DEVICE_OBJECT, then DEVOBJ_EXTENSION, then padding, then the
// driver's extension. Creation and freeing both use this offset, so they agree on the size of the
// block.
SIZE_T ExtensionOffset()
{
    SIZE_T raw = sizeof(DEVICE_OBJECT) + sizeof(DEVOBJ_EXTENSION);
    // Rounds up to a multiple of 16, so that the driver's extension starts aligned within the
    // block. A raw size of 344 becomes 359 and then 352.
    return (raw + 15) & ~SIZE_T(15);
}

// Last reference gone: the memory of a deleted device object goes.
void FreeDeviceObject(PDEVICE_OBJECT device)
{
    SIZE_T extensionSize = 0;
    {
        // The record goes first, under the lock. From then on lookups treat the device as unknown
        // and IsDeleted answers true. Its extension size is saved because the steps below need it.
        std::lock_guard<std::mutex> guard(Db().lock);
        auto it = Db().devices.find(device);
        if (it != Db().devices.end()) {
            extensionSize = it->second->extensionSize;
            Db().devices.erase(it);
        }
    }
    // What the extension holds goes with it: an object still in use there is
    // reported, and the lock order of its spin locks is forgotten.
    if (!yk::inuse::FreeMemory(device, ExtensionOffset() + extensionSize, nullptr)) {
        return;  // still in use: reported, and the memory stays
    }
    if (extensionSize != 0) {
        ForgetRemoveLocksIn(device->DeviceExtension, extensionSize);
    }
    device->Type = 0;
    // IoCreateDevice allocated the block as a UCHAR array, so it must be deleted as one.
    delete[] reinterpret_cast<PUCHAR>(device);
}

}  // namespace

// The database is never destroyed, so code that still runs during process exit can use it.
Database &Db()
{
    static Database &db = *new Database;
    return db;
}

// The caller must hold the database lock and may use the record only while holding it, because
// FreeDeviceObject erases the record under that lock. Returns null for an unknown device.
DeviceRecord *FindDeviceLocked(PDEVICE_OBJECT device)
{
    auto it = Db().devices.find(device);
    return it == Db().devices.end() ? nullptr : it->second.get();
}

// Returns null both for the bottom of a stack and for an unknown device. No reference is taken on
// the result.
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(device);
    return record == nullptr ? nullptr : record->attachedTo;
}

// A device without a record counts as deleted, since the record is erased when the last reference
// goes.
bool IsDeleted(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(device);
    return record == nullptr || record->deleted;
}

namespace {

// Takes a deleted device off its driver's chain once no open is counted on
// it: the driver is not unloaded while the I/O manager may still call it.
// Caller holds the database lock.
bool UnlinkLocked(DeviceRecord *record)
{
    PDEVICE_OBJECT device = record->device;
    // This runs at deletion and again at every dropped open, so the onDriverChain flag makes sure
    // the device is unlinked just once.
    if (!record->deleted || !record->onDriverChain || device->ReferenceCount != 0) {
        return false;
    }
    record->onDriverChain = false;
    PDRIVER_OBJECT driver = device->DriverObject;
    // Walking the links rather than the devices lets the head of the chain and a later entry be
    // removed by the same assignment.
    for (PDEVICE_OBJECT *link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            break;
        }
    }
    device->NextDevice = nullptr;
    // True means that this call removed the driver's last device object. A call that unlinked
    // nothing returned false above, even if the chain is empty.
    return driver->DeviceObject == nullptr;
}

}  // namespace

// Counts one open, to be undone by DropOpen. The checks and the increment share one lock hold, so
// two opens of an exclusive device cannot both find the count at zero.
NTSTATUS CountOpen(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(device);
    if (record == nullptr || record->deleted) {
        return STATUS_DELETE_PENDING;
    }
    if (device->Flags & DO_DEVICE_INITIALIZING) {
        // Not ready for opens until its driver says so.
        return STATUS_NO_SUCH_DEVICE;
    }
    if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount != 0) {
        return STATUS_ACCESS_DENIED;
    }
    device->ReferenceCount++;
    return STATUS_SUCCESS;
}

// Returns true when this close took the driver's last device object off its chain. An unknown
// device or a count of zero changes nothing.
bool DropOpen(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(device);
    if (record == nullptr || device->ReferenceCount == 0) {
        return false;
    }
    device->ReferenceCount--;
    // For a deleted device with two opens, the first drop leaves 1 and the device stays on the
    // chain; the second reaches 0 and unlinks it.
    return UnlinkLocked(record);
}

// Adds up the opens from the given device upward. Devices below it are not counted, so callers
// pass the bottom to cover the whole stack.
ULONG OpensOnStack(PDEVICE_OBJECT bottom)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    ULONG opens = 0;
    for (PDEVICE_OBJECT device = bottom; device != nullptr; device = device->AttachedDevice) {
        opens += device->ReferenceCount;
    }
    return opens;
}

// A deleted device that is still open remains on the chain and counts here.
bool HasDeviceObjects(PDRIVER_OBJECT driver)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    return driver->DeviceObject != nullptr;
}

// The name is copied under the lock. An empty result means an unnamed or an unknown device.
std::u16string DeviceName(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(device);
    return record == nullptr ? std::u16string() : record->name;
}

}  // namespace yk::io

using namespace yk::io;

extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                                   ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                   PDEVICE_OBJECT *DeviceObject)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoCreateDevice", site);
    if (DriverObject == nullptr || DeviceObject == nullptr) {
        Report(Rule::NullParameter, site, "IoCreateDevice: %s is NULL",
               DriverObject == nullptr ? "DriverObject" : "DeviceObject");
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceObject = nullptr;
    // The output is already NULL, so every failure from here on leaves the caller without a stale
    // pointer.
    if (DriverObject->Type != IO_TYPE_DRIVER) {
        Report(Rule::InvalidParameter, site, "IoCreateDevice: %p is not a driver object",
               static_cast<void *>(DriverObject));
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name;
    if (DeviceName != nullptr && !ToU16(DeviceName, &name, "IoCreateDevice", site)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (!name.empty() && name.front() != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }

    SIZE_T offset = ExtensionOffset();
    SIZE_T bytes = offset + DeviceExtensionSize;
    // The offset cancels out, so this limits the extension alone: 65535 bytes pass and 65536 are
    // refused.
    if (bytes > 0xFFFF + offset) {
        Report(Rule::InvalidParameter, site, "IoCreateDevice: extension of %u bytes is too large", DeviceExtensionSize);
        return STATUS_INVALID_PARAMETER;
    }

    // Held until the device is registered, so that no other caller can take the name between the
    // collision check and its insertion.
    std::lock_guard<std::mutex> guard(Db().lock);
    Database &db = Db();
    // An explicit name wins over the flag. Otherwise the counter supplies one, so 10 gives
    // \Device\0000000a, and values whose name is taken are skipped.
    if (name.empty() && (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
        char text[32];
        do {
            std::snprintf(text, sizeof text, "\\Device\\%08x", db.nextAutoName++);
            name = Widen(text);
        } while (db.names.count(UpperCase(name)) != 0);
    }
    // Names are compared without regard to case. IoDeleteDevice builds its key in the same way, or
    // it would not find the entry again.
    std::u16string key = UpperCase(CanonicalName(name));
    if (!name.empty() && db.names.count(key) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // Device objects belong to the object manager, not to the driver's pool
    // (a driver that forgets to delete one is caught when its driver object
    // goes at unload).
    auto *memory = new UCHAR[bytes]();
    // FreeDeviceObject hands the same address and size to FreeMemory.
    yk::inuse::NewMemory(memory, bytes);
    auto *device = reinterpret_cast<PDEVICE_OBJECT>(memory);
    auto *objExt = reinterpret_cast<PDEVOBJ_EXTENSION>(memory + sizeof(DEVICE_OBJECT));
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // CountOpen refuses opens until the driver clears this flag.
    device->Flags = DO_DEVICE_INITIALIZING;
    if (Exclusive) {
        device->Flags |= DO_EXCLUSIVE;
    }
    if (!name.empty()) {
        device->Flags |= DO_DEVICE_HAS_NAME;
    }
    // The flag only asks for a generated name and is not kept as a characteristic of the device.
    device->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    device->DeviceExtension = DeviceExtensionSize != 0 ? memory + offset : nullptr;
    device->DeviceType = DeviceType;
    // A device on its own needs one stack location; attaching it to a stack raises this.
    device->StackSize = 1;
    InitializeListHead(&device->Queue.ListEntry);
    InitializeListHead(&device->DeviceQueue.DeviceListHead);
    // The event starts signaled, so the first waiter gets through and later ones wait until it is
    // set again.
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    objExt->Type = IO_TYPE_DEVICE;
    objExt->Size = sizeof(DEVOBJ_EXTENSION);
    objExt->DeviceObject = device;
    device->DeviceObjectExtension = objExt;

    auto record = std::make_unique<DeviceRecord>();
    record->device = device;
    record->name = name;
    record->extensionSize = DeviceExtensionSize;
    db.devices[device] = std::move(record);
    if (!name.empty()) {
        db.names[key] = NameEntry{NameKind::Device, name, device, {}};
    }
    // New devices go at the head of the driver's chain.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;

    // The initial reference is the one IoDeleteDevice drops. The callback frees the block when the
    // last reference goes, which may be later than the deletion.
    yk::ob::Register(device, yk::ob::Kind::Device, 1, [device] { FreeDeviceObject(device); });
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Deletion takes effect at once for names, new opens and attachments, but the memory stays while
// references remain.
extern "C" VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoDeleteDevice", site);
    if (DeviceObject == nullptr) {
        Report(Rule::NullParameter, site, "IoDeleteDevice(NULL)");
        return;
    }
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT upper = nullptr;
    {
        std::lock_guard<std::mutex> guard(Db().lock);
        DeviceRecord *record = FindDeviceLocked(DeviceObject);
        // A second deletion is caught here, before it could drop a reference that it does not own.
        if (record == nullptr || record->deleted) {
            Report(Rule::InvalidParameter, site, "IoDeleteDevice on %p, which is not a live device object",
                   static_cast<void *>(DeviceObject));
            return;
        }
        upper = DeviceObject->AttachedDevice;
        lower = record->attachedTo;
        // A bus driver deletes its PDO while handling REMOVE_DEVICE, before
        // the function driver above has detached: the memory stays until that
        // IoDetachDevice.
        record->heldForUpper = upper != nullptr;
        if (lower != nullptr) {
            // Leave the stack in one piece whatever the driver forgot.
            if (lower->AttachedDevice == DeviceObject) {
                lower->AttachedDevice = nullptr;
            }
            record->attachedTo = nullptr;
        }
        record->deleted = true;
        if (!record->name.empty()) {
            auto it = Db().names.find(UpperCase(CanonicalName(record->name)));
            // The entry is erased only if it still refers to this device. The name is then free
            // for a new device, even while this one's memory lingers.
            if (it != Db().names.end() && it->second.kind == NameKind::Device && it->second.device == DeviceObject) {
                Db().names.erase(it);
            }
        }
        // With opens still counted this does nothing, and the last DropOpen unlinks the device
        // instead.
        UnlinkLocked(record);
    }
    // This reference matches heldForUpper and is dropped by the IoDetachDevice of the device
    // above.
    if (upper != nullptr) {
        yk::ob::Reference(DeviceObject, site);
    }
    if (lower != nullptr) {
        Report(Rule::InvalidParameter, site,
               "IoDeleteDevice on device %p, which is still attached to device %p (IoDetachDevice first)",
               static_cast<void *>(DeviceObject), static_cast<void *>(lower));
    }
    // These checks and cleanups come before the last step because they need a device object that
    // still exists.
    CheckIrpsOutstandingAt(DeviceObject, site);
    ReportRemoveLockHoldsAtDelete(DeviceObject, site);
    ForgetPowerQueueOf(DeviceObject);
    ForgetWmiProvider(DeviceObject);
    ForgetInterfacesOf(DeviceObject);
    // The database lock has been released by now; the callback run for the last reference takes
    // it, and the mutex is not recursive.
    yk::ob::Dereference(DeviceObject, site);
}

// Returns the device directly below the source, which need not be the target. With B already on A,
// attaching C to A returns B, and C must send its IRPs there.
extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack", site);
    if (SourceDevice == nullptr || TargetDevice == nullptr) {
        Report(Rule::NullParameter, site, "IoAttachDeviceToDeviceStack(%p, %p)", static_cast<void *>(SourceDevice),
               static_cast<void *>(TargetDevice));
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *source = FindDeviceLocked(SourceDevice);
    if (source == nullptr || source->deleted || source->attachedTo != nullptr) {
        Report(Rule::InvalidParameter, site,
               "IoAttachDeviceToDeviceStack: source %p is not a live, unattached device object",
               static_cast<void *>(SourceDevice));
        return nullptr;
    }
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    DeviceRecord *target = FindDeviceLocked(top);
    // A source that is already the top of this stack would be attached to itself, and every climb
    // along AttachedDevice would then loop forever.
    if (target == nullptr || target->deleted || top == SourceDevice) {
        return nullptr;
    }
    top->AttachedDevice = SourceDevice;
    source->attachedTo = top;
    // An IRP needs one location for each device it passes. On a bottom device with size 1, the
    // next two get 2 and 3.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    // The stricter of the two requirements holds, so a buffer that suits the top device also suits
    // those below.
    SourceDevice->AlignmentRequirement = std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    SourceDevice->SectorSize = top->SectorSize;
    return top;
}

namespace {

// Reports when nothing is attached; `release` when the target's deferred
// deletion completes.
void DetachLocked(PDEVICE_OBJECT TargetDevice, const void *site, bool &release)
{
    // Unlike UnlinkLocked, this takes the lock itself and gives it up on return, so that the
    // caller can drop the reference without holding it.
    std::lock_guard<std::mutex> guard(Db().lock);
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (upper == nullptr) {
        Report(Rule::InvalidParameter, site, "IoDetachDevice: no device is attached to %p",
               static_cast<void *>(TargetDevice));
        return;
    }
    TargetDevice->AttachedDevice = nullptr;
    // Clearing both directions leaves the upper device free to be attached again or deleted
    // without a report.
    if (DeviceRecord *record = FindDeviceLocked(upper)) {
        record->attachedTo = nullptr;
    }
    DeviceRecord *target = FindDeviceLocked(TargetDevice);
    if (target != nullptr && target->heldForUpper) {
        // The target was deleted while attached to: its deletion completes now.
        target->heldForUpper = false;
        release = true;
    }
}

}  // namespace

extern "C" VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoDetachDevice", site);
    if (TargetDevice == nullptr) {
        Report(Rule::NullParameter, site, "IoDetachDevice(NULL)");
        return;
    }
    bool release = false;
    DetachLocked(TargetDevice, site, release);
    if (release) {
        // Balances the reference that IoDeleteDevice took for the upper device, and may free the
        // target, so it must not be used afterwards.
        yk::ob::Dereference(TargetDevice, site);
    }
}

// No reference is taken, so the result is reliable only while something else keeps the stack from
// changing. A device with nothing attached is returned itself.
extern "C" PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    CheckIrql(DISPATCH_LEVEL, "IoGetAttachedDevice", YK_CALLER());
    if (DeviceObject == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "IoGetAttachedDevice(NULL)");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(Db().lock);
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    return top;
}

extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "IoGetAttachedDeviceReference", site);
    if (DeviceObject == nullptr) {
        Report(Rule::NullParameter, site, "IoGetAttachedDeviceReference(NULL)");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(Db().lock);
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    // Taken before the lock is released, while the stack cannot change. The caller owns this
    // reference and has to drop it with ObDereferenceObject.
    yk::ob::Reference(top, site);
    return top;
}
