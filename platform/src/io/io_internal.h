// Private bookkeeping of the I/O manager services: the IRP table, the device
// database (device records, names, links, interfaces) and string helpers.
#pragma once

#include <wdm.h>

#include <atomic>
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
// routine received, and what is known about its pending mark and its return.
// Frames live in their IRP's record (a few inline, more from the heap) and
// are reused, so a call allocates nothing.
struct CallFrame {
    PIRP irp = nullptr;
    PIO_STACK_LOCATION location = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PDRIVER_DISPATCH routine = nullptr;
    uint32_t seq = 0;              // tells the frame from the record's others
    UCHAR major = 0;
    UCHAR minor = 0;
    bool markedOnEntry = false;    // the location came marked pending (IoSkip... by a caller that marked it)
    bool passed = false;           // completion went past the location
    bool passedMarked = false;     // ... and found SL_PENDING_RETURNED there
    bool returned = false;         // the dispatch routine has returned
    bool returnedPending = false;  // ... STATUS_PENDING
    NTSTATUS returnedStatus = STATUS_SUCCESS;
    bool reached = false;          // completion came back up to the location (the driver has the IRP again)
    bool inUse = false;
    bool onHeap = false;
    bool orphan = false;           // the IRP was reinitialised while the routine ran
    CallFrame *next = nullptr;     // the record's frames, newest first
    // The device's outstanding list (frames whose driver holds the IRP
    // pending), kept so that deleting a device looks only at its own.
    bool listed = false;
    CallFrame *outPrev = nullptr;
    CallFrame *outNext = nullptr;
};

// A query or set power IRP at the location of the device it was sent to:
// that device's driver starts the next power IRP of its kind (system or
// device power) with PoStartNextPowerIrp while the location is current.
struct PowerLocation {
    PIO_STACK_LOCATION location = nullptr;
    PDEVICE_OBJECT device = nullptr;
    POWER_STATE_TYPE type = SystemPowerState;
    bool started = false;
};

struct IrpRecord {
    IrpRecord() = default;
    IrpRecord(const IrpRecord &) = delete;
    IrpRecord &operator=(const IrpRecord &) = delete;
    ~IrpRecord();

    uint64_t id = 0;             // new for every (re)initialisation of the IRP
    bool fromPool = false;       // IoAllocateIrp / AllocateIrp: IoFreeIrp frees it
    bool guarded = false;        // a spare location lies before the stack array
    bool driverAllocated = false;  // a driver's own IRP: a completion routine must stop its completion
    bool threaded = false;       // built for a thread (IoBuild...): finished by an APC to that thread
    bool sent = false;           // given to a driver and not completed since
    bool completed = false;      // completed past its last location
    bool walkedOut = false;      // a completion went past every location (maybe stopped at the top)
    bool watched = false;        // on the pending-time watch
    ULONGLONG sentAt = 0;        // interrupt time of the send (for the pending-time report)
    // Completion in progress: how many IofCompleteRequest walks are going
    // up the locations now (a walk inside a completion routine does not
    // count: the routine's driver owns the IRP meanwhile and may hand it on),
    // and how many walks ever began.
    int activeWalks = 0;
    uint64_t completions = 0;
    CallFrame *frames = nullptr;  // newest first
    uint32_t nextSeq = 1;
    std::vector<PowerLocation> power;
    std::function<void(PIRP)> finalizer;
    // A pool IRP's record: a dispatch or completion routine running on the
    // IRP pins it, and IoFreeIrp meanwhile frees the IRP but leaves the
    // record to the last unpin (the routine's caller looks at it on return).
    int pins = 0;
    bool freeDeferred = false;  // the IRP is freed
    std::mutex lock;  // a pool IRP's own; the shared table's lock guards the others
    CallFrame inlineFrames[4];

    // Starts afresh for a (re)initialised IRP; frames whose dispatch routine
    // still runs stay for it to find on return.
    void Reset(bool fromPoolIn, bool guardedIn, bool driverAllocatedIn);
    CallFrame &NewFrame();
    CallFrame *FindFrame(uint32_t seq);
    void ReleaseFrame(CallFrame *frame);
};

