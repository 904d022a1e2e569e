// The WMI library: WmiSystemControl hands IRP_MJ_SYSTEM_CONTROL requests to
// the routines of a driver's WMILIB_CONTEXT; WmiCompleteRequest turns what a
// routine produced into the WNODE the request returns.
#include <wmilib.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/verifier.h"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace {

// Sits between a driver's dispatch routine and its WMILIB_CONTEXT callbacks. WmiSystemControl
// checks a request, finds its GUID, records the IRP in a locked table and calls the matching
// routine; the driver then calls WmiCompleteRequest, during that routine or later, which takes the
// record out, finishes the WNODE and completes the IRP. Registration queries and requests refused
// early are not recorded: they come back as IrpNotCompleted for the driver to complete. In
// all-data replies each instance starts on an 8-byte boundary, so sizes are rounded up for them.
constexpr ULONG Align8(ULONG n) { return (n + 7) & ~7u; }

// What WmiSystemControl handed to a routine, kept until WmiCompleteRequest.
struct Pending {
    UCHAR minor = 0;
    ULONG dataOffset = 0;
    ULONG bufferSize = 0;
    ULONG instanceCount = 0;
    std::vector<ULONG> lengths;  // QUERY_ALL_DATA: one per instance
};

struct PendingTable {
    std::mutex lock;
    std::unordered_map<PIRP, Pending> requests;
};

PendingTable &Table()
{
    static PendingTable &t = *new PendingTable;
    return t;
}

// The driver's routine writes instance lengths through the returned pointer while the record sits
// in the table. Moving the record keeps the vector's storage, and later insertions do not move
// existing map entries, so the pointer holds until Forget takes the record out.
ULONG *Remember(PIRP irp, Pending pending)
{
    std::lock_guard<std::mutex> guard(Table().lock);
    Pending &slot = Table().requests[irp];
    slot = std::move(pending);
    return slot.lengths.data();
}

// Removes the record as it hands it over, so a second completion of the same IRP finds nothing.
bool Forget(PIRP irp, Pending *out)
{
    std::lock_guard<std::mutex> guard(Table().lock);
    auto it = Table().requests.find(irp);
    if (it == Table().requests.end()) {
        return false;
    }
    *out = std::move(it->second);
    Table().requests.erase(it);
    return true;
}

// Sets the result without completing the IRP: IrpNotCompleted leaves that to the driver's dispatch
// routine.
NTSTATUS NotCompleted(PIRP irp, NTSTATUS status, ULONG_PTR information, PSYSCTL_IRP_DISPOSITION disposition)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    *disposition = IrpNotCompleted;
    return status;
}

// A null string still takes the 2 length bytes. RegInfo sizes its reply with this, so it must
// agree with what PutCountedString writes: a Length of 10 takes 12 in both.
ULONG CountedStringBytes(PCUNICODE_STRING s) { return sizeof(USHORT) + (s != nullptr ? s->Length : 0); }

ULONG PutCountedString(PUCHAR base, ULONG offset, PCUNICODE_STRING s)
{
    USHORT length = s != nullptr ? s->Length : 0;
    std::memcpy(base + offset, &length, sizeof length);
    if (length != 0) {
        std::memcpy(base + offset + sizeof(USHORT), s->Buffer, length);
    }
    return offset + sizeof(USHORT) + length;
}

