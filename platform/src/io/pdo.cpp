// Physical device objects: instance paths, properties (IoGetDeviceProperty)
// and device interfaces.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {
namespace {

// Keeps what is known about physical device objects: the mark and instance path set by
// RegisterPdo, a map of properties held as raw bytes, and the interfaces registered for them. The
// typed setters turn their values into bytes and end in SetDeviceProperty, and IoGetDeviceProperty
// copies those bytes out. An interface is first registered disabled, and enabling it adds a
// symbolic link to the shared name table. Records, interfaces and names are all guarded by
// Db().lock, a plain mutex, so the helpers that take it must not be called with it held.
std::vector<uint8_t> Bytes(std::u16string_view s)
{
    // The extra zeroed unit becomes the terminator and counts in the size: with a two-byte WCHAR,
    // "AB" gives 6 bytes and an empty string gives 2.
    std::vector<uint8_t> out((s.size() + 1) * sizeof(WCHAR), 0);
    std::memcpy(out.data(), s.data(), s.size() * sizeof(WCHAR));
    return out;
}

// Interface link name: the instance path with '\' turned into '#', then the
// class GUID (and the reference string when there is one).
std::u16string InterfaceLinkName(const std::u16string &instanceId, const GUID &cls, const std::u16string &reference)
{
    std::u16string path = instanceId;
    std::replace(path.begin(), path.end(), u'\\', u'#');
    std::u16string name = u"\\??\\" + path + u"#" + GuidText(cls, false);
    if (!reference.empty()) {
        name += u"\\" + reference;
    }
    return name;
}

}  // namespace

// Turns an existing device record into a PDO; a device without a record is ignored. Calling it
// again replaces the instance path but keeps the name.
void RegisterPdo(PDEVICE_OBJECT pdo, std::u16string_view instanceId)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(pdo);
    if (record == nullptr) {
        return;
    }
    record->pdo = true;
    record->instanceId = instanceId;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    if (record->name.empty()) {
        // A PDO always has a name; give one to a PDO created without.
        char text[32];
        std::u16string name;
        // The counter is printed as eight hex digits, so 0x1a gives \Device\0000001a. A driver may
        // have taken such a name itself, so the loop moves on until one is free. The lock is held
        // from this test to the insertion below, so no other thread can claim the name in between.
        do {
            std::snprintf(text, sizeof text, "\\Device\\%08x", Db().nextAutoName++);
            name = Widen(text);
        } while (Db().names.count(UpperCase(name)) != 0);
        record->name = name;
        Db().names[UpperCase(name)] = NameEntry{NameKind::Device, name, pdo, {}};
        pdo->Flags |= DO_DEVICE_HAS_NAME;
    }
}

bool IsPdo(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(device);
    return record != nullptr && record->pdo;
}

// Returns a copy, which stays valid after the lock is released. An unknown device gives an empty
// string, the same as a record whose path is empty.
std::u16string PdoInstanceId(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    DeviceRecord *record = FindDeviceLocked(pdo);
    return record == nullptr ? std::u16string() : record->instanceId;
}

// Replaces an earlier value of the same property. An unknown device is ignored without a report,
// so the caller cannot tell that nothing was stored.
void SetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, std::vector<uint8_t> value)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    if (DeviceRecord *record = FindDeviceLocked(pdo)) {
        record->properties[property] = std::move(value);
    }
}

void SetDevicePropertyString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, std::u16string_view value)
{
    SetDeviceProperty(pdo, property, Bytes(value));
}

void SetDevicePropertyMultiString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                                  const std::vector<std::u16string> &values)
{
    std::u16string joined;
    // Each string gets its own terminator here. {"A", "BC"} becomes A, 0, B, C, 0, and with the
    // last terminator takes 6 units; an empty list leaves just that one terminator.
    for (const std::u16string &v : values) {
        joined += v;
        joined.push_back(0);
    }
    SetDeviceProperty(pdo, property, Bytes(joined));  // Bytes adds the final terminator
}

void SetDevicePropertyUlong(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG value)
{
    std::vector<uint8_t> bytes(sizeof value);
    // The value is stored in the machine's own byte order, so a driver can read it back directly
    // into a ULONG.
    std::memcpy(bytes.data(), &value, sizeof value);
    SetDeviceProperty(pdo, property, std::move(bytes));
}

// The result is a snapshot of link names: an interface may be disabled or forgotten as soon as the
// lock is released.
std::vector<std::u16string> EnabledInterfaces(const GUID &interfaceClass)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    std::vector<std::u16string> out;
    for (const InterfaceRecord &i : Db().interfaces) {
        if (i.enabled && IsEqualGUID(&i.interfaceClass, &interfaceClass)) {
            out.push_back(i.linkName);
        }
    }
    return out;
}

