// WMI providers: IoWMIRegistrationControl and WmiFireEvent on the driver's
// side, the consumer's requests on the host side.
#include <wmilib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>

#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"
#include "yk/wmi.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::wmi {
namespace {

// Acts for both sides of the WMI provider protocol around one shared table. Drivers enter and
// leave the provider set through IoWMIRegistrationControl and queue events with WmiFireEvent. The
// consumer side builds a WNODE, passes it through Send as an IRP_MJ_SYSTEM_CONTROL request and,
// for a query or method, decodes the reply from the same buffer. Send refuses a device that is not
// in the set, so registration has to come first. One mutex covers the set and the event queue, and
// it is not held while a driver handles a request.
struct State {
    std::mutex lock;
    std::set<PDEVICE_OBJECT> providers;
    std::vector<FiredEvent> events;
};

// Created on first use and never destroyed, so a call made while the process shuts down still
// finds a live mutex.
State &S()
{
    static State &s = *new State;
    return s;
}

struct Sent {
    NTSTATUS status;
    ULONG_PTR information;
};

// One request to the top of the provider's stack, waited for.
Sent Send(PDEVICE_OBJECT provider, UCHAR minor, PVOID dataPath, std::vector<uint8_t> &buffer)
{
    // IsRegistered drops the lock before the request goes out; a driver may call WmiFireEvent
    // while handling it, and the mutex is not recursive.
    if (!IsRegistered(provider)) {
        return {STATUS_WMI_GUID_NOT_FOUND, 0};
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(provider);
    PIRP irp = yk::io::AllocateIrp(top->StackSize);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    sp->MinorFunction = minor;
    // Names the provider, not the top device: WmiSystemControl compares this with its own device
    // object and asks for forwarding when they differ, so filters above let the request through.
    sp->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(provider);
    sp->Parameters.WMI.DataPath = dataPath;
    sp->Parameters.WMI.BufferSize = static_cast<ULONG>(buffer.size());
    sp->Parameters.WMI.Buffer = buffer.data();
    // Remains the answer if no driver sets a status, since WmiSystemControl leaves it alone in
    // requests it does not take.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STATUS_BLOCK iosb = yk::io::CallDriverAndWait(top, irp);
    ObDereferenceObject(top);
    return {iosb.Status, iosb.Information};
}

// Copies with memcpy, so offset needs no alignment. A value that does not fit whole reads as zero:
// a ULONG at offset 4 of a 6-byte buffer would end at 8 and gives 0.
template <typename T>
T Read(const std::vector<uint8_t> &buffer, size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= buffer.size()) {
        std::memcpy(&value, buffer.data() + offset, sizeof(T));
    }
    return value;
}

// A WNODE_TOO_SMALL answer: the data bytes still needed past `dataOffset`.
bool TooSmall(const std::vector<uint8_t> &buffer, ULONG dataOffset, ULONG *needed)
{
    if (!(Read<ULONG>(buffer, offsetof(WNODE_HEADER, Flags)) & WNODE_FLAG_TOO_SMALL)) {
        return false;
    }
    // SizeNeeded counts the header too: with dataOffset 64 and a total of 164 the caller is told
    // 100. A smaller total gives 0 instead of wrapping.
    ULONG total = Read<ULONG>(buffer, offsetof(WNODE_TOO_SMALL, SizeNeeded));
    *needed = total > dataOffset ? total - dataOffset : 0;
    return true;
}

// Decodes a USHORT byte length followed by UTF-16 text, the form PutCountedString writes. Offset 0
// means no string, and one running past limit also comes back empty. limit must not exceed the
// buffer size, as the copy relies on it.
std::u16string CountedString(const std::vector<uint8_t> &buffer, ULONG offset, ULONG limit)
{
    if (offset == 0 || offset + sizeof(USHORT) > limit) {
        return {};
    }
    auto length = Read<USHORT>(buffer, offset);
    if (offset + sizeof(USHORT) + length > limit) {
        return {};
    }
    std::u16string s(length / sizeof(char16_t), u'\0');
    std::memcpy(s.data(), buffer.data() + offset + sizeof(USHORT), s.size() * sizeof(char16_t));
    return s;
}

// Lays out the header fields and leaves dataBytes of zeroed room at *dataOffset. The buffer is
// never smaller than WNODE_TOO_SMALL, because the same memory carries that reply when the data
// does not fit.
std::vector<uint8_t> SingleInstanceBuffer(const GUID &guid, ULONG instanceIndex, ULONG dataBytes, ULONG flags,
                                          ULONG *dataOffset)
{
    *dataOffset = static_cast<ULONG>(offsetof(WNODE_SINGLE_INSTANCE, VariableData));
    std::vector<uint8_t> buffer(std::max<size_t>(*dataOffset + dataBytes, sizeof(WNODE_TOO_SMALL)), 0);
    WNODE_SINGLE_INSTANCE wnode{};
    wnode.WnodeHeader.BufferSize = static_cast<ULONG>(buffer.size());
    wnode.WnodeHeader.Guid = guid;
    wnode.WnodeHeader.Flags = flags | WNODE_FLAG_STATIC_INSTANCE_NAMES;
    wnode.InstanceIndex = instanceIndex;
    wnode.DataBlockOffset = *dataOffset;
    wnode.SizeDataBlock = dataBytes;
    std::memcpy(buffer.data(), &wnode, offsetof(WNODE_SINGLE_INSTANCE, VariableData));
    return buffer;
}

}  // namespace

