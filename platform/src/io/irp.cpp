// IRP allocation, initialisation, reuse and release.
#include <cstdio>
#include <cstring>
#include <map>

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

struct IrpTable {
    std::mutex lock;
    std::map<PIRP, IrpRecord> records;  // ordered: freed memory looks up its range
    uint64_t nextId = 1;
};

IrpTable &Table()
{
    static IrpTable &t = *new IrpTable;
    return t;
}

PIO_STACK_LOCATION StackBase(PIRP irp, bool guarded)
{
    auto *base = reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<PUCHAR>(irp) + sizeof(IRP));
    return guarded ? base + 1 : base;
}

}  // namespace

std::mutex &IrpLock() { return Table().lock; }

IrpRecord &IrpRecordLocked(PIRP irp)
{
    IrpRecord &record = Table().records[irp];
    if (record.id == 0) {
        record.id = Table().nextId++;
    }
    return record;
}

IrpRecord *FindIrpLocked(PIRP irp)
{
    auto it = Table().records.find(irp);
    return it == Table().records.end() ? nullptr : &it->second;
}

IrpRecord *FindIrpLocked(PIRP irp, uint64_t id)
{
    IrpRecord *record = FindIrpLocked(irp);
    return record != nullptr && record->id == id ? record : nullptr;
}

void ForgetIrpLocked(PIRP irp) { Table().records.erase(irp); }

void ForEachIrpLocked(const std::function<void(PIRP, IrpRecord &)> &visit)
{
    for (auto &[irp, record] : Table().records) {
        visit(irp, record);
    }
}

IrpRecord &ResetIrpRecordLocked(PIRP irp, bool fromPool, bool guarded, bool driverAllocated)
{
    IrpRecord &record = Table().records[irp];
    record = IrpRecord{};
    record.id = Table().nextId++;
    record.fromPool = fromPool;
    record.guarded = guarded;
    record.driverAllocated = driverAllocated;
    return record;
}

bool ReportIrpsHeldIn(const void *start, SIZE_T bytes, const void *site)
{
    std::vector<PIRP> held;
    {
        std::lock_guard<std::mutex> guard(IrpLock());
        auto &records = Table().records;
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
    std::lock_guard<std::mutex> guard(IrpLock());
    auto &records = Table().records;
    auto it = records.lower_bound(static_cast<PIRP>(const_cast<void *>(start)));
    while (it != records.end() && reinterpret_cast<const char *>(it->first) < static_cast<const char *>(start) + bytes) {
        it = records.erase(it);
    }
}

void CheckIrpsOutstandingAt(PDEVICE_OBJECT device, const void *site)
{
    std::string list;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(IrpLock());
        ForEachIrpLocked([&](PIRP irp, IrpRecord &record) {
            for (const auto &frame : record.frames) {
                // The device's own remove request is what its driver deletes it
                // for: it may still hold that one. So may it hold a close: the
                // I/O manager keeps the device object referenced until the
                // close completes, and the last close of a device whose
                // hardware is gone is where such a device goes.
                bool removal = frame->major == IRP_MJ_PNP && frame->minor == IRP_MN_REMOVE_DEVICE;
                bool close = frame->major == IRP_MJ_CLOSE;
                if (frame->device == device && frame->returnedPending && !frame->reached && !removal && !close) {
                    char text[96];
                    std::snprintf(text, sizeof text, "%sIRP %p (major 0x%02x, minor 0x%02x)", list.empty() ? "" : "; ",
                                  static_cast<void *>(irp), frame->major, frame->minor);
                    list += text;
                    ++count;
                    return;
                }
            }
        });
    }
    if (count != 0) {
        Report(Rule::IrpsOutstandingAtDelete, site,
               "IoDeleteDevice on device %p while its driver still holds %zu IRP(s) it returned STATUS_PENDING for: %s",
               static_cast<void *>(device), count, list.c_str());
    }
}

