// Host side of WMI: the providers registered with IoWMIRegistrationControl and
// the requests a WMI consumer makes of them (sent as IRP_MJ_SYSTEM_CONTROL to
// the top of the provider's stack, waited for at PASSIVE_LEVEL).
#pragma once

#include <wdm.h>

#include <cstdint>
#include <string>
#include <vector>

namespace yk::wmi {

bool IsRegistered(PDEVICE_OBJECT provider);
std::vector<PDEVICE_OBJECT> Providers();

struct RegisteredGuid {
    GUID guid;
    ULONG flags;
    ULONG instanceCount;
    ULONG_PTR pdo;  // with WMIREG_FLAG_INSTANCE_PDO
};

struct RegInfo {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::u16string registryPath;
    std::u16string mofResourceName;
    std::vector<RegisteredGuid> guids;
};

// IRP_MN_REGINFO, growing the buffer when the provider asks for more.
RegInfo QueryRegInfo(PDEVICE_OBJECT provider);

struct Result {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // STATUS_BUFFER_TOO_SMALL: the data bytes the provider needs.
    ULONG sizeNeeded = 0;
    std::vector<uint8_t> data;
};

// Reads one instance with room for `dataBytes` bytes of data.
Result QuerySingleInstance(PDEVICE_OBJECT provider, const GUID &guid, ULONG instanceIndex, ULONG dataBytes);
// Reads every instance, offering `dataBytes` bytes past the WNODE_ALL_DATA
// header (the instance table and the data share them).
struct AllData {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG sizeNeeded = 0;
    std::vector<std::vector<uint8_t>> instances;
};
AllData QueryAllData(PDEVICE_OBJECT provider, const GUID &guid, ULONG dataBytes);
NTSTATUS SetSingleInstance(PDEVICE_OBJECT provider, const GUID &guid, ULONG instanceIndex,
                           const std::vector<uint8_t> &data);
NTSTATUS SetSingleItem(PDEVICE_OBJECT provider, const GUID &guid, ULONG instanceIndex, ULONG itemId,
                       const std::vector<uint8_t> &data);
Result ExecuteMethod(PDEVICE_OBJECT provider, const GUID &guid, ULONG instanceIndex, ULONG methodId,
                     const std::vector<uint8_t> &input, ULONG outputBytes);
// IRP_MN_ENABLE/DISABLE_EVENTS (events) or _COLLECTION.
NTSTATUS Control(PDEVICE_OBJECT provider, const GUID &guid, bool events, bool enable);

// Events fired with WmiFireEvent.
struct FiredEvent {
    PDEVICE_OBJECT provider;
    GUID guid;
    ULONG instanceIndex;
    std::vector<uint8_t> data;
};
std::vector<FiredEvent> TakeEvents();

}  // namespace yk::wmi