bool IsRegistered(PDEVICE_OBJECT provider)
{
    std::lock_guard<std::mutex> guard(S().lock);
    return S().providers.count(provider) != 0;
}

std::vector<PDEVICE_OBJECT> Providers()
{
    std::lock_guard<std::mutex> guard(S().lock);
    return {S().providers.begin(), S().providers.end()};
}

// Starts with 512 bytes and repeats with the size the provider names, up to four sends. On failure
// the strings and GUID list stay empty.
RegInfo QueryRegInfo(PDEVICE_OBJECT provider)
{
    RegInfo out;
    std::vector<uint8_t> buffer(512, 0);
    for (int attempt = 0; attempt < 4; ++attempt) {
        Sent sent = Send(provider, IRP_MN_REGINFO, reinterpret_cast<PVOID>(WMIREGISTER), buffer);
        out.status = sent.status;
        // RegInfo answers a short buffer with the full size in the first ULONG; an information
        // value of 4 marks that reply.
        if (sent.status == STATUS_BUFFER_TOO_SMALL && sent.information == sizeof(ULONG)) {
            ULONG needed = Read<ULONG>(buffer, 0);
            // The size has to grow, or the loop would repeat the same failure, and is capped at 1
            // MiB. From 512 bytes a request for 600 is followed, while one for 512 ends in
            // STATUS_DATA_ERROR.
            if (needed <= buffer.size() || needed > (1u << 20)) {
                out.status = STATUS_DATA_ERROR;
                return out;
            }
            buffer.assign(needed, 0);
            continue;
        }
        if (!NT_SUCCESS(sent.status)) {
            return out;
        }
        auto size = std::min<ULONG>(Read<ULONG>(buffer, 0), static_cast<ULONG>(buffer.size()));
        ULONG count = Read<ULONG>(buffer, offsetof(WMIREGINFOW, GuidCount));
        // Widened before multiplying, since a huge GuidCount could wrap in 32 bits and slip past
        // the check below.
        size_t guidsEnd = offsetof(WMIREGINFOW, WmiRegGuid) + size_t(count) * sizeof(WMIREGGUIDW);
        if (guidsEnd > size) {
            out.status = STATUS_DATA_ERROR;
            return out;
        }
        out.registryPath = CountedString(buffer, Read<ULONG>(buffer, offsetof(WMIREGINFOW, RegistryPath)), size);
        out.mofResourceName =
            CountedString(buffer, Read<ULONG>(buffer, offsetof(WMIREGINFOW, MofResourceName)), size);
        for (ULONG i = 0; i < count; ++i) {
            auto g = Read<WMIREGGUIDW>(buffer, offsetof(WMIREGINFOW, WmiRegGuid) + i * sizeof(WMIREGGUIDW));
            // Pdo shares storage with BaseNameOffset, so Flags decides how to read it: a device
            // pointer with WMIREG_FLAG_INSTANCE_PDO, an offset with WMIREG_FLAG_INSTANCE_BASENAME.
            out.guids.push_back(RegisteredGuid{g.Guid, g.Flags, g.InstanceCount, g.Pdo});
        }
        return out;
    }
    out.status = STATUS_DATA_ERROR;
    return out;
}

