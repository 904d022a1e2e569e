// IRP allocation, initialisation, reuse and release.
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "internal/apc.h"
#include "internal/pool.h"
#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {
namespace {

constexpr ULONG kIrpTag = PoolTag("Irp ");
// IRP.AllocationFlags values.
constexpr UCHAR kQuotaCharged = 0x01;
constexpr UCHAR kFixedSize = 0x04;
// The system's own: the IRP's record lies in front of it, in the same block.
constexpr UCHAR kRecordInFront = 0x80;

// A pool IRP leads to its record from in front of the IRP, in the same
// block, as Windows keeps its bookkeeping with the IRP: reaching it takes no
// lookup and no lock shared with other IRPs. The record itself outlives the
// block while a routine that ran on the IRP still looks at it.
struct IrpHeader {
    IrpRecord *record = nullptr;
    PIRP irp = nullptr;
};
// Rounded up to a multiple of 16, so the IRP keeps the block's alignment up to 16 bytes. Two
// 8-byte pointers give 16, and two 4-byte pointers (8 bytes) also give 16.
constexpr SIZE_T kHeaderBytes = (sizeof(IrpHeader) + 15) & ~SIZE_T(15);

IrpHeader *HeaderOf(PIRP irp)
{
    return reinterpret_cast<IrpHeader *>(reinterpret_cast<PUCHAR>(irp) - kHeaderBytes);
}

// The order of the tests matters: the header in front is read only once the type and the flag say
// there is one. The back pointer must then name this very IRP; FreePooledIrp clears it.
bool Pooled(PIRP irp)
{
    return irp->Type == IO_TYPE_IRP && (irp->AllocationFlags & kRecordInFront) != 0 && HeaderOf(irp)->irp == irp;
}

// IRPs laid out in memory of a driver's own (IoInitializeIrp): their records,
// by address, so that freeing the memory finds them.
struct SideTable {
    std::mutex lock;
    // The order by address lets a freed range be found with lower_bound, and map nodes do not
    // move, so an IrpAccess can keep a pointer to a record while others are inserted.
    std::map<PIRP, IrpRecord> records;
};

SideTable &Side()
{
    // Allocated once and never destroyed, so the table still works for calls made while static
    // objects are being torn down.
    static SideTable &t = *new SideTable;
    return t;
}

uint64_t NewId()
{
    // Only uniqueness matters, so relaxed order is enough. Counting starts at 1 because 0 is the
    // default id of records and pins.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Frees the block but not the record, which IoFreeIrp or the last Unpin deletes. The flag and the
// back pointer are cleared first so that Pooled no longer accepts the address.
void FreePooledIrp(PIRP irp, const void *site)
{
    IrpHeader *header = HeaderOf(irp);
    irp->AllocationFlags = 0;
    header->irp = nullptr;
    yk::pool::Free(header, kIrpTag, site);
}

// With `guarded` the array starts one location later, and the location directly behind the IRP is
// the spare.
PIO_STACK_LOCATION StackBase(PIRP irp, bool guarded)
{
    auto *base = reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<PUCHAR>(irp) + sizeof(IRP));
    return guarded ? base + 1 : base;
}

}  // namespace

IrpRecord::~IrpRecord()
{
    UnwatchPendingTime(*this);
    // ReleaseFrame unlinks the head each time, which is what ends this loop.
    while (frames != nullptr) {
        ReleaseFrame(frames);
    }
}

// `pins`, `freeDeferred` and `nextSeq` are left as they are: pins belong to routines still
// running, and continued numbering keeps orphaned frames distinct from new ones.
void IrpRecord::Reset(bool fromPoolIn, bool guardedIn, bool driverAllocatedIn)
{
    UnwatchPendingTime(*this);
    for (CallFrame *frame = frames, *next = nullptr; frame != nullptr; frame = next) {
        next = frame->next;
        if (frame->returned) {
            ReleaseFrame(frame);
        } else {
            frame->orphan = true;  // its routine still runs: judged and released on return
        }
    }
    // The new id makes earlier pins stale: an IrpAccess built from one finds no record unless it
    // asks for any generation.
    id = NewId();
    fromPool = fromPoolIn;
    guarded = guardedIn;
    driverAllocated = driverAllocatedIn;
    threaded = sent = completed = walkedOut = false;
    sentAt = 0;
    activeWalks = 0;
    completions = 0;
    power.clear();
    finalizer = nullptr;
}

