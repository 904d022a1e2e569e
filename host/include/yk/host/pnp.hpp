// The Plug and Play manager: brings each function of a plugged USB device up
// under the function driver (registry keys, properties, PortName, AddDevice,
// start, capabilities) and takes it down again (surprise removal, removal;
// query/cancel stop and remove, stop and restart on request).
//
// Call from host threads at PASSIVE_LEVEL; every request is sent to the top
// of the device's stack and waited for.
#pragma once

#include <wdm.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "yk/host/loader.hpp"
#include "yk/sim/device.hpp"
#include "yk/usbbus.hpp"

namespace yk::host {

inline constexpr const char *kEnumKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum";
inline constexpr const char *kClassKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class";

enum class DevState {
    AddFailed,        // AddDevice failed: no driver on the device
    Added,            // AddDevice succeeded, not started yet (PlugOptions::start false)
    StartFailed,      // START failed; the stack was removed
    Started,
    StopPending,      // QUERY_STOP succeeded
    Stopped,
    RemovePending,    // QUERY_REMOVE succeeded
    SurpriseRemoved,  // waiting for the handles on the stack to close
    Removed,
};
const char *DevStateName(DevState state);

struct DevNode {
    usbbus::DeviceId deviceId = 0;
    PDEVICE_OBJECT pdo = nullptr;  // not to be used once Removed
    std::string instancePath;
    std::string setupClass;
    std::string comName;           // PortName written to the hardware key
    std::string hardwareKey;       // ...\Enum\<instance>\Device Parameters
    std::string driverKey;         // ...\Control\Class\{guid}\NNNN
    PDEVICE_OBJECT top = nullptr;  // top of the stack after AddDevice (the FDO)
    DevState state = DevState::AddFailed;
    NTSTATUS addStatus = STATUS_PENDING;
    NTSTATUS startStatus = STATUS_PENDING;
    std::optional<DEVICE_CAPABILITIES> capabilities;
};
using DevNodePtr = std::shared_ptr<DevNode>;

struct PlugOptions {
    std::optional<unsigned> port;  // bus port; the next free one when not given
    bool start = true;             // false: AddDevice only (Start() later)
    // PortName per function (in function order); an empty or missing entry
    // leaves the choice to the manager.
    std::vector<std::string> portNames;
    // Called for each function once its keys and properties are in place,
    // just before AddDevice (e.g. to seed driver-key values).
    std::function<void(DevNode &)> beforeAddDevice;
};

class PnpManager {
public:
    // `driver` becomes the function driver of every function plugged.
    explicit PnpManager(std::shared_ptr<Driver> driver);
    // Removes every device still present (surprise removal, removal).
    ~PnpManager();
    PnpManager(const PnpManager &) = delete;
    PnpManager &operator=(const PnpManager &) = delete;

    // Plugs the device into the USB bus and brings each function up.
    std::vector<DevNodePtr> Plug(std::unique_ptr<sim::Device> device, std::optional<unsigned> port = std::nullopt);
    std::vector<DevNodePtr> Plug(std::unique_ptr<sim::Device> device, const PlugOptions &options);
    // Pulls the device out: surprise removal of each function, removal once
    // no handle is open on its stack (at once when none is).
    void Unplug(usbbus::DeviceId id);

    // Single requests, as the system sends them (the state follows success).
    NTSTATUS QueryStop(DevNode &node);
    NTSTATUS CancelStop(DevNode &node);
    NTSTATUS Stop(DevNode &node);
    NTSTATUS Start(DevNode &node);  // first start (PlugOptions::start false) or after a stop
    NTSTATUS SurpriseRemoval(DevNode &node);  // no REMOVE follows by itself
    NTSTATUS QueryRemove(DevNode &node);
    NTSTATUS CancelRemove(DevNode &node);
    NTSTATUS Remove(DevNode &node);
    // What the system does when asked to stop a device (resource rebalance):
    // QUERY_STOP, then STOP, or CANCEL_STOP when it was refused.
    NTSTATUS RequestStop(DevNode &node);
    // Eject/disable: QUERY_REMOVE, then REMOVE, or CANCEL_REMOVE when refused.
    NTSTATUS RequestRemove(DevNode &node);
    // Any other Plug and Play request to the top of the stack.
    IO_STATUS_BLOCK SendPnp(DevNode &node, UCHAR minor);

    std::vector<DevNodePtr> Nodes() const;
    // The present device named COMx, nullptr when none.
    DevNodePtr NodeByComName(const std::string &comName) const;
    const std::shared_ptr<Driver> &FunctionDriver() const { return driver_; }

private:
    void BringUp(const DevNodePtr &node, const usbbus::PluggedFunction &function, const PlugOptions &options);
    std::string AssignComName(const usbbus::PluggedFunction &function, const std::string &requested);
    void CopyDriverKeyDefaults(const std::string &driverKey);
    void StartAdded(DevNode &node);
    void SurpriseRemove(const std::vector<PDEVICE_OBJECT> &pdos);
    void HandleClosed(PDEVICE_OBJECT device);
    void FinishRemoval(DevNode &node);
    DevNodePtr NodeOf(PDEVICE_OBJECT pdo) const;

    // Plug and Play actions run one at a time, as on the system's Plug and
    // Play worker, whichever thread starts them (a close can end a removal).
    // The thread that owns it may take it again. A thread waiting its turn
    // waits in the kernel, so that the virtual clock moves on while the
    // action in progress waits for a timer (a host mutex would hold the
    // clock still: the waiter would count as running).
    class ActionLock {
    public:
        ActionLock();
        void lock();
        void unlock();

    private:
        KEVENT free_;
        std::atomic<PKTHREAD> owner_{nullptr};
        unsigned depth_ = 0;  // only the owner touches it
    };

    std::shared_ptr<Driver> driver_;
    ActionLock actions_;
    mutable std::mutex mutex_;
    std::vector<DevNodePtr> nodes_;
};

}  // namespace yk::host
