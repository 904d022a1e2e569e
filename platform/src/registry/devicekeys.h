// Registry keys of device instances, set by the Plug and Play manager and
// opened by drivers through IoOpenDeviceRegistryKey.
#pragma once

#include <wdm.h>

#include <string>

namespace yk::registry {

// Records the hardware key (PLUGPLAY_REGKEY_DEVICE, e.g.
// "\Registry\Machine\System\CurrentControlSet\Enum\USB\VID_...\...\Device Parameters")
// and the driver key (PLUGPLAY_REGKEY_DRIVER, e.g.
// "\Registry\Machine\System\CurrentControlSet\Control\Class\{guid}\0000") of
// a PDO, creating both keys (and the keys above them) when missing. Returns
// false, recording nothing, when a path is not a valid absolute key path.
bool SetDeviceKeyPaths(PDEVICE_OBJECT pdo, std::u16string hardwareKey, std::u16string driverKey);
// The PDO is gone: IoOpenDeviceRegistryKey fails for it from now on. The keys
// stay in the registry.
void ForgetDevice(PDEVICE_OBJECT pdo);

}  // namespace yk::registry