void ForgetInterfacesOf(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Db().lock);
    std::erase_if(Db().interfaces, [&](const InterfaceRecord &i) {
        if (i.pdo != device) {
            return false;
        }
        // Only an enabled interface has put its link into the name table. A name equal to that of
        // a disabled one could belong to something else, so it is left alone.
        if (i.enabled) {
            Db().names.erase(UpperCase(i.linkName));
        }
        return true;
    });
}

}  // namespace yk::io

using namespace yk::io;

// Supports the usual two calls: the first with a zero length to learn the size, the second with a
// buffer that is large enough. For the name \Device\0000001a, the first returns
// STATUS_BUFFER_TOO_SMALL with *ResultLength set to 34, which is 16 characters and a terminator at
// two bytes each.
extern "C" NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                        ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoGetDeviceProperty", site);
    if (DeviceObject == nullptr || ResultLength == nullptr) {
        Report(Rule::NullParameter, site, "IoGetDeviceProperty: %s is NULL",
               DeviceObject == nullptr ? "DeviceObject" : "ResultLength");
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    if (PropertyBuffer == nullptr && BufferLength != 0) {
        Report(Rule::InvalidParameter, site, "IoGetDeviceProperty: NULL buffer of %u bytes", BufferLength);
        return STATUS_INVALID_PARAMETER;
    }
    // The value is copied under the lock and handed to the driver's buffer after it, so the lock
    // is not held while caller memory is written.
    std::vector<uint8_t> value;
    {
        std::lock_guard<std::mutex> guard(Db().lock);
        DeviceRecord *record = FindDeviceLocked(DeviceObject);
        if (record == nullptr || !record->pdo || record->deleted) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        auto it = record->properties.find(DeviceProperty);
        if (it != record->properties.end()) {
            // A value that was set explicitly wins; the record's own name is used only when no
            // object name property was stored.
            value = it->second;
        } else if (DeviceProperty == DevicePropertyPhysicalDeviceObjectName) {
            value = Bytes(record->name);
        } else {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    *ResultLength = static_cast<ULONG>(value.size());
    if (BufferLength < value.size()) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(PropertyBuffer, value.data(), value.size());
    return STATUS_SUCCESS;
}

// Registering the same PDO, class and reference string again adds no second record, but still
// returns the link name. Names are compared without regard to case. A new record starts disabled,
// so the name does not resolve until IoSetDeviceInterfaceState enables it.
extern "C" NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                              PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoRegisterDeviceInterface", site);
    if (PhysicalDeviceObject == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
        Report(Rule::NullParameter, site, "IoRegisterDeviceInterface: PDO, class GUID and link name are required");
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string reference;
    if (ReferenceString != nullptr && !ToU16(ReferenceString, &reference, "IoRegisterDeviceInterface", site)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string linkName;
    {
        std::lock_guard<std::mutex> guard(Db().lock);
        DeviceRecord *record = FindDeviceLocked(PhysicalDeviceObject);
        if (record == nullptr || !record->pdo || record->deleted) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        linkName = InterfaceLinkName(record->instanceId, *InterfaceClassGuid, reference);
        auto &list = Db().interfaces;
        bool known = std::any_of(list.begin(), list.end(), [&](const InterfaceRecord &i) {
            return UpperCase(i.linkName) == UpperCase(linkName);
        });
        if (!known) {
            list.push_back(InterfaceRecord{PhysicalDeviceObject, *InterfaceClassGuid, linkName, false});
        }
    }
    // Runs after the lock is released. If it fails, the record remains, and a repeated call finds
    // it and only has to build the string again.
    if (!MakeUnicodeString(linkName, SymbolicLinkName, site)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoSetDeviceInterfaceState", site);
    std::u16string link;
    if (!ToU16(SymbolicLinkName, &link, "IoSetDeviceInterfaceState", site)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string key = UpperCase(CanonicalName(link));
    std::lock_guard<std::mutex> guard(Db().lock);
    auto &list = Db().interfaces;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const InterfaceRecord &i) { return UpperCase(i.linkName) == key; });
    if (it == list.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    bool enable = Enable != FALSE;
    if (it->enabled == enable) {
        // Enabling twice is reported as informational; disabling twice is
        // harmless.
        return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_SUCCESS;
    }
    if (enable) {
        // The device may have been deleted since registration, so it is looked up again. Only
        // enabling needs this; an interface can still be disabled after its device is marked
        // deleted.
        DeviceRecord *record = FindDeviceLocked(it->pdo);
        if (record == nullptr || record->deleted) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // The link takes the device name as it is now and is stored under the same key that
        // disabling erases.
        Db().names[key] = NameEntry{NameKind::Link, it->linkName, nullptr, record->name};
    } else {
        Db().names.erase(key);
    }
    // Set last, so an enable refused above leaves the record disabled, in step with the name
    // table.
    it->enabled = enable;
    return STATUS_SUCCESS;
}