// IRP_MN_REGINFO(_EX): registration information from the context and the
// driver's QueryWmiRegInfo. The request is left for the driver to complete.
NTSTATUS RegInfo(PWMILIB_CONTEXT ctx, PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION sp,
                 PSYSCTL_IRP_DISPOSITION disposition)
{
    ULONG regFlags = 0;
    UNICODE_STRING instanceName{};
    PUNICODE_STRING registryPath = nullptr;
    UNICODE_STRING mofName{};
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (ctx->QueryWmiRegInfo != nullptr) {
        status = ctx->QueryWmiRegInfo(device, &regFlags, &instanceName, &registryPath, &mofName, &pdo);
    }
    // instanceName.Buffer is pool memory handed over by the driver, so each way out of this
    // function frees it, failure included. The registry path and MOF name are not freed here.
    if (!NT_SUCCESS(status)) {
        if (instanceName.Buffer != nullptr) {
            ExFreePool(instanceName.Buffer);
        }
        return NotCompleted(irp, status, 0, disposition);
    }
    bool usePdo = (regFlags & WMIREG_FLAG_INSTANCE_PDO) != 0;
    // The flag is dropped, or the GUID entries would promise a device pointer that is zero. An
    // instance name, if the driver gave one, then serves as base name.
    if (usePdo && pdo == nullptr) {
        Report(Rule::InvalidParameter, reinterpret_cast<const void *>(ctx->QueryWmiRegInfo),
               "QueryWmiRegInfo asked for PDO instance names (WMIREG_FLAG_INSTANCE_PDO) but returned no PDO");
        usePdo = false;
        regFlags &= ~WMIREG_FLAG_INSTANCE_PDO;
    }
    bool useBaseName = !usePdo && instanceName.Length != 0;

    ULONG header = static_cast<ULONG>(offsetof(WMIREGINFOW, WmiRegGuid) + ctx->GuidCount * sizeof(WMIREGGUIDW));
    // The strings follow the GUID array: registry path, MOF name, base name. If the array ends at
    // 88, a 40-byte path and a 22-byte MOF name start at 88 and 130 and bring the total to 154.
    ULONG total = header + CountedStringBytes(registryPath);
    if (mofName.Length != 0) {
        total += CountedStringBytes(&mofName);
    }
    if (useBaseName) {
        total += CountedStringBytes(&instanceName);
    }
    ULONG size = sp->Parameters.WMI.BufferSize;
    auto *buffer = static_cast<PUCHAR>(sp->Parameters.WMI.Buffer);
    // A short buffer gets the full size in its first ULONG, which lets QueryRegInfo ask again.
    // With no buffer or under 4 bytes, the information is 0.
    if (buffer == nullptr || size < total) {
        ULONG_PTR info = 0;
        if (buffer != nullptr && size >= sizeof(ULONG)) {
            std::memcpy(buffer, &total, sizeof total);
            info = sizeof(ULONG);
        }
        if (instanceName.Buffer != nullptr) {
            ExFreePool(instanceName.Buffer);
        }
        return NotCompleted(irp, STATUS_BUFFER_TOO_SMALL, info, disposition);
    }
    // Offsets not filled in below stay 0, which CountedString reads as no string.
    std::memset(buffer, 0, total);
    auto *info = reinterpret_cast<PWMIREGINFOW>(buffer);
    info->BufferSize = total;
    info->GuidCount = ctx->GuidCount;
    ULONG offset = header;
    info->RegistryPath = offset;
    offset = PutCountedString(buffer, offset, registryPath);
    if (mofName.Length != 0) {
        info->MofResourceName = offset;
        offset = PutCountedString(buffer, offset, &mofName);
    }
    ULONG baseNameOffset = 0;
    if (useBaseName) {
        baseNameOffset = offset;
        offset = PutCountedString(buffer, offset, &instanceName);
    }
    for (ULONG i = 0; i < ctx->GuidCount; ++i) {
        WMIREGGUIDW &g = info->WmiRegGuid[i];
        g.Guid = *ctx->GuidList[i].Guid;
        g.Flags = ctx->GuidList[i].Flags | regFlags;
        g.InstanceCount = ctx->GuidList[i].InstanceCount;
        if (usePdo) {
            g.Pdo = reinterpret_cast<ULONG_PTR>(pdo);
        } else if (useBaseName) {
            g.Flags |= WMIREG_FLAG_INSTANCE_BASENAME;
            g.BaseNameOffset = baseNameOffset;
        }
    }
    if (instanceName.Buffer != nullptr) {
        ExFreePool(instanceName.Buffer);
    }
    return NotCompleted(irp, STATUS_SUCCESS, total, disposition);
}

// The position found is the index the driver's routines receive, so they depend on the order of
// GuidList. For a duplicate GUID the first entry wins.
bool FindGuid(PWMILIB_CONTEXT ctx, const GUID *guid, ULONG *index)
{
    if (guid == nullptr || ctx->GuidList == nullptr) {
        return false;
    }
    for (ULONG i = 0; i < ctx->GuidCount; ++i) {
        if (ctx->GuidList[i].Guid != nullptr && IsEqualGUID(ctx->GuidList[i].Guid, guid)) {
            *index = i;
            return true;
        }
    }
    return false;
}

// A WNODE whose data block lies at `dataOffset`; checks that the block the
// sender described lies inside the buffer.
bool DataBlockFits(ULONG bufferSize, ULONG headerSize, ULONG dataOffset, ULONG dataSize)
{
    // The offset is tested before the subtraction, which would wrap for an offset past the end. In
    // a 100-byte buffer with data at 64, 36 bytes fit and 37 do not.
    return bufferSize >= headerSize && dataOffset >= headerSize && dataOffset <= bufferSize &&
           dataSize <= bufferSize - dataOffset;
}