// The first free inline slot is taken. With four frames in use the fifth comes from the heap, and
// `onHeap` tells ReleaseFrame which way to dispose of it.
CallFrame &IrpRecord::NewFrame()
{
    CallFrame *frame = nullptr;
    for (CallFrame &slot : inlineFrames) {
        if (!slot.inUse) {
            frame = &slot;
            break;
        }
    }
    if (frame == nullptr) {
        frame = new CallFrame;
        frame->onHeap = true;
    }
    frame->inUse = true;
    frame->seq = nextSeq++;
    frame->next = frames;
    frames = frame;
    return *frame;
}

CallFrame *IrpRecord::FindFrame(uint32_t seq)
{
    for (CallFrame *frame = frames; frame != nullptr; frame = frame->next) {
        if (frame->seq == seq) {
            return frame;
        }
    }
    return nullptr;
}

void IrpRecord::ReleaseFrame(CallFrame *frame)
{
    for (CallFrame **link = &frames; *link != nullptr; link = &(*link)->next) {
        if (*link == frame) {
            *link = frame->next;
            break;
        }
    }
    // Clearing `returnedPending` ends the condition for being outstanding, so UpdateOutstanding
    // takes the frame off the device's list before its memory is deleted or wiped; otherwise the
    // neighbours would keep a dangling link.
    if (frame->listed) {
        frame->returnedPending = false;
        UpdateOutstanding(*frame);
    }
    // An inline slot is reset instead, which also clears `inUse` and makes it available to
    // NewFrame.
    if (frame->onHeap) {
        delete frame;
    } else {
        *frame = CallFrame{};
    }
}

IrpAccess::IrpAccess(PIRP irp) : irp_(irp)
{
    if (Pooled(irp)) {
        pooled_ = true;
        record_ = HeaderOf(irp)->record;
        lock_ = std::unique_lock<std::mutex>(record_->lock);
        return;
    }
    // The shared lock is held even when no record is found, so Get can insert one later without
    // locking again.
    lock_ = std::unique_lock<std::mutex>(Side().lock);
    auto it = Side().records.find(irp);
    record_ = it == Side().records.end() ? nullptr : &it->second;
}

IrpAccess::IrpAccess(const IrpPin &pin, bool anyGeneration) : irp_(pin.irp)
{
    // The IRP itself is not read here, as it may have been freed since the pin was taken. The pin
    // keeps a pool record alive, so its lock can be taken directly.
    if (pin.pooled != nullptr) {
        pooled_ = true;
        pinned_ = pin.pooled;
        lock_ = std::unique_lock<std::mutex>(pin.pooled->lock);
        // A pin with id 7 on a record that was reset to id 9 yields null, unless `anyGeneration`
        // is set.
        record_ = anyGeneration || pin.pooled->id == pin.id ? pin.pooled : nullptr;
        return;
    }
    lock_ = std::unique_lock<std::mutex>(Side().lock);
    auto it = Side().records.find(pin.irp);
    if (it != Side().records.end() && (anyGeneration || it->second.id == pin.id)) {
        record_ = &it->second;
    }
}

IrpRecord &IrpAccess::Get()
{
    if (record_ == nullptr) {
        // The record is built in place because IrpRecord cannot be copied or moved.
        auto [it, added] = Side().records.try_emplace(irp_);
        it->second.id = NewId();
        record_ = &it->second;
    }
    return *record_;
}

IrpPin IrpAccess::Pin()
{
    IrpRecord &record = Get();
    // Only pool records are counted. A side-table record may be erased while a routine runs, so
    // its pin is looked up again by address and id.
    if (pooled_) {
        ++record.pins;
    }
    return IrpPin{irp_, pooled_ ? &record : nullptr, record.id};
}

// With two pins on a freed IRP, the first Unpin leaves one and returns true without deleting; the
// second reaches zero and sets `freeAfter_`. Both callers learn that the IRP is gone.
bool IrpAccess::Unpin(const IrpPin &pin)
{
    if (pin.pooled == nullptr) {
        return false;
    }
    pinned_ = pin.pooled;
    IrpRecord &record = *pin.pooled;
    --record.pins;
    if (record.freeDeferred && record.pins == 0) {
        freeAfter_ = true;
    }
    return record.freeDeferred;
}