Result QuerySingleInstance(PDEVICE_OBJECT provider, const GUID &guid, ULONG instanceIndex, ULONG dataBytes)
{
    Result out;
    ULONG dataOffset = 0;
    GUID path = guid;
    std::vector<uint8_t> buffer =
        SingleInstanceBuffer(guid, instanceIndex, dataBytes, WNODE_FLAG_SINGLE_INSTANCE, &dataOffset);
    // Only the room for data is offered to the provider.
    buffer.resize(dataOffset + dataBytes < sizeof(WNODE_TOO_SMALL) ? sizeof(WNODE_TOO_SMALL) : dataOffset + dataBytes);
    Sent sent = Send(provider, IRP_MN_QUERY_SINGLE_INSTANCE, &path, buffer);
    out.status = sent.status;
    if (!NT_SUCCESS(sent.status)) {
        return out;
    }
    if (TooSmall(buffer, dataOffset, &out.sizeNeeded)) {
        out.status = STATUS_BUFFER_TOO_SMALL;
        return out;
    }
    auto offset = Read<ULONG>(buffer, offsetof(WNODE_SINGLE_INSTANCE, DataBlockOffset));
    auto bytes = Read<ULONG>(buffer, offsetof(WNODE_SINGLE_INSTANCE, SizeDataBlock));
    // The subtraction runs only once offset is known to lie within the buffer, so it cannot wrap.
    if (offset > buffer.size() || bytes > buffer.size() - offset || bytes > dataBytes) {
        out.status = STATUS_DATA_ERROR;
        return out;
    }
    out.data.assign(buffer.begin() + offset, buffer.begin() + offset + bytes);
    return out;
}

AllData QueryAllData(PDEVICE_OBJECT provider, const GUID &guid, ULONG dataBytes)
{
    AllData out;
    GUID path = guid;
    std::vector<uint8_t> buffer(sizeof(WNODE_ALL_DATA) + dataBytes, 0);
    WNODE_ALL_DATA wnode{};
    wnode.WnodeHeader.BufferSize = static_cast<ULONG>(buffer.size());
    wnode.WnodeHeader.Guid = guid;
    wnode.WnodeHeader.Flags = WNODE_FLAG_ALL_DATA;
    std::memcpy(buffer.data(), &wnode, sizeof wnode);
    Sent sent = Send(provider, IRP_MN_QUERY_ALL_DATA, &path, buffer);
    out.status = sent.status;
    if (!NT_SUCCESS(sent.status)) {
        return out;
    }
    // With an offset of 0, sizeNeeded is the whole WNODE size, header and pair array included,
    // unlike in QuerySingleInstance.
    if (TooSmall(buffer, 0, &out.sizeNeeded)) {
        out.status = STATUS_BUFFER_TOO_SMALL;
        return out;
    }
    auto count = Read<ULONG>(buffer, offsetof(WNODE_ALL_DATA, InstanceCount));
    size_t pairs = offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength);
    // Without this check, Read would turn entries past the end into zeros and the loop would
    // report them as empty instances.
    if (pairs + size_t(count) * sizeof(OFFSETINSTANCEDATAANDLENGTH) > buffer.size()) {
        out.status = STATUS_DATA_ERROR;
        return out;
    }
    for (ULONG i = 0; i < count; ++i) {
        auto entry = Read<OFFSETINSTANCEDATAANDLENGTH>(buffer, pairs + i * sizeof(OFFSETINSTANCEDATAANDLENGTH));
        if (entry.OffsetInstanceData > buffer.size() ||
            entry.LengthInstanceData > buffer.size() - entry.OffsetInstanceData) {
            out.status = STATUS_DATA_ERROR;
            // Drops what was already collected, so callers get the full set or nothing.
            out.instances.clear();
            return out;
        }
        out.instances.emplace_back(buffer.begin() + entry.OffsetInstanceData,
                                   buffer.begin() + entry.OffsetInstanceData + entry.LengthInstanceData);
    }
    return out;
}