// Turns the shortage into a successful reply that carries WNODE_FLAG_TOO_SMALL and the total size.
// A buffer too small even for that, or none at all, gets STATUS_BUFFER_TOO_SMALL and no bytes.
void WriteTooSmall(PIRP irp, PUCHAR buffer, ULONG bufferSize, ULONG needed, NTSTATUS *status, ULONG_PTR *info)
{
    if (bufferSize < sizeof(WNODE_TOO_SMALL)) {
        *status = STATUS_BUFFER_TOO_SMALL;
        *info = 0;
        return;
    }
    auto *small = reinterpret_cast<PWNODE_TOO_SMALL>(buffer);
    small->WnodeHeader.BufferSize = sizeof(WNODE_TOO_SMALL);
    small->WnodeHeader.Flags |= WNODE_FLAG_TOO_SMALL;
    small->SizeNeeded = needed;
    *status = STATUS_SUCCESS;
    *info = sizeof(WNODE_TOO_SMALL);
    (void)irp;
}

}  // namespace

extern "C" NTSTATUS WmiSystemControl(PWMILIB_CONTEXT WmiLibInfo, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                     PSYSCTL_IRP_DISPOSITION IrpDisposition)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "WmiSystemControl", site);
    if (WmiLibInfo == nullptr || DeviceObject == nullptr || Irp == nullptr || IrpDisposition == nullptr) {
        Report(Rule::NullParameter, site, "WmiSystemControl: every parameter is required");
        if (IrpDisposition != nullptr) {
            *IrpDisposition = IrpNotWmi;
        }
        return STATUS_INVALID_PARAMETER;
    }
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    UCHAR minor = sp->MinorFunction;
    if (sp->MajorFunction != IRP_MJ_SYSTEM_CONTROL || minor > IRP_MN_REGINFO_EX || minor == 0x0a) {
        *IrpDisposition = IrpNotWmi;
        return Irp->IoStatus.Status;
    }
    // Another device in the stack is meant; the IRP keeps its status so the driver can pass it
    // down unchanged.
    if (sp->Parameters.WMI.ProviderId != reinterpret_cast<ULONG_PTR>(DeviceObject)) {
        *IrpDisposition = IrpForward;
        return Irp->IoStatus.Status;
    }
    if (minor == IRP_MN_REGINFO || minor == IRP_MN_REGINFO_EX) {
        return RegInfo(WmiLibInfo, DeviceObject, Irp, sp, IrpDisposition);
    }
    ULONG index = 0;
    if (!FindGuid(WmiLibInfo, static_cast<const GUID *>(sp->Parameters.WMI.DataPath), &index)) {
        return NotCompleted(Irp, STATUS_WMI_GUID_NOT_FOUND, 0, IrpDisposition);
    }
    auto *buffer = static_cast<PUCHAR>(sp->Parameters.WMI.Buffer);
    ULONG size = sp->Parameters.WMI.BufferSize;
    // A missing buffer counts as size 0, so the size tests in the data cases turn it away before
    // any header field is read.
    if (buffer == nullptr) {
        size = 0;
    }

    switch (minor) {
    case IRP_MN_QUERY_ALL_DATA: {
        if (WmiLibInfo->QueryWmiDataBlock == nullptr) {
            return NotCompleted(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IrpDisposition);
        }
        if (size < sizeof(WNODE_ALL_DATA)) {
            return NotCompleted(Irp, STATUS_BUFFER_TOO_SMALL, 0, IrpDisposition);
        }
        ULONG count = WmiLibInfo->GuidList[index].InstanceCount;
        // The pair array starts at byte 60, so for two instances it ends at 76 and the data begins
        // at 80.
        ULONG dataOffset = Align8(static_cast<ULONG>(offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength) +
                                                     count * sizeof(OFFSETINSTANCEDATAANDLENGTH)));
        // One length slot is kept even for zero instances, so the routine gets a real pointer.
        Pending pending{minor, dataOffset, size, count, std::vector<ULONG>(count == 0 ? 1 : count, 0)};
        // Recorded before the routine runs, because that may call WmiCompleteRequest before it
        // returns. The IRP and the lengths can be gone by then, so nothing here touches them after
        // the call.
        ULONG *lengths = Remember(Irp, std::move(pending));
        ULONG avail = size > dataOffset ? size - dataOffset : 0;
        *IrpDisposition = IrpProcessed;
        return WmiLibInfo->QueryWmiDataBlock(DeviceObject, Irp, index, 0, count, lengths, avail,
                                             avail != 0 ? buffer + dataOffset : nullptr);
    }
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
        auto *wnode = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer);
        if (WmiLibInfo->QueryWmiDataBlock == nullptr) {
            return NotCompleted(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IrpDisposition);
        }
        // size is tested first because the arguments of DataBlockFits already read the header. The
        // data size is passed as 0: a query only says where its data goes, and the routine is
        // offered all the room from there on.
        if (size < offsetof(WNODE_SINGLE_INSTANCE, VariableData) ||
            !DataBlockFits(size, offsetof(WNODE_SINGLE_INSTANCE, VariableData), wnode->DataBlockOffset, 0)) {
            return NotCompleted(Irp, STATUS_INVALID_PARAMETER, 0, IrpDisposition);
        }
        ULONG dataOffset = wnode->DataBlockOffset;
        Pending pending{minor, dataOffset, size, 1, std::vector<ULONG>(1, 0)};
        ULONG *lengths = Remember(Irp, std::move(pending));
        ULONG avail = size - dataOffset;
        *IrpDisposition = IrpProcessed;
        return WmiLibInfo->QueryWmiDataBlock(DeviceObject, Irp, index, wnode->InstanceIndex, 1, lengths, avail,
                                             avail != 0 ? buffer + dataOffset : nullptr);
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE: {
        auto *wnode = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer);
        if (WmiLibInfo->SetWmiDataBlock == nullptr) {
            return NotCompleted(Irp, STATUS_WMI_READ_ONLY, 0, IrpDisposition);
        }
        // Here the sender supplies the data, so SizeDataBlock is checked as well before the
        // routine is told to read that many bytes.
        if (size < offsetof(WNODE_SINGLE_INSTANCE, VariableData) ||
            !DataBlockFits(size, offsetof(WNODE_SINGLE_INSTANCE, VariableData), wnode->DataBlockOffset,
                           wnode->SizeDataBlock)) {
            return NotCompleted(Irp, STATUS_INVALID_PARAMETER, 0, IrpDisposition);
        }
        Remember(Irp, Pending{minor, wnode->DataBlockOffset, size, 1, {}});
        *IrpDisposition = IrpProcessed;
        return WmiLibInfo->SetWmiDataBlock(DeviceObject, Irp, index, wnode->InstanceIndex, wnode->SizeDataBlock,
                                           buffer + wnode->DataBlockOffset);
    }
    case IRP_MN_CHANGE_SINGLE_ITEM: {
        auto *wnode = reinterpret_cast<PWNODE_SINGLE_ITEM>(buffer);
        if (WmiLibInfo->SetWmiDataItem == nullptr) {
            return NotCompleted(Irp, STATUS_WMI_READ_ONLY, 0, IrpDisposition);
        }
        if (size < offsetof(WNODE_SINGLE_ITEM, VariableData) ||
            !DataBlockFits(size, offsetof(WNODE_SINGLE_ITEM, VariableData), wnode->DataBlockOffset,
                           wnode->SizeDataItem)) {
            return NotCompleted(Irp, STATUS_INVALID_PARAMETER, 0, IrpDisposition);
        }
        Remember(Irp, Pending{minor, wnode->DataBlockOffset, size, 1, {}});
        *IrpDisposition = IrpProcessed;
        return WmiLibInfo->SetWmiDataItem(DeviceObject, Irp, index, wnode->InstanceIndex, wnode->ItemId,
                                          wnode->SizeDataItem, buffer + wnode->DataBlockOffset);
    }
    case IRP_MN_EXECUTE_METHOD: {
        auto *wnode = reinterpret_cast<PWNODE_METHOD_ITEM>(buffer);
        if (WmiLibInfo->ExecuteWmiMethod == nullptr) {
            return NotCompleted(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IrpDisposition);
        }
        if (size < offsetof(WNODE_METHOD_ITEM, VariableData) ||
            !DataBlockFits(size, offsetof(WNODE_METHOD_ITEM, VariableData), wnode->DataBlockOffset,
                           wnode->SizeDataBlock)) {
            return NotCompleted(Irp, STATUS_INVALID_PARAMETER, 0, IrpDisposition);
        }
        Remember(Irp, Pending{minor, wnode->DataBlockOffset, size, 1, {}});
        *IrpDisposition = IrpProcessed;
        // Input and output use the same block: the routine gets SizeDataBlock bytes of input and
        // may write up to the end of the buffer. An offset of 68 in 100 bytes leaves 32 for
        // output.
        return WmiLibInfo->ExecuteWmiMethod(DeviceObject, Irp, index, wnode->InstanceIndex, wnode->MethodId,
                                            wnode->SizeDataBlock, size - wnode->DataBlockOffset,
                                            buffer + wnode->DataBlockOffset);
    }
    case IRP_MN_ENABLE_EVENTS:
    case IRP_MN_DISABLE_EVENTS:
    case IRP_MN_ENABLE_COLLECTION:
    case IRP_MN_DISABLE_COLLECTION: {
        // Without a control routine there is nothing to switch, so the request succeeds.
        if (WmiLibInfo->WmiFunctionControl == nullptr) {
            return NotCompleted(Irp, STATUS_SUCCESS, 0, IrpDisposition);
        }
        bool events = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_DISABLE_EVENTS;
        bool enable = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_ENABLE_COLLECTION;
        Remember(Irp, Pending{minor, 0, size, 0, {}});
        *IrpDisposition = IrpProcessed;
        return WmiLibInfo->WmiFunctionControl(DeviceObject, Irp, index, events ? WmiEventControl : WmiDataBlockControl,
                                              enable ? TRUE : FALSE);
    }
    default:
        *IrpDisposition = IrpNotWmi;
        return Irp->IoStatus.Status;
    }
}