void IrpAccess::Forget()
{
    // A pool record is left alone, since its lifetime follows the pins and IoFreeIrp.
    if (!pooled_ && record_ != nullptr) {
        Side().records.erase(irp_);
        record_ = nullptr;
    }
}

IrpAccess::~IrpAccess()
{
    // The mutex lives inside the record that may be deleted next, so it must be unlocked first.
    if (lock_.owns_lock()) {
        lock_.unlock();
    }
    if (freeAfter_) {
        delete pinned_;
    }
}

IrpRecord &ResetIrpRecord(IrpAccess &access, bool fromPool, bool guarded, bool driverAllocated)
{
    IrpRecord &record = access.Get();
    record.Reset(fromPool, guarded, driverAllocated);
    return record;
}

// The IRPs are collected under the lock and reported after it is released, so Report never runs
// with the side table locked. An IRP counts by its start address: for 0x100 bytes at 0x1000, from
// 0x1000 up to 0x10FF.
bool ReportIrpsHeldIn(const void *start, SIZE_T bytes, const void *site)
{
    std::vector<PIRP> held;
    {
        std::lock_guard<std::mutex> guard(Side().lock);
        auto &records = Side().records;
        for (auto it = records.lower_bound(static_cast<PIRP>(const_cast<void *>(start)));
             it != records.end() && reinterpret_cast<const char *>(it->first) < static_cast<const char *>(start) + bytes;
             ++it) {
            if (it->second.sent) {
                held.push_back(it->first);
            }
        }
    }
    for (PIRP irp : held) {
        Report(Rule::IrpFreedInUse, site,
               "memory freed while it holds IRP %p, which was sent to a driver and has not been completed; the "
               "memory stays",
               static_cast<void *>(irp));
    }
    return !held.empty();
}

void ForgetIrpsIn(const void *start, SIZE_T bytes)
{
    std::lock_guard<std::mutex> guard(Side().lock);
    auto &records = Side().records;
    auto it = records.lower_bound(static_cast<PIRP>(const_cast<void *>(start)));
    while (it != records.end() && reinterpret_cast<const char *>(it->first) < static_cast<const char *>(start) + bytes) {
        // Erasing runs the record's destructor, which ends its pending-time watch and releases its
        // frames, all under the table's lock.
        it = records.erase(it);
    }
}

void InitializeIrpLayout(PIRP irp, USHORT packetSize, CCHAR stackSize, PIO_STACK_LOCATION stackBase)
{
    // This also wipes AllocationFlags, so callers handling a pool IRP must put the flags back
    // afterwards.
    std::memset(irp, 0, sizeof(IRP));
    std::memset(stackBase, 0, sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stackSize));
    irp->Type = IO_TYPE_IRP;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    // No location is current yet. With three locations CurrentLocation is 4 and the pointer stands
    // one past the array, so the next location is the last element, index 2.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = stackBase + stackSize;
}

// Pool IRPs carry one spare stack location in front of the stack array, so a
// driver that writes the "next" location of an IRP that has none left (the
// overrun that IofCallDriver reports) writes into the spare and not into the
// IRP header.
PIRP AllocateIrpInternal(CCHAR stackSize, bool chargeQuota, bool injectable, const void *site)
{
    if (stackSize < 1) {
        Report(Rule::InvalidParameter, site, "IoAllocateIrp with a stack size of %d", stackSize);
        return nullptr;
    }
    // The block holds the header, the IRP, the spare and the stack array. For a stack size of 2
    // there is room for three locations, while the IRP's Size and StackCount leave the spare out.
    SIZE_T bytes = kHeaderBytes + IoSizeOfIrp(stackSize) + sizeof(IO_STACK_LOCATION);
    auto *block = static_cast<PUCHAR>(pool::Allocate(NonPagedPool, bytes, kIrpTag, site, injectable));
    if (block == nullptr) {
        return nullptr;
    }
    auto *irp = reinterpret_cast<PIRP>(block + kHeaderBytes);
    auto *header = new (block) IrpHeader;
    header->record = new IrpRecord;
    header->irp = irp;
    InitializeIrpLayout(irp, IoSizeOfIrp(stackSize), stackSize, StackBase(irp, true));
    // The layout call clears memory only from the guarded base onwards, so the spare is zeroed
    // separately.
    std::memset(StackBase(irp, false), 0, sizeof(IO_STACK_LOCATION));
    // Set after the layout, which zeroes the flags. Until then Pooled would reject the IRP.
    irp->AllocationFlags =
        static_cast<UCHAR>(kRecordInFront | kFixedSize | (chargeQuota ? kQuotaCharged : 0));
    header->record->Reset(true, true, false);
    return irp;
}

