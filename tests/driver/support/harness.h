// Test harness of the driver: loading and unloading it as the system does, a
// small bus driver of our own whose device objects play the PDOs (so that a
// test decides what the device below the driver answers, and can hold a
// request there), and helpers that send requests.
#pragma once

#include <wdm.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ykt {

inline constexpr const char *kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ykmodem";

// UTF-8 <-> UTF-16 for ASCII names.
std::u16string Wide(const std::string &text);
std::string Narrow(const std::u16string &text);

// The driver, loaded from its DriverEntry under a service name.
class Driver {
public:
    ~Driver();
    // Creates the driver object and calls DriverEntry with the registry
    // path "\Registry\Machine\System\CurrentControlSet\Services\<service>"
    // (or `registryPath` when given).
    NTSTATUS Load(const std::string &service = "ykmodem", std::optional<std::string> registryPath = {});
    // DriverUnload, then the driver object goes.
    void Unload();
    NTSTATUS AddDevice(PDEVICE_OBJECT pdo);
    PDRIVER_OBJECT Object() const { return object_; }
    bool Loaded() const { return loaded_; }

private:
    PDRIVER_OBJECT object_ = nullptr;
    bool loaded_ = false;
};

// What a fake device function answers.
struct PdoSetup {
    std::string className = "Ports";            // DevicePropertyClassName; empty: no such property
    std::optional<std::string> portName = "COM5";  // PortName of the hardware key
    std::optional<DEVICE_CAPABILITIES> capabilities;  // answer of QUERY_CAPABILITIES (default: S0 D0, rest D3)
    NTSTATUS startStatus = STATUS_SUCCESS;
    bool powerPagable = true;
    bool registryKeys = true;  // false: IoOpenDeviceRegistryKey fails for it
};

// A bus driver of the test: each device it makes is a PDO with registry keys
// and properties as the Plug and Play manager would give it.
class FakeBus {
public:
    FakeBus();
    ~FakeBus();
    FakeBus(const FakeBus &) = delete;
    FakeBus &operator=(const FakeBus &) = delete;

    PDEVICE_OBJECT AddPdo(const PdoSetup &setup);
    std::string HardwareKey(PDEVICE_OBJECT pdo) const;
    std::string DriverKey(PDEVICE_OBJECT pdo) const;

    // Plug and Play requests with this minor function wait at the PDO until
    // Release(); WaitHeld() returns once one has arrived.
    void Hold(UCHAR minor);
    bool WaitHeld(uint64_t timeoutMs = 10000);
    void Release();
    // Plug and Play requests of each minor function, and requests of each
    // major function, that reached a PDO.
    int PnpCount(PDEVICE_OBJECT pdo, UCHAR minor) const;
    int MajorCount(PDEVICE_OBJECT pdo, UCHAR major) const;

    // A filter device attached on top of `device`'s stack: it counts the
    // requests of each major function it sees and passes them down.
    PDEVICE_OBJECT AttachFilter(PDEVICE_OBJECT device);
    void DetachFilter(PDEVICE_OBJECT filter);
    int FilterCount(PDEVICE_OBJECT filter, UCHAR major) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The fake bus's answer to an internal device control (the URBs a port's
// configuration sends): fake_usb.cpp.
NTSTATUS FakeUsbInternalControl(PIRP irp);

// Sends a request to `target` and waits for it.
IO_STATUS_BLOCK SendPnp(PDEVICE_OBJECT target, UCHAR minor);
// The top of the stack the PDO is at the bottom of.
PDEVICE_OBJECT StackTop(PDEVICE_OBJECT pdo);

// Plugs a device: PDO, AddDevice, START through the stack. Returns the PDO;
// `addStatus` and `startStatus` receive the results.
PDEVICE_OBJECT Plug(Driver &driver, FakeBus &bus, const PdoSetup &setup, NTSTATUS *addStatus = nullptr,
                    NTSTATUS *startStatus = nullptr);
// SURPRISE_REMOVAL (when asked) and REMOVE_DEVICE through the stack.
void Unplug(PDEVICE_OBJECT pdo, bool surprise = true);

// A request sent without waiting.
class AsyncRequest {
public:
    struct Params {
        UCHAR major = IRP_MJ_DEVICE_CONTROL;
        UCHAR minor = 0;
        ULONG ioControlCode = 0;
        POWER_STATE_TYPE powerType = SystemPowerState;
        ULONG powerState = PowerSystemWorking;
        bool markCancelled = false;  // the request arrives already cancelled
        // Called with the request just before it is sent (e.g. to hand it
        // to a thread that cancels it while it is being queued).
        std::function<void(PIRP)> beforeSend;
    };
    static std::shared_ptr<AsyncRequest> Send(PDEVICE_OBJECT target, const Params &params);
    ~AsyncRequest();
    // Waits (kernel time) for completion; false on time-out.
    bool Wait(uint64_t timeoutMs = 10000);
    bool Done() const;
    NTSTATUS Status() const;
    int Completions() const;
    NTSTATUS SendStatus() const { return sendStatus_; }
    PIRP Irp() const { return irp_; }
    BOOLEAN Cancel();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    PIRP irp_ = nullptr;
    NTSTATUS sendStatus_ = STATUS_SUCCESS;
};

// Debug-output lines that contain `text`.
std::vector<std::string> LinesWith(const std::string &text);

}  // namespace ykt