void InitializeIrpLayout(PIRP irp, USHORT packetSize, CCHAR stackSize, PIO_STACK_LOCATION stackBase)
{
    std::memset(irp, 0, sizeof(IRP));
    std::memset(stackBase, 0, sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stackSize));
    irp->Type = IO_TYPE_IRP;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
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
    SIZE_T bytes = IoSizeOfIrp(stackSize) + sizeof(IO_STACK_LOCATION);
    auto *irp = static_cast<PIRP>(pool::Allocate(NonPagedPool, bytes, kIrpTag, site, injectable));
    if (irp == nullptr) {
        return nullptr;
    }
    InitializeIrpLayout(irp, IoSizeOfIrp(stackSize), stackSize, StackBase(irp, true));
    std::memset(StackBase(irp, false), 0, sizeof(IO_STACK_LOCATION));
    irp->AllocationFlags = static_cast<UCHAR>(kFixedSize | (chargeQuota ? kQuotaCharged : 0));
    std::lock_guard<std::mutex> guard(IrpLock());
    ResetIrpRecordLocked(irp, true, true, false);
    return irp;
}

PIRP AllocateIrp(CCHAR stackSize) { return AllocateIrpInternal(stackSize, false, false, YK_CALLER()); }

void SetIrpFinalizer(PIRP irp, std::function<void(PIRP)> finalizer)
{
    std::lock_guard<std::mutex> guard(IrpLock());
    IrpRecordLocked(irp).finalizer = std::move(finalizer);
}

}  // namespace yk::io

using namespace yk::io;

extern "C" PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    CheckIrql(DISPATCH_LEVEL, "IoAllocateIrp", YK_CALLER());
    PIRP irp = AllocateIrpInternal(StackSize, ChargeQuota != FALSE, true, YK_CALLER());
    if (irp != nullptr) {
        std::lock_guard<std::mutex> guard(IrpLock());
        IrpRecordLocked(irp).driverAllocated = true;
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
    std::lock_guard<std::mutex> guard(IrpLock());
    IrpRecord *existing = FindIrpLocked(Irp);
    bool guarded = existing != nullptr && existing->guarded;
    bool fromPool = existing != nullptr && existing->fromPool;
    UCHAR flags = Irp->AllocationFlags;
    auto *base = reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<PUCHAR>(Irp) + sizeof(IRP));
    InitializeIrpLayout(Irp, PacketSize, StackSize, guarded ? base + 1 : base);
    if (fromPool) {
        Irp->AllocationFlags = flags;
    }
    // A driver lays out its own IRP here (or starts one of its pool IRPs
    // afresh): its completion must end in its own completion routine.
    ResetIrpRecordLocked(Irp, fromPool, guarded, true);
}

extern "C" VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    CheckIrql(DISPATCH_LEVEL, "IoReuseIrp", YK_CALLER());
    if (Irp == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "IoReuseIrp(NULL)");
        return;
    }
    std::lock_guard<std::mutex> guard(IrpLock());
    IrpRecord &record = IrpRecordLocked(Irp);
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
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Iostatus;
    ResetIrpRecordLocked(Irp, record.fromPool, record.guarded, record.driverAllocated);
}

extern "C" VOID IoFreeIrp(PIRP Irp)
{
    CheckIrql(DISPATCH_LEVEL, "IoFreeIrp", YK_CALLER());
    if (Irp == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "IoFreeIrp(NULL)");
        return;
    }
    bool threaded;
    {
        std::lock_guard<std::mutex> guard(IrpLock());
        IrpRecord *record = FindIrpLocked(Irp);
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
        threaded = record->threaded;
        ForgetIrpLocked(Irp);
    }
    if (threaded) {
        yk::ke::ForgetExpectedApc(Irp);
    }
    Irp->Type = 0;
    yk::pool::Free(Irp, PoolTag("Irp "), YK_CALLER());
}

namespace yk::io {

IO_STATUS_BLOCK CallDriverAndWait(PDEVICE_OBJECT device, PIRP irp)
{
    CheckIrql(PASSIVE_LEVEL, "CallDriverAndWait", YK_CALLER());
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    SetIrpFinalizer(irp, [&result, &done](PIRP finished) {
        result = finished->IoStatus;
        IoFreeIrp(finished);
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    // The system's own power IRPs go as PoCallDriver sends them.
    if (irp->CurrentLocation > 1 && IoGetNextIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
        SendPowerIrp(device, irp, YK_CALLER(), "PoCallDriver");
    } else {
        CallDriver(device, irp, YK_CALLER(), "IoCallDriver");
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return result;
}

}  // namespace yk::io