PIRP AllocateIrp(CCHAR stackSize) { return AllocateIrpInternal(stackSize, false, false, YK_CALLER()); }

// Must follow any initialisation or reuse of the IRP, because Reset drops the finalizer.
void SetIrpFinalizer(PIRP irp, std::function<void(PIRP)> finalizer)
{
    IrpAccess access(irp);
    access.Get().finalizer = std::move(finalizer);
}

}  // namespace yk::io

using namespace yk::io;

extern "C" PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    CheckIrql(DISPATCH_LEVEL, "IoAllocateIrp", YK_CALLER());
    PIRP irp = AllocateIrpInternal(StackSize, ChargeQuota != FALSE, true, YK_CALLER());
    if (irp != nullptr) {
        IrpAccess access(irp);
        // AllocateIrpInternal marks the record as the system's own; an IRP a driver asked for is
        // told apart here.
        access.Get().driverAllocated = true;
    }
    return irp;
}

extern "C" VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    CheckIrql(DISPATCH_LEVEL, "IoInitializeIrp", YK_CALLER());
    if (Irp == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "IoInitializeIrp(NULL)");
        return;
    }
    if (StackSize < 1 || PacketSize < IoSizeOfIrp(StackSize)) {
        Report(Rule::InvalidParameter, YK_CALLER(),
               "IoInitializeIrp: packet of %u bytes is too small for %d stack locations (needs %u)", PacketSize,
               StackSize, StackSize < 1 ? 0u : static_cast<unsigned>(IoSizeOfIrp(StackSize)));
        return;
    }
    // A pool IRP laid out afresh keeps its record in front; other memory is
    // known by its address.
    bool pooled = Irp->Type == IO_TYPE_IRP && (Irp->AllocationFlags & kRecordInFront) != 0 &&
                  yk::pool::BlockSize(HeaderOf(Irp)) >= kHeaderBytes + sizeof(IRP) && HeaderOf(Irp)->irp == Irp;
    // The caller's memory may hold leftover bytes that look like a pool IRP. Dropping the flag
    // keeps IrpAccess from following a header that is not there.
    if (!pooled && Irp->Type == IO_TYPE_IRP && (Irp->AllocationFlags & kRecordInFront) != 0) {
        Irp->AllocationFlags = 0;
    }
    IrpAccess access(Irp);
    IrpRecord *existing = access.Find();
    bool guarded = existing != nullptr && existing->guarded;
    bool fromPool = existing != nullptr && existing->fromPool;
    // Read before the layout wipes them; they are restored only for a pool IRP, which needs the
    // flag to lead to its record.
    UCHAR flags = Irp->AllocationFlags;
    auto *base = reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<PUCHAR>(Irp) + sizeof(IRP));
    InitializeIrpLayout(Irp, PacketSize, StackSize, guarded ? base + 1 : base);
    if (fromPool) {
        Irp->AllocationFlags = flags;
    }
    // A driver lays out its own IRP here (or starts one of its pool IRPs
    // afresh): its completion must end in its own completion routine.
    ResetIrpRecord(access, fromPool, guarded, true);
}