NTSTATUS SetSingleInstance(PDEVICE_OBJECT provider, const GUID &guid, ULONG instanceIndex,
                           const std::vector<uint8_t> &data)
{
    ULONG dataOffset = 0;
    GUID path = guid;
    std::vector<uint8_t> buffer = SingleInstanceBuffer(guid, instanceIndex, static_cast<ULONG>(data.size()),
                                                       WNODE_FLAG_SINGLE_INSTANCE, &dataOffset);
    std::copy(data.begin(), data.end(), buffer.begin() + dataOffset);
    return Send(provider, IRP_MN_CHANGE_SINGLE_INSTANCE, &path, buffer).status;
}

NTSTATUS SetSingleItem(PDEVICE_OBJECT provider, const GUID &guid, ULONG instanceIndex, ULONG itemId,
                       const std::vector<uint8_t> &data)
{
    GUID path = guid;
    auto dataOffset = static_cast<ULONG>(offsetof(WNODE_SINGLE_ITEM, VariableData));
    // Eight zero bytes follow the item, but SizeDataItem carries its true length: a 4-byte item is
    // announced as 4.
    std::vector<uint8_t> buffer(dataOffset + data.size() + 8, 0);
    WNODE_SINGLE_ITEM wnode{};
    wnode.WnodeHeader.BufferSize = static_cast<ULONG>(buffer.size());
    wnode.WnodeHeader.Guid = guid;
    wnode.WnodeHeader.Flags = WNODE_FLAG_SINGLE_ITEM | WNODE_FLAG_STATIC_INSTANCE_NAMES;
    wnode.InstanceIndex = instanceIndex;
    wnode.ItemId = itemId;
    wnode.DataBlockOffset = dataOffset;
    wnode.SizeDataItem = static_cast<ULONG>(data.size());
    std::memcpy(buffer.data(), &wnode, dataOffset);
    std::copy(data.begin(), data.end(), buffer.begin() + dataOffset);
    return Send(provider, IRP_MN_CHANGE_SINGLE_ITEM, &path, buffer).status;
}

Result ExecuteMethod(PDEVICE_OBJECT provider, const GUID &guid, ULONG instanceIndex, ULONG methodId,
                     const std::vector<uint8_t> &input, ULONG outputBytes)
{
    Result out;
    GUID path = guid;
    auto dataOffset = static_cast<ULONG>(offsetof(WNODE_METHOD_ITEM, VariableData));
    // Input and output share one data area, so it has to hold the larger: 4 bytes in and 16 out
    // need 16.
    size_t room = std::max<size_t>(input.size(), outputBytes);
    std::vector<uint8_t> buffer(std::max<size_t>(dataOffset + room, sizeof(WNODE_TOO_SMALL)), 0);
    WNODE_METHOD_ITEM wnode{};
    wnode.WnodeHeader.BufferSize = static_cast<ULONG>(buffer.size());
    wnode.WnodeHeader.Guid = guid;
    wnode.WnodeHeader.Flags = WNODE_FLAG_METHOD_ITEM | WNODE_FLAG_STATIC_INSTANCE_NAMES;
    wnode.InstanceIndex = instanceIndex;
    wnode.MethodId = methodId;
    wnode.DataBlockOffset = dataOffset;
    wnode.SizeDataBlock = static_cast<ULONG>(input.size());
    std::memcpy(buffer.data(), &wnode, dataOffset);
    std::copy(input.begin(), input.end(), buffer.begin() + dataOffset);
    Sent sent = Send(provider, IRP_MN_EXECUTE_METHOD, &path, buffer);
    out.status = sent.status;
    if (!NT_SUCCESS(sent.status)) {
        return out;
    }
    if (TooSmall(buffer, dataOffset, &out.sizeNeeded)) {
        out.status = STATUS_BUFFER_TOO_SMALL;
        return out;
    }
    auto bytes = Read<ULONG>(buffer, offsetof(WNODE_METHOD_ITEM, SizeDataBlock));
    // With 16 bytes in and 4 out the room is 16, so a method could return 10; the outputBytes test
    // rejects that.
    if (bytes > buffer.size() - dataOffset || bytes > outputBytes) {
        out.status = STATUS_DATA_ERROR;
        return out;
    }
    out.data.assign(buffer.begin() + dataOffset, buffer.begin() + dataOffset + bytes);
    return out;
}