// A dispatch or completion routine is about to run on an IRP: what finds the
// IRP's record again afterwards, the IRP's memory possibly freed meanwhile.
struct IrpPin {
    PIRP irp = nullptr;
    IrpRecord *pooled = nullptr;  // the record in front of a pool IRP (pinned)
    uint64_t id = 0;
};

// Holds the lock over one IRP's record: a pool IRP's own lock, or the shared
// table's for an IRP laid out in other memory.
class IrpAccess {
public:
    explicit IrpAccess(PIRP irp);
    // The record `pin` was taken on, if the IRP is still the one it was
    // (`anyGeneration`: or reinitialised since).
    IrpAccess(const IrpPin &pin, bool anyGeneration);
    IrpAccess(const IrpAccess &) = delete;
    IrpAccess &operator=(const IrpAccess &) = delete;

    IrpRecord *Find() const { return record_; }
    // Created when missing.
    IrpRecord &Get();
    IrpPin Pin();
    // Drops `pin`; true when IoFreeIrp came meanwhile and the IRP is gone
    // (its record deleted here by the last unpin, after the lock is let go).
    bool Unpin(const IrpPin &pin);
    // Removes the record (the IRP's memory goes).
    void Forget();
    ~IrpAccess();

private:
    PIRP irp_;
    IrpRecord *record_ = nullptr;
    bool pooled_ = false;
    IrpRecord *pinned_ = nullptr;
    std::unique_lock<std::mutex> lock_;
    bool freeAfter_ = false;
};

// Starts a fresh record for `irp`, keeping how its memory came about.
IrpRecord &ResetIrpRecord(IrpAccess &access, bool fromPool, bool guarded, bool driverAllocated);
// Memory [start, start + bytes) is to be freed: reports each IRP there that
// was sent to a driver and not completed (true when there is one).
bool ReportIrpsHeldIn(const void *start, SIZE_T bytes, const void *site);
// Memory [start, start + bytes) is freed: the IRP records there go.
void ForgetIrpsIn(const void *start, SIZE_T bytes);
// IoDeleteDevice: reports the IRPs `device`'s driver has pended and not
// given back.
void CheckIrpsOutstandingAt(PDEVICE_OBJECT device, const void *site);
// The frame's dispatch routine returned STATUS_PENDING and completion has
// not come back to it, or no longer so: the device's outstanding list
// follows (caller holds the frame's IRP's lock).
void UpdateOutstanding(CallFrame &frame);
// The IRP was sent or handed on (caller holds its lock): the optional
// pending-time report watches it.
void WatchPendingTime(PIRP irp, IrpRecord &record);
// The IRP was completed, reinitialised or freed: no longer watched.
void UnwatchPendingTime(IrpRecord &record);

// IofCallDriver and PoCallDriver: `routineName` names the entry.
NTSTATUS CallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const void *site, const char *routineName);
// PoCallDriver: power IRPs of a device are held back until the previous
// one's PoStartNextPowerIrp.
NTSTATUS SendPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, const void *site, const char *routineName);
// Completion went past the location of a query or set power IRP whose
// driver never called PoStartNextPowerIrp: reported, and the device takes
// its next power IRP.
void ReportStartNextMissing(const PowerLocation &power);
// IoSetCancelRoutine without the verifier's check (the I/O manager's own use).
PDRIVER_CANCEL ExchangeCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);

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

// Remove locks in a device's extension: their holds are reported at
// IoDeleteDevice, but the locks are known until the extension's memory goes.
// A request the I/O manager sent before the deletion (it holds a reference
// on the device) may still reach the driver, whose acquire then fails with
// STATUS_DELETE_PENDING on the removed lock.
void ReportRemoveLockHoldsAtDelete(PDEVICE_OBJECT device, const void *site);
void ForgetRemoveLocksIn(const void *start, SIZE_T bytes);
// Forget-hooks run by IoDeleteDevice (WMI registration, interfaces, power queue).
void ForgetWmiProvider(PDEVICE_OBJECT device);
void ForgetInterfacesOf(PDEVICE_OBJECT device);
void ForgetPowerQueueOf(PDEVICE_OBJECT device);

}  // namespace yk::io