extern "C" VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    CheckIrql(DISPATCH_LEVEL, "IoReuseIrp", YK_CALLER());
    if (Irp == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "IoReuseIrp(NULL)");
        return;
    }
    IrpAccess access(Irp);
    IrpRecord &record = access.Get();
    // Both refusals come before any change, so a rejected IRP keeps its contents and its record.
    if (record.sent) {
        Report(Rule::IrpFreedInUse, YK_CALLER(), "IoReuseIrp on IRP %p, which a driver still holds (not completed)",
               static_cast<void *>(Irp));
        return;
    }
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) {
        Report(Rule::IrpFreedInUse, YK_CALLER(), "IoReuseIrp on IRP %p, which still has a cancel routine set",
               static_cast<void *>(Irp));
        return;
    }
    UCHAR flags = Irp->AllocationFlags;
    auto *base = reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<PUCHAR>(Irp) + sizeof(IRP));
    InitializeIrpLayout(Irp, Irp->Size, Irp->StackCount, record.guarded ? base + 1 : base);
    // Without the flags a pool IRP would be looked up in the side table from now on, and IoFreeIrp
    // would refuse it.
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Iostatus;
    record.Reset(record.fromPool, record.guarded, record.driverAllocated);
}

extern "C" VOID IoFreeIrp(PIRP Irp)
{
    CheckIrql(DISPATCH_LEVEL, "IoFreeIrp", YK_CALLER());
    if (Irp == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "IoFreeIrp(NULL)");
        return;
    }
    bool threaded;
    IrpRecord *gone = nullptr;
    {
        IrpAccess access(Irp);
        IrpRecord *record = access.Find();
        // An IRP laid out by IoInitializeIrp in other memory ends here too, as its record has
        // `fromPool` false.
        if (record == nullptr || !record->fromPool || Irp->Type != IO_TYPE_IRP) {
            Report(Rule::InvalidParameter, YK_CALLER(), "IoFreeIrp on %p, which is not an IRP from IoAllocateIrp",
                   static_cast<void *>(Irp));
            return;
        }
        if (record->sent) {
            Report(Rule::IrpFreedInUse, YK_CALLER(),
                   "IoFreeIrp on IRP %p, which was sent to a driver and has not been completed",
                   static_cast<void *>(Irp));
            return;
        }
        if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) {
            Report(Rule::IrpFreedInUse, YK_CALLER(), "IoFreeIrp on IRP %p, which still has cancel routine %s set",
                   static_cast<void *>(Irp),
                   yk::verifier::DescribeAddress(reinterpret_cast<const void *>(Irp->CancelRoutine)).c_str());
            return;
        }
        // Copied while the lock is held, because the last Unpin may delete the record as soon as
        // it is released.
        threaded = record->threaded;
        // A routine running on the IRP (it freed it from its own completion
        // routine, or another thread did) looks at the record on return: the
        // last of them deletes it.
        record->freeDeferred = true;
        // With no pins this call deletes the record. With one or more, `gone` stays null, the
        // later delete does nothing, and the last Unpin takes over.
        gone = record->pins == 0 ? record : nullptr;
        // From here Pooled rejects the IRP, even before its block is freed.
        Irp->Type = 0;
    }
    if (threaded) {
        yk::ke::ForgetExpectedApc(Irp);
    }
    // Done after the access has ended. The record is a separate allocation, so freeing the block
    // leaves it intact for routines that still have it pinned.
    FreePooledIrp(Irp, YK_CALLER());
    delete gone;
}

namespace yk::io {

// Takes over the IRP, which the finalizer frees. The status comes from the completed IRP, so what
// the send returns is ignored.
IO_STATUS_BLOCK CallDriverAndWait(PDEVICE_OBJECT device, PIRP irp)
{
    CheckIrql(PASSIVE_LEVEL, "CallDriverAndWait", YK_CALLER());
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    // The order matters: the status is copied before the IRP is freed, and the event is set last,
    // since the waiter may then return and end the life of `result` and `done`.
    SetIrpFinalizer(irp, [&result, &done](PIRP finished) {
        result = finished->IoStatus;
        IoFreeIrp(finished);
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    // The system's own power IRPs go as PoCallDriver sends them.
    if (irp->CurrentLocation > 1 && IoGetNextIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
        // Reached only when CurrentLocation is above 1, meaning there is a next location whose
        // major function can be read.
        SendPowerIrp(device, irp, YK_CALLER(), "PoCallDriver");
    } else {
        CallDriver(device, irp, YK_CALLER(), "IoCallDriver");
    }
    // The wait happens even if the send has already returned a final status, because the finalizer
    // refers to locals of this function.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return result;
}

}  // namespace yk::io