// The choice travels in the minor function and the GUID in DataPath, so a bare WNODE_HEADER is
// enough as buffer.
NTSTATUS Control(PDEVICE_OBJECT provider, const GUID &guid, bool events, bool enable)
{
    GUID path = guid;
    std::vector<uint8_t> buffer(sizeof(WNODE_HEADER), 0);
    WNODE_HEADER header{};
    header.BufferSize = sizeof header;
    header.Guid = guid;
    std::memcpy(buffer.data(), &header, sizeof header);
    UCHAR minor = events ? (enable ? IRP_MN_ENABLE_EVENTS : IRP_MN_DISABLE_EVENTS)
                         : (enable ? IRP_MN_ENABLE_COLLECTION : IRP_MN_DISABLE_COLLECTION);
    return Send(provider, minor, &path, buffer).status;
}

std::vector<FiredEvent> TakeEvents()
{
    std::lock_guard<std::mutex> guard(S().lock);
    std::vector<FiredEvent> out;
    // Swapping under the lock hands each event out once; one fired meanwhile lands in this batch
    // or the next.
    out.swap(S().events);
    return out;
}

}  // namespace yk::wmi

namespace yk::io {

// An unregistered device is ignored. Events the device fired earlier stay queued with their
// pointer to it.
void ForgetWmiProvider(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(yk::wmi::S().lock);
    yk::wmi::S().providers.erase(device);
}

}  // namespace yk::io

extern "C" NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action)
{
    const void *site = YK_CALLER();
    CheckIrql(PASSIVE_LEVEL, "IoWMIRegistrationControl", site);
    if (DeviceObject == nullptr) {
        Report(Rule::NullParameter, site, "IoWMIRegistrationControl: DeviceObject is NULL");
        return STATUS_INVALID_PARAMETER;
    }
    auto &s = yk::wmi::S();
    // Lookup and change happen under one lock hold, so two racing deregistrations of a device
    // cannot both succeed.
    std::lock_guard<std::mutex> guard(s.lock);
    bool registered = s.providers.count(DeviceObject) != 0;
    switch (Action) {
    case WMIREG_ACTION_REGISTER:
        if (yk::io::IsDeleted(DeviceObject)) {
            return STATUS_INVALID_PARAMETER;
        }
        // Registering again also succeeds and leaves one entry, so a single deregistration removes
        // the device.
        s.providers.insert(DeviceObject);
        return STATUS_SUCCESS;
    case WMIREG_ACTION_DEREGISTER:
        if (!registered) {
            return STATUS_INVALID_PARAMETER;
        }
        s.providers.erase(DeviceObject);
        return STATUS_SUCCESS;
    case WMIREG_ACTION_REREGISTER:
    case WMIREG_ACTION_UPDATE_GUIDS:
    case WMIREG_ACTION_BLOCK_IRPS:
        // The registration is read again with IRP_MN_REGINFO on each query.
        return registered ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    default:
        Report(Rule::InvalidParameter, site, "IoWMIRegistrationControl: unknown action 0x%x", Action);
        return STATUS_INVALID_PARAMETER;
    }
}

// The event data was allocated by the driver from non-paged pool; WMI owns
// it from here and frees it.
extern "C" NTSTATUS WmiFireEvent(PDEVICE_OBJECT DeviceObject, LPCGUID Guid, ULONG InstanceIndex,
                                 ULONG EventDataSize, PVOID EventData)
{
    const void *site = YK_CALLER();
    CheckIrql(DISPATCH_LEVEL, "WmiFireEvent", site);
    if (DeviceObject == nullptr || Guid == nullptr) {
        Report(Rule::NullParameter, site, "WmiFireEvent: DeviceObject and Guid are required");
        return STATUS_INVALID_PARAMETER;
    }
    yk::wmi::FiredEvent event{DeviceObject, *Guid, InstanceIndex, {}};
    // Without EventData the event carries no bytes and EventDataSize is not used. Otherwise the
    // bytes are copied before ExFreePool, because the queued event outlives the driver's block.
    if (EventData != nullptr) {
        auto *bytes = static_cast<const uint8_t *>(EventData);
        event.data.assign(bytes, bytes + EventDataSize);
        ExFreePool(EventData);
    }
    std::lock_guard<std::mutex> guard(yk::wmi::S().lock);
    yk::wmi::S().events.push_back(std::move(event));
    return STATUS_SUCCESS;
}
