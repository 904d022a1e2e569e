// The loader: a driver brought in from its DriverEntry under a service
// name, and taken out again with DriverUnload and a pool leak check.
#pragma once

#include <wdm.h>

#include <memory>
#include <string>

namespace yk::host {

inline constexpr const char *kServicesKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services";

class Driver {
public:
    // Creates the driver object ("\Driver\<service>"), makes sure the service
    // key exists and calls DriverEntry(DriverObject,
    // "\Registry\Machine\System\CurrentControlSet\Services\<service>") at
    // PASSIVE_LEVEL. nullptr (with *status) when DriverEntry fails; the
    // driver object is gone then.
    static std::shared_ptr<Driver> Load(PDRIVER_INITIALIZE entry, const std::string &service,
                                        NTSTATUS *status = nullptr);
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    PDRIVER_OBJECT Object() const { return object_; }
    const std::string &Service() const { return service_; }
    std::string RegistryPath() const;
    bool Loaded() const { return object_ != nullptr; }
    PDRIVER_ADD_DEVICE AddDevice() const;

    // DriverUnload (when the driver has one), the driver object goes, then
    // the pool leak check "driver unload" runs. Returns the number of blocks
    // still allocated. Does nothing the second time.
    size_t Unload();
    // Unloads when the driver has no device object left (after the Plug and
    // Play manager removed its last device). True when it unloaded.
    bool UnloadIfUnused();
    // Loads the driver again after an unload (a device for it arrived):
    // a new driver object and DriverEntry.
    NTSTATUS Reload();

private:
    Driver() = default;
    NTSTATUS CallEntry();

    PDRIVER_INITIALIZE entry_ = nullptr;
    PDRIVER_OBJECT object_ = nullptr;
    std::string service_;
    std::u16string registryPath_;
};

}  // namespace yk::host