extern "C" NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status, ULONG BufferUsed,
                                       CCHAR PriorityBoost)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "WmiCompleteRequest", site);
    (void)DeviceObject;
    if (Irp == nullptr) {
        Report(Rule::NullParameter, site, "WmiCompleteRequest: Irp is NULL");
        return STATUS_INVALID_PARAMETER;
    }
    Pending pending;
    // An unknown IRP is reported and still completed with the driver's status, but with no bytes,
    // as no record tells where its data would lie.
    if (!Forget(Irp, &pending)) {
        Report(Rule::InvalidParameter, site, "WmiCompleteRequest on IRP %p, which WmiSystemControl did not hand out",
               static_cast<void *>(Irp));
        Irp->IoStatus.Status = Status;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, PriorityBoost);
        return Status;
    }
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    auto *buffer = static_cast<PUCHAR>(sp->Parameters.WMI.Buffer);
    ULONG_PTR info = 0;
    bool returnsData = pending.minor == IRP_MN_QUERY_ALL_DATA || pending.minor == IRP_MN_QUERY_SINGLE_INSTANCE ||
                       pending.minor == IRP_MN_EXECUTE_METHOD;
    if (returnsData) {
        // BufferUsed is the number of data bytes written or, with STATUS_BUFFER_TOO_SMALL, the
        // number the data needs.
        ULONG needed = pending.dataOffset + BufferUsed;
        // The first test catches a sum that wraps: 0xFFFFFFF8 plus 80 gives 72. The second also
        // stops a reply whose pair array did not fit: two instances in a 72-byte buffer need 80
        // even without data.
        bool overflow = BufferUsed > pending.bufferSize || needed > pending.bufferSize;
        if (Status == STATUS_BUFFER_TOO_SMALL || (NT_SUCCESS(Status) && overflow)) {
            WriteTooSmall(Irp, buffer, pending.bufferSize, needed, &Status, &info);
        } else if (NT_SUCCESS(Status)) {
            auto *header = reinterpret_cast<PWNODE_HEADER>(buffer);
            header->BufferSize = needed;
            if (pending.minor == IRP_MN_QUERY_ALL_DATA) {
                auto *all = reinterpret_cast<PWNODE_ALL_DATA>(buffer);
                all->DataBlockOffset = pending.dataOffset;
                all->InstanceCount = pending.instanceCount;
                all->OffsetInstanceNameOffsets = 0;
                // The fixed instance size shares its storage with the pair array, so the flag has
                // to be off for a reader to use the pairs.
                all->WnodeHeader.Flags &= ~WNODE_FLAG_FIXED_INSTANCE_SIZE;
                ULONG offset = pending.dataOffset;
                // Offsets are rebuilt from the lengths alone: 10 and 4 bytes with data at 80 give
                // offsets 80 and 96. The driver must therefore have placed each instance at the
                // next 8-byte boundary.
                for (ULONG i = 0; i < pending.instanceCount; ++i) {
                    all->OffsetInstanceDataAndLength[i].OffsetInstanceData = offset;
                    all->OffsetInstanceDataAndLength[i].LengthInstanceData = pending.lengths[i];
                    offset += Align8(pending.lengths[i]);
                }
            } else if (pending.minor == IRP_MN_QUERY_SINGLE_INSTANCE) {
                reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer)->SizeDataBlock = BufferUsed;
            } else {
                reinterpret_cast<PWNODE_METHOD_ITEM>(buffer)->SizeDataBlock = BufferUsed;
            }
            info = needed;
        }
    }
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = info;
    // The sender may release the IRP and buffer once this runs, so the result is stored before it
    // and the IRP is not read after it. The Status returned may be the success that WriteTooSmall
    // put in place of the driver's error.
    IofCompleteRequest(Irp, PriorityBoost);
    return Status;
}
