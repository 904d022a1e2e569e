// Private bookkeeping of the I/O manager services: the IRP table, the device
// database (device records, names, links, interfaces) and string helpers.
#pragma once

#include <wdm.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace yk::io {

// A pool tag written as on Windows: 'Irp ' == PoolTag("Irp ").
constexpr ULONG PoolTag(const char (&s)[5])
{
    return (ULONG(UCHAR(s[0])) << 24) | (ULONG(UCHAR(s[1])) << 16) | (ULONG(UCHAR(s[2])) << 8) | ULONG(UCHAR(s[3]));
}

// ---------------------------------------------------------------------------
// IRPs
// ---------------------------------------------------------------------------

// One IofCallDriver in flight on an IRP: the stack location the dispatch
// routine received, and what is known about its pending mark.
struct CallFrame {
    PIO_STACK_LOCATION location = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PDRIVER_DISPATCH routine = nullptr;
    UCHAR major = 0;
    UCHAR minor = 0;
    bool passed = false;          // completion went past the location
    bool passedMarked = false;    // ... and found SL_PENDING_RETURNED there
    bool returnedPending = false; // dispatch returned STATUS_PENDING first
};

struct IrpRecord {
    bool fromPool = false;       // IoAllocateIrp / AllocateIrp: IoFreeIrp frees it
    bool guarded = false;        // a spare location lies before the stack array
    bool sent = false;           // given to a driver and not completed since
    bool completed = false;      // completed past its last location
    std::vector<std::shared_ptr<CallFrame>> frames;
    std::function<void(PIRP)> finalizer;
};

// Guards every IrpRecord.
std::mutex &IrpLock();
// Record of `irp`; created when missing (caller holds IrpLock()).
IrpRecord &IrpRecordLocked(PIRP irp);
IrpRecord *FindIrpLocked(PIRP irp);
void ForgetIrpLocked(PIRP irp);

// Lays out an IRP over `packetSize` bytes at `irp` with its stack array at
// `stackBase`.
void InitializeIrpLayout(PIRP irp, USHORT packetSize, CCHAR stackSize, PIO_STACK_LOCATION stackBase);
// Pool-allocated IRP; `injectable` for allocations a driver asked for.
PIRP AllocateIrpInternal(CCHAR stackSize, bool chargeQuota, bool injectable, const void *site);

// MDL allocation; `injectable` for allocations a driver asked for.
PMDL AllocateMdlInternal(PVOID address, ULONG length, bool secondary, PIRP irp, bool injectable, const void *site);

// ---------------------------------------------------------------------------
// Device database
// ---------------------------------------------------------------------------

struct DeviceRecord {
    PDEVICE_OBJECT device = nullptr;
    std::u16string name;                // "\Device\..." or empty
    PDEVICE_OBJECT attachedTo = nullptr; // the device below
    bool deleted = false;
    bool heldForUpper = false;           // deleted while a device was attached on top
    bool onDriverChain = true;           // off once deleted and no open is counted
    SIZE_T extensionSize = 0;
    // Physical device object data (Plug and Play manager).
    bool pdo = false;
    std::u16string instanceId;
    std::map<int, std::vector<uint8_t>> properties;
    // Power states recorded by PoSetPowerState.
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
};

enum class NameKind { Device, Link };

struct NameEntry {
    NameKind kind;
    std::u16string display;        // the name as created
    PDEVICE_OBJECT device = nullptr; // Device
    std::u16string target;          // Link
};

struct InterfaceRecord {
    PDEVICE_OBJECT pdo;
    GUID interfaceClass;
    std::u16string linkName;        // "\??\USB#...#{guid}"
    bool enabled = false;
};

struct Database {
    std::mutex lock;
    std::unordered_map<PDEVICE_OBJECT, std::unique_ptr<DeviceRecord>> devices;
    std::map<std::u16string, NameEntry> names;  // key: upper-cased name
    std::vector<InterfaceRecord> interfaces;
    ULONG nextAutoName = 1;
};

Database &Db();
// Caller holds Db().lock.
DeviceRecord *FindDeviceLocked(PDEVICE_OBJECT device);

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

// Copy of a counted string; false (after a report naming `routine`) when it
// is malformed.
bool ToU16(PCUNICODE_STRING s, std::u16string *out, const char *routine, const void *site);
std::u16string UpperCase(std::u16string_view s);
// "\DosDevices\X", "\GLOBAL??\X", "\\.\X" become "\??\X".
std::u16string CanonicalName(std::u16string_view s);
std::string Narrow(std::u16string_view s);
std::u16string Widen(std::string_view s);
// Allocates a UNICODE_STRING buffer from pool (freed with RtlFreeUnicodeString).
bool MakeUnicodeString(std::u16string_view s, PUNICODE_STRING out, const void *site);
std::u16string GuidText(const GUID &guid, bool upper);

// Forget-hooks run by IoDeleteDevice (remove locks, WMI registration).
void ForgetRemoveLocksIn(PDEVICE_OBJECT device, const void *site);
void ForgetWmiProvider(PDEVICE_OBJECT device);
void ForgetInterfacesOf(PDEVICE_OBJECT device);

}  // namespace yk::io
