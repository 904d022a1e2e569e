// Host-side C++ API of the simulated USB bus: what the Plug and Play manager
// and the tests use to plug simulated devices in and pull them out.
//
// The bus is a built-in driver ("\Driver\usbhub") that owns one physical
// device object per device function. It serves the URBs, the idle
// notification, and the Plug and Play and power requests that reach those
// PDOs. Transfers complete from the bus's own thread at DISPATCH_LEVEL.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yk::sim {
class Device;
class Function;
class FunctionModel;
}  // namespace yk::sim

namespace yk::usbbus {

using DeviceId = uint32_t;

struct PluggedFunction {
    PDEVICE_OBJECT pdo = nullptr;  // registered as a PDO with instancePath
    std::string setupClass;        // "Modem", "Ports", ...
    std::string comName;           // empty when the device file gives none
    std::u16string deviceId;       // USB\VID_xxxx&PID_xxxx[&MI_nn]
    std::u16string instanceId;     // unique among the device's siblings
    std::u16string instancePath;   // deviceId \ instanceId
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;  // device name, "(Interface n)" for a composite function
};

struct PluggedDevice {
    DeviceId id = 0;
    unsigned port = 0;
    std::vector<PluggedFunction> functions;  // in order of first interface
};

// Plugs a device in on `port` (the next free port when not given): creates
// the PDOs. PDO capabilities follow device->capabilities. Call at
// PASSIVE_LEVEL.
PluggedDevice Plug(std::unique_ptr<sim::Device> device, std::optional<unsigned> port = std::nullopt);

// Pulls the device out: every pending and new URB of its functions fails as
// on a real bus (STATUS_DEVICE_NOT_CONNECTED for transfers, STATUS_NO_SUCH_DEVICE
// for pipe and configuration requests), pending idle and wait-wake requests
// end. Returns the PDOs, which the Plug and Play manager now takes through
// surprise removal and removal; a PDO deletes itself at IRP_MN_REMOVE_DEVICE.
// The removal hook is not called for a device pulled out with Unplug.
std::vector<PDEVICE_OBJECT> Unplug(DeviceId id);

// Called, on a worker thread, when a device leaves the bus by itself (a
// model disconnecting it), with the PDOs to take through surprise removal.
// Setting another hook (or none) waits for the calls of the last one.
void SetRemovalHook(std::function<void(DeviceId, const std::vector<PDEVICE_OBJECT> &)> hook);

// Called on the worker thread that is about to call a client's idle
// callback, after the bus has decided to call it: a test holds the callback
// there to meet the idle request's cancellation at that point. Empty: none.
void SetIdleCallbackHook(std::function<void(PDEVICE_OBJECT pdo)> hook);
// Called when a device power state is set on a PDO, on the thread that sent
// the request, before the bus takes the function to that state: a test
// holds the request there to meet a removal or a stop mid-transition.
void SetDevicePowerHook(std::function<void(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)> hook);

// The simulated device behind a plugged device, for tests (model state,
// scripted responses, request logs). nullptr when unknown or all its PDOs
// are gone.
sim::Device *GetDevice(DeviceId id);
// The function and model behind a PDO of the bus, nullptr otherwise.
sim::Function *FunctionOf(PDEVICE_OBJECT pdo);
std::shared_ptr<sim::FunctionModel> ModelOf(PDEVICE_OBJECT pdo);

// The hub ends the function's pending idle request with `status`, as a hub
// does when it cannot keep the port selectively suspended; the function is
// left in its power state (its driver brings it back). False when no idle
// request is pending.
bool EndIdleRequest(PDEVICE_OBJECT pdo, NTSTATUS status);

// The bus's driver object (created with the first plug).
PDRIVER_OBJECT BusDriverObject();
// Deletes the bus's driver object once no PDO is left (end of a test, or of
// the system). False while PDOs remain.
bool ReleaseDriver();

// Force-pending mode (off by default), as Driver Verifier's I/O verification
// offers: every URB is pended, and run and completed later from the bus
// thread, even one the bus would have answered at once (a malformed request,
// a gone device, the frame number, a transfer a driver's thread could have
// handed to the device itself), so that a client meets STATUS_PENDING and
// completion on another thread on every path.
void SetForcePending(bool on);

// Returns once the bus has no work queued or running, so that what a test
// sends next meets an idle bus (a driver's thread then hands its transfer to
// the device itself).
void WaitUntilBusIdle();

// Device power state the bus last set for a PDO (PowerDeviceD0 at plug).
DEVICE_POWER_STATE PdoPowerState(PDEVICE_OBJECT pdo);

}  // namespace yk::usbbus
