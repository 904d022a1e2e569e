// The bus driver object, plugging and unplugging devices, and the dispatch
// entry points of the PDOs.

#include <cstdio>

#include "bus.hpp"
#include "internal/workqueue.h"
#include "yk/iokernel.hpp"
#include "yk/sim/composite.hpp"

namespace yk::usbbus {

namespace {

// Turns a simulated device into one PDO per function and keeps the tables that lead from a device
// id or a device object's address back to the shared state behind it. Plug fills those tables, the
// dispatch routines look up the PDO state by address and pass the request on to it, and ForgetPdo
// takes entries out until the last PDO of a device frees its port and record. The tables, the
// hooks and the driver object made on first use share one mutex, which is released before a hook
// runs or a request is completed.
struct PdoExtension {
    uint32_t magic;
    PdoState *state;
};
constexpr uint32_t kPdoMagic = 0x55534250;  // "PBSU"

struct BusState {
    std::mutex mutex;
    PDRIVER_OBJECT driver = nullptr;
    // Ids count upward from 1 and are not handed back when a device goes, unlike ports.
    DeviceId nextId = 1;
    std::set<unsigned> ports;
    std::map<DeviceId, std::shared_ptr<DeviceRecord>> devices;
    // An entry lives from Plug to ForgetPdo and holds a reference, so a PDO found here has a live
    // state.
    std::map<PDEVICE_OBJECT, std::shared_ptr<PdoState>> pdos;
    std::function<void(DeviceId, const std::vector<PDEVICE_OBJECT> &)> removalHook;
    unsigned removalCalls = 0;  // removal hook calls queued or running
    KEVENT noRemovalCalls;      // signalled while removalCalls is 0
    std::function<void(PDEVICE_OBJECT)> idleCallbackHook;
    std::function<void(PDEVICE_OBJECT, DEVICE_POWER_STATE)> devicePowerHook;
};

// The state is allocated once and never freed, so worker items that refer to it stay valid however
// late they run. The event starts signalled because no removal call is outstanding yet.
BusState &Bus()
{
    static auto &bus = *[] {
        auto *state = new BusState();
        KeInitializeEvent(&state->noRemovalCalls, NotificationEvent, TRUE);
        return state;
    }();
    return bus;
}

// Copies each char to one UTF-16 unit without decoding, which fits ASCII text.
std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp)
{
    // The local reference keeps the PDO state alive for the whole call, even if ForgetPdo drops
    // the table's reference meanwhile.
    auto pdo = PdoFrom(device);
    if (!pdo) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return pdo->InternalDeviceControl(irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto pdo = PdoFrom(device);
    if (!pdo) {
        // The status is left as it arrived. It is read before completion because the IRP may be
        // freed once IoCompleteRequest has run.
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    return pdo->Pnp(irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    auto pdo = PdoFrom(device);
    if (!pdo) {
        NTSTATUS status = irp->IoStatus.Status;
        // Lets the power manager send the next power request; this must come before completion,
        // while the IRP is still ours.
        PoStartNextPowerIrp(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    return pdo->Power(irp);
}

// WMI and anything else: a PDO without its own handling leaves the status.
NTSTATUS DispatchKeepStatus(PDEVICE_OBJECT, PIRP irp)
{
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp)
{
    // There is no state per open handle, so these requests succeed without looking up the PDO.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// The caller must hold bus.mutex. After ReleaseDriver has deleted the object, the next call builds
// a new one, while the bus thread started by the first call is reused.
PDRIVER_OBJECT EnsureDriver(BusState &bus)
{
    if (bus.driver == nullptr) {
        bus.driver = io::CreateDriverObject(u"usbhub");
        bus.driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
        bus.driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        bus.driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
        bus.driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchKeepStatus;
        bus.driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
        bus.driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
        bus.driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
        // The calling thread makes itself known to the kernel before the bus
        // thread starts, so that the bus thread blocking at once is not taken
        // for every thread being blocked.
        (void)KeGetCurrentIrql();
        TheBusThread();
    }
    return bus.driver;
}

std::vector<std::u16string> WideAll(const std::vector<std::string> &v)
{
    std::vector<std::u16string> out;
    for (const auto &s : v) {
        out.push_back(Wide(s));
    }
    return out;
}

}  // namespace

sim::Function &PdoState::Function() { return device.device->GetFunction(index); }

std::shared_ptr<PdoState> PdoFrom(PDEVICE_OBJECT device)
{
    // Looked up by address only: the object may already have been deleted.
    if (device == nullptr) {
        return nullptr;
    }
    BusState &bus = Bus();
    std::lock_guard lock(bus.mutex);
    // The reference is copied under the lock, so the result stays usable after a concurrent
    // ForgetPdo.
    auto it = bus.pdos.find(device);
    return it == bus.pdos.end() ? nullptr : it->second;
}

// Reserves id and port under the lock, builds the PDOs without it, then connects the device to its
// record and enters the record in the device table. The lock is not held across the kernel calls
// in between.
PluggedDevice Plug(std::unique_ptr<sim::Device> device, std::optional<unsigned> port)
{
    BusState &bus = Bus();
    auto record = std::make_shared<DeviceRecord>();
    PluggedDevice result;
    PDRIVER_OBJECT driver;
    {
        std::lock_guard lock(bus.mutex);
        driver = EnsureDriver(bus);
        record->id = bus.nextId++;
        unsigned p = port.value_or(1);
        // Searches only when the caller named no port. With ports 1 and 2 in use, p goes from 1 to
        // 3; with only 2 in use it stays 1, so gaps are filled first.
        while (!port && bus.ports.count(p) != 0) {
            ++p;
        }
        bus.ports.insert(p);
        record->port = p;
    }
    record->device = std::move(device);
    result.id = record->id;
    result.port = record->port;

    sim::Device &dev = *record->device;
    for (size_t i = 0; i < dev.FunctionCount(); ++i) {
        PDEVICE_OBJECT pdo = nullptr;
        NTSTATUS status = IoCreateDevice(driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                         FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
        if (!NT_SUCCESS(status)) {
            continue;  // an injected allocation failure: the function is not enumerated
        }
        auto state = std::make_shared<PdoState>(record, i, pdo);
        // Starts signalled because nothing is pending, so a remove request with no transfers in
        // flight does not block on it.
        KeInitializeEvent(&state->drained, NotificationEvent, TRUE);
        auto *ext = static_cast<PdoExtension *>(pdo->DeviceExtension);
        ext->magic = kPdoMagic;
        ext->state = state.get();
        // Asks for power requests to be delivered at PASSIVE_LEVEL.
        pdo->Flags |= DO_POWER_PAGABLE;

        const sim::FunctionDescriptors &d = dev.GetFunction(i).Descriptors();
        const sim::FunctionSetup &setup = dev.Setup(i);
        PluggedFunction &f = state->info;
        f.pdo = pdo;
        f.setupClass = setup.setupClass;
        f.comName = setup.comName;
        f.deviceId = Wide(d.DeviceId());
        f.hardwareIds = WideAll(d.HardwareIds());
        f.compatibleIds = WideAll(d.CompatibleIds());
        char instance[48];
        // Port 3 and id 5 give "7&00030005&0&0000", and interface 2 of a composite device ends in
        // 0002 instead. The interface number keeps functions of one device apart, and the id
        // separates successive devices on the same port.
        std::snprintf(instance, sizeof instance, "7&%04x%04x&0&%04X", record->port, record->id & 0xFFFF,
                      d.composite ? d.firstInterface : 0);
        f.instanceId = Wide(instance);
        f.instancePath = f.deviceId + u"\\" + f.instanceId;
        std::string description = dev.Name();
        if (d.composite) {
            description += " (Interface " + std::to_string(d.firstInterface) + ")";
        }
        f.description = Wide(description);

        io::RegisterPdo(pdo, f.instancePath);
        io::SetDevicePropertyString(pdo, DevicePropertyDeviceDescription, f.description);
        io::SetDevicePropertyMultiString(pdo, DevicePropertyHardwareID, f.hardwareIds);
        io::SetDevicePropertyMultiString(pdo, DevicePropertyCompatibleIDs, f.compatibleIds);
        io::SetDevicePropertyString(pdo, DevicePropertyEnumeratorName, u"USB");
        io::SetDevicePropertyUlong(pdo, DevicePropertyAddress, record->port);
        // Pads the port to four digits: 7 becomes "Port_#0007.Hub_#0001". The min keeps the
        // unsigned subtraction from wrapping when the number has more than four digits.
        io::SetDevicePropertyString(pdo, DevicePropertyLocationInformation,
                                    Wide("Port_#" + std::string(4 - std::min<size_t>(4, std::to_string(record->port).size()), '0') +
                                         std::to_string(record->port) + ".Hub_#0001"));
        if (!f.setupClass.empty()) {
            io::SetDevicePropertyString(pdo, DevicePropertyClassName, Wide(f.setupClass));
        }
        // Cleared only after the extension and properties are filled in, because other drivers
        // cannot attach to the object while the flag is set.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;

        {
            // From here on the dispatch routines can find this PDO.
            std::lock_guard lock(bus.mutex);
            bus.pdos[pdo] = state;
        }
        record->pdos.push_back(state);
        result.functions.push_back(f);
    }
    // Comes after the loop because the device's notifications walk record->pdos. The raw pointer
    // is enough since the record owns the device.
    dev.SetHost(record.get(), &TheBusThread());
    {
        std::lock_guard lock(bus.mutex);
        bus.devices[record->id] = record;
    }
    return result;
}

// Disconnects the device and returns its PDOs that are not yet deleted; an unknown id gives an
// empty list. The record and the port stay in use until ForgetPdo has seen the last PDO.
std::vector<PDEVICE_OBJECT> Unplug(DeviceId id)
{
    std::shared_ptr<DeviceRecord> record;
    {
        BusState &bus = Bus();
        std::lock_guard lock(bus.mutex);
        auto it = bus.devices.find(id);
        if (it == bus.devices.end()) {
            return {};
        }
        record = it->second;
    }
    // Must be set before Disconnect, since DeviceDisconnected reads it to decide whether to queue
    // the removal hook.
    record->unplugged = true;
    record->device->Disconnect();  // calls DeviceDisconnected once
    std::vector<PDEVICE_OBJECT> pdos;
    for (auto &p : record->pdos) {
        std::lock_guard lock(p->mutex);
        if (!p->deleted) {
            pdos.push_back(p->pdo);
        }
    }
    return pdos;
}

void DeviceRecord::DeviceDisconnected()
{
    std::vector<PDEVICE_OBJECT> pdoList;
    for (auto &p : pdos) {
        // Called before the PDO's mutex is taken, because it ends requests and no lock may be held
        // while one completes.
        p->DeviceGone();
        std::lock_guard lock(p->mutex);
        if (!p->deleted) {
            pdoList.push_back(p->pdo);
        }
    }
    if (unplugged) {
        return;
    }
    std::function<void(DeviceId, const std::vector<PDEVICE_OBJECT> &)> hook;
    BusState &bus = Bus();
    {
        std::lock_guard lock(bus.mutex);
        hook = bus.removalHook;
        // Copying the hook and counting the call happen under one lock, so SetRemovalHook cannot
        // miss a call that uses the old hook. With two calls outstanding the count runs 0, 1, 2
        // and back, and the event is cleared at the first step and set again at the last.
        if (hook && bus.removalCalls++ == 0) {
            KeClearEvent(&bus.noRemovalCalls);
        }
    }
    if (hook) {
        DeviceId me = id;
        // Captures the id and the list by value rather than the record, which may be gone by the
        // time the worker runs.
        ke::QueueWork(DelayedWorkQueue, [hook, me, pdoList, &bus] {
            hook(me, pdoList);
            std::lock_guard lock(bus.mutex);
            if (--bus.removalCalls == 0) {
                KeSetEvent(&bus.noRemovalCalls, IO_NO_INCREMENT, FALSE);
            }
        });
    }
}

void DeviceRecord::RemoteWakeup(size_t function)
{
    if (function < pdos.size()) {
        std::shared_ptr<PdoState> p = pdos[function];
        // The captured reference keeps the PDO state alive until the bus work has run.
        TheBusThread().Post([p] { p->RemoteWakeup(); });
    }
}

// Must not be called from inside the removal hook: that call is still counted, so the wait would
// never end. The wait happens outside bus.mutex because the worker needs the mutex to count down.
void SetRemovalHook(std::function<void(DeviceId, const std::vector<PDEVICE_OBJECT> &)> hook)
{
    BusState &bus = Bus();
    {
        std::lock_guard lock(bus.mutex);
        bus.removalHook = std::move(hook);
    }
    // Calls of the hook replaced may still be queued: whoever set it may be
    // gone once this returns, so they end first.
    KeWaitForSingleObject(&bus.noRemovalCalls, Executive, KernelMode, FALSE, nullptr);
}

// Does not wait, unlike SetRemovalHook, so a copy fetched earlier may still run after this
// returns.
void SetIdleCallbackHook(std::function<void(PDEVICE_OBJECT)> hook)
{
    BusState &bus = Bus();
    std::lock_guard lock(bus.mutex);
    bus.idleCallbackHook = std::move(hook);
}

std::function<void(PDEVICE_OBJECT)> IdleCallbackHook()
{
    BusState &bus = Bus();
    std::lock_guard lock(bus.mutex);
    // Returns a copy, so the caller can run the hook without holding bus.mutex.
    return bus.idleCallbackHook;
}

void SetDevicePowerHook(std::function<void(PDEVICE_OBJECT, DEVICE_POWER_STATE)> hook)
{
    BusState &bus = Bus();
    std::lock_guard lock(bus.mutex);
    bus.devicePowerHook = std::move(hook);
}

std::function<void(PDEVICE_OBJECT, DEVICE_POWER_STATE)> DevicePowerHook()
{
    BusState &bus = Bus();
    std::lock_guard lock(bus.mutex);
    return bus.devicePowerHook;
}

// The caller must hold its own reference to the PDO state, since the ones dropped here may be the
// last.
void ForgetPdo(PdoState &pdo)
{
    BusState &bus = Bus();
    std::lock_guard lock(bus.mutex);
    bus.pdos.erase(pdo.pdo);
    DeviceRecord &record = pdo.device;
    bool all = true;
    for (auto &p : record.pdos) {
        // With two functions, forgetting the first finds the second still in the table and keeps
        // the port; forgetting the second releases port and record.
        all = all && bus.pdos.count(p->pdo) == 0;
    }
    if (all) {
        bus.ports.erase(record.port);
        // The record stays alive through the PDO states that still point to
        // it (work queued for them included); dropping its own list of them
        // lets the last one free it.
        bus.devices.erase(record.id);
        record.pdos.clear();
    }
}

// The pointer carries no ownership and is valid only while the device's record lives.
sim::Device *GetDevice(DeviceId id)
{
    BusState &bus = Bus();
    std::lock_guard lock(bus.mutex);
    auto it = bus.devices.find(id);
    return it == bus.devices.end() ? nullptr : it->second->device.get();
}

sim::Function *FunctionOf(PDEVICE_OBJECT pdo)
{
    auto state = PdoFrom(pdo);
    return state ? &state->Function() : nullptr;
}

bool EndIdleRequest(PDEVICE_OBJECT pdo, NTSTATUS status)
{
    auto state = PdoFrom(pdo);
    return state && state->EndIdleRequest(status);
}

// Hands out a shared reference, so the model may outlive the PDO, unlike the plain pointer from
// FunctionOf.
std::shared_ptr<sim::FunctionModel> ModelOf(PDEVICE_OBJECT pdo)
{
    auto state = PdoFrom(pdo);
    return state ? state->Function().ModelPtr() : nullptr;
}

// Creates the driver object and starts the bus thread if nothing has been plugged yet.
PDRIVER_OBJECT BusDriverObject()
{
    BusState &bus = Bus();
    std::lock_guard lock(bus.mutex);
    return EnsureDriver(bus);
}

bool ReleaseDriver()
{
    BusState &bus = Bus();
    std::lock_guard lock(bus.mutex);
    // Registered PDOs were created on this driver object, so it cannot go before they do.
    if (!bus.pdos.empty()) {
        return false;
    }
    if (bus.driver != nullptr) {
        io::DeleteDriverObject(bus.driver);
        bus.driver = nullptr;
    }
    return true;
}

DEVICE_POWER_STATE PdoPowerState(PDEVICE_OBJECT pdo)
{
    auto state = PdoFrom(pdo);
    if (!state) {
        return PowerDeviceUnspecified;
    }
    // PdoFrom has already released bus.mutex, so the two locks are not nested here.
    std::lock_guard lock(state->mutex);
    return state->power;
}

}  // namespace yk::usbbus
