// IoOpenDeviceRegistryKey and the per-PDO key paths behind it.
#include "registry/devicekeys.h"

#include "internal/verifier.h"
#include "registry/keyobject.h"
#include "registry/store.h"

#include <map>
#include <utility>

using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::registry {
namespace {

struct DeviceKeys {
    std::u16string hardware;
    std::u16string driver;
};

// Guarded by Lock().
std::map<PDEVICE_OBJECT, DeviceKeys> &Devices()
{
    static auto &devices = *new std::map<PDEVICE_OBJECT, DeviceKeys>;
    return devices;
}

// Caller holds Lock().
NTSTATUS OpenOrCreatePath(const std::u16string &path, NodePtr *node)
{
    std::vector<std::u16string_view> components;
    NTSTATUS status = SplitPath(path, true, &components);
    if (!NT_SUCCESS(status)) return status;
    bool created = false;
    return Create(Root(), components, true, false, node, &created);
}

}  // namespace

bool SetDeviceKeyPaths(PDEVICE_OBJECT pdo, std::u16string hardwareKey, std::u16string driverKey)
{
    std::lock_guard<std::mutex> guard(Lock());
    NodePtr node;
    if (!NT_SUCCESS(OpenOrCreatePath(hardwareKey, &node)) || !NT_SUCCESS(OpenOrCreatePath(driverKey, &node))) {
        return false;
    }
    Devices()[pdo] = DeviceKeys{std::move(hardwareKey), std::move(driverKey)};
    return true;
}

void ForgetDevice(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(Lock());
    Devices().erase(pdo);
}

}  // namespace yk::registry

// Only PLUGPLAY_REGKEY_DEVICE and PLUGPLAY_REGKEY_DRIVER are supported: the
// platform has a single hardware profile, so PLUGPLAY_REGKEY_CURRENT_HWPROFILE
// is refused with STATUS_INVALID_PARAMETER. A key removed since the device
// was set up is created again, as the Plug and Play manager does for the
// device's parameters key.
extern "C" NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                            ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey)
{
    using namespace yk::registry;
    const void *site = YK_CALLER();
    yk::verifier::CheckIrql(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey", site);
    if (DeviceObject == nullptr || DevInstRegKey == nullptr) {
        Report(Rule::NullParameter, site, "IoOpenDeviceRegistryKey: %s is NULL",
               DeviceObject == nullptr ? "DeviceObject" : "DevInstRegKey");
        return STATUS_INVALID_PARAMETER;
    }
    *DevInstRegKey = nullptr;
    if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE && DevInstKeyType != PLUGPLAY_REGKEY_DRIVER) {
        return STATUS_INVALID_PARAMETER;
    }
    NodePtr node;
    {
        std::lock_guard<std::mutex> guard(Lock());
        auto it = Devices().find(DeviceObject);
        if (it == Devices().end()) {
            // Not a PDO the Plug and Play manager knows (an FDO, or a gone device).
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        const auto &path = DevInstKeyType == PLUGPLAY_REGKEY_DEVICE ? it->second.hardware : it->second.driver;
        NTSTATUS status = OpenOrCreatePath(path, &node);
        if (!NT_SUCCESS(status)) return status;
    }
    return OpenKeyHandle(node, DesiredAccess, DevInstRegKey);
}
