// The Plug and Play manager.
#include "yk/host/pnp.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "internal/verifier.h"
#include "registry/devicekeys.h"
#include "yk/host/iomanager.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"

namespace yk::host {
namespace {

// First COM number handed out: COM1 and COM2 belong to the machine's own
// serial ports, as on a PC.
constexpr int kFirstComNumber = 3;

// One row of the name-to-GUID table that ClassGuid searches.
struct SetupClass {
    const char *name;
    const char *guid;
};
constexpr SetupClass kClasses[] = {
    {"Modem", "{4D36E96D-E325-11CE-BFC1-08002BE10318}"},
    {"Ports", "{4D36E978-E325-11CE-BFC1-08002BE10318}"},
    {"USB", "{36FC9E60-C465-11CF-8056-444553540000}"},
};
// Used for a setup class not in the table, an empty name included, so ClassGuid always has a GUID
// to give to the driver key path and the registry.
constexpr const char *kUnknownClassGuid = "{4D36E97E-E325-11CE-BFC1-08002BE10318}";

// The match is exact and case-sensitive: "Ports" finds its row, while "ports" falls through to the
// unknown class.
std::string ClassGuid(const std::string &setupClass)
{
    for (const SetupClass &c : kClasses) {
        if (setupClass == c.name) {
            return c.guid;
        }
    }
    return kUnknownClassGuid;
}

// Each byte becomes one UTF-16 unit without any decoding, which is right for ASCII text only.
std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// Works on code units, so anything outside ASCII becomes '?' and a surrogate pair becomes two of
// them.
std::string Narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::string Upper(std::string text)
{
    for (char &c : text) {
        // The cast to unsigned char matters: toupper is undefined for a negative char other than
        // EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A Plug and Play request to the top of the PDO's stack, waited for.
IO_STATUS_BLOCK SendPnpRequest(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities = nullptr)
{
    // The reference keeps the top device object valid across the wait, even when the request is a
    // remove and the drivers detach and delete their devices.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = yk::io::AllocateIrp(top->StackSize);
    // A Plug and Play request starts as not supported, so one that no driver in the stack handles
    // comes back as a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_PNP;
    sp->MinorFunction = minor;
    if (minor == IRP_MN_QUERY_CAPABILITIES) {
        // The stack writes into the caller's structure. That may live on the caller's stack
        // because this function returns only after the request is complete.
        sp->Parameters.DeviceCapabilities.Capabilities = capabilities;
    }
    IO_STATUS_BLOCK result = yk::io::CallDriverAndWait(top, irp);
    ObDereferenceObject(top);
    return result;
}

}  // namespace

const char *DevStateName(DevState state)
{
    switch (state) {
    case DevState::AddFailed: return "AddFailed";
    case DevState::Added: return "Added";
    case DevState::StartFailed: return "StartFailed";
    case DevState::Started: return "Started";
    case DevState::StopPending: return "StopPending";
    case DevState::Stopped: return "Stopped";
    case DevState::RemovePending: return "RemovePending";
    case DevState::SurpriseRemoved: return "SurpriseRemoved";
    case DevState::Removed: return "Removed";
    }
    // Reached only by a value outside the enumerators listed above.
    return "?";
}

// Both hooks capture this, so the destructor has to clear them. The removal hook takes actions_
// itself because SurpriseRemove expects its caller to hold it; HandleClosed takes the lock on its
// own.
PnpManager::PnpManager(std::shared_ptr<Driver> driver) : driver_(std::move(driver))
{
    // A device leaving by itself is one more Plug and Play action, taken in
    // turn with the others.
    usbbus::SetRemovalHook([this](usbbus::DeviceId, const std::vector<PDEVICE_OBJECT> &pdos) {
        std::lock_guard<ActionLock> serial(actions_);
        SurpriseRemove(pdos);
    });
    SetHandleClosedHook([this](PDEVICE_OBJECT device) { HandleClosed(device); });
}

PnpManager::~PnpManager()
{
    usbbus::SetRemovalHook(nullptr);
    SetHandleClosedHook(nullptr);
    // The functions of one device share its id, and the set makes sure each device is unplugged
    // once. A null pdo marks a node whose PDO has already had its last remove.
    std::set<usbbus::DeviceId> devices;
    for (const DevNodePtr &node : Nodes()) {
        if (node->pdo != nullptr) {
            devices.insert(node->deviceId);
        }
    }
    for (usbbus::DeviceId id : devices) {
        for (PDEVICE_OBJECT pdo : usbbus::Unplug(id)) {
            DevNodePtr node = NodeOf(pdo);
            if (node == nullptr) {
                SendPnpRequest(pdo, IRP_MN_SURPRISE_REMOVAL);
                SendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE);
                continue;
            }
            // A node taken down by Remove keeps its pdo while the device stays plugged in, so it
            // can turn up here as Removed. It then gets only the remove, as does one that already
            // had its surprise removal.
            if (node->state != DevState::Removed && node->state != DevState::SurpriseRemoved) {
                SendPnpRequest(pdo, IRP_MN_SURPRISE_REMOVAL);
            }
            SendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE);
            // FinishRemoval still needs the pdo to forget the device's registry paths, so the
            // pointer is cleared only afterwards.
            FinishRemoval(*node);
            node->pdo = nullptr;
        }
    }
}

// Returns a copy, so callers can walk the nodes and send requests without holding mutex_. Removed
// nodes stay in the list, and callers must check state or pdo.
std::vector<DevNodePtr> PnpManager::Nodes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return nodes_;
}

// Matches by address, which is why pdo is cleared after the last remove: a later PDO at the same
// address must not find the old node.
DevNodePtr PnpManager::NodeOf(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (const DevNodePtr &node : nodes_) {
        if (node->pdo == pdo) {
            return node;
        }
    }
    return nullptr;
}

// Ignores case, and the earliest plugged match wins. Nodes that failed to add or start still
// match; only Removed ones are passed over.
DevNodePtr PnpManager::NodeByComName(const std::string &comName) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (const DevNodePtr &node : nodes_) {
        if (node->state != DevState::Removed && Upper(node->comName) == Upper(comName)) {
            return node;
        }
    }
    return nullptr;
}

// The ports class installer's choice: the name the device file gives, else
// the name this device instance had before, else the lowest COM name no
// present device uses.
std::string PnpManager::AssignComName(const usbbus::PluggedFunction &function, const std::string &requested)
{
    if (!requested.empty()) {
        return requested;
    }
    if (!function.comName.empty()) {
        return function.comName;
    }
    // This must be the same path BringUp stores in hardwareKey, where it writes PortName; that is
    // how a device instance gets its old name back.
    std::string instanceKey = std::string(kEnumKey) + "\\" + Narrow(function.instancePath) + "\\Device Parameters";
    if (auto previous = yk::platform::GetString(instanceKey, "PortName"); previous && !previous->empty()) {
        return *previous;
    }
    // Only this last choice looks at the names in use. Names are compared in upper case, so "com3"
    // also blocks COM3.
    std::set<std::string> used;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const DevNodePtr &node : nodes_) {
            if (node->state != DevState::Removed && !node->comName.empty()) {
                used.insert(Upper(node->comName));
            }
        }
    }
    // With COM3 and COM5 in use, 3 is skipped and COM4 is returned.
    for (int n = kFirstComNumber;; ++n) {
        std::string name = "COM" + std::to_string(n);
        if (used.count(name) == 0) {
            return name;
        }
    }
}

// The event starts signaled, meaning free. As a synchronization event it resets itself when a wait
// succeeds, so one set lets one thread through.
PnpManager::ActionLock::ActionLock() { KeInitializeEvent(&free_, SynchronizationEvent, TRUE); }

// A recursive lock, so that RequestStop can hold it and call QueryStop and Stop, which lock it
// too: depth_ goes 1, 2, 1, 2, 1 and reaches 0 when RequestStop returns. Only the owner can see
// its own thread in owner_, so the first check needs no wait.
void PnpManager::ActionLock::lock()
{
    PKTHREAD self = KeGetCurrentThread();
    if (owner_.load(std::memory_order_acquire) == self) {
        ++depth_;
        return;
    }
    KeWaitForSingleObject(&free_, Executive, KernelMode, FALSE, nullptr);
    owner_.store(self, std::memory_order_release);
    depth_ = 1;
}

void PnpManager::ActionLock::unlock()
{
    if (--depth_ > 0) {
        return;
    }
    // The owner is cleared before the event is set. In the other order, the next thread could
    // store itself and then have that overwritten with null.
    owner_.store(nullptr, std::memory_order_release);
    KeSetEvent(&free_, IO_NO_INCREMENT, FALSE);
}

std::vector<DevNodePtr> PnpManager::Plug(std::unique_ptr<sim::Device> device, std::optional<unsigned> port)
{
    PlugOptions options;
    options.port = port;
    return Plug(std::move(device), options);
}

// Holds actions_ for the whole plug. A node is returned for each function even if bringing it up
// failed, so callers must look at its state, addStatus and startStatus.
std::vector<DevNodePtr> PnpManager::Plug(std::unique_ptr<sim::Device> device, const PlugOptions &options)
{
    std::lock_guard<ActionLock> serial(actions_);
    usbbus::PluggedDevice plugged = usbbus::Plug(std::move(device), options.port);
    std::vector<DevNodePtr> out;
    for (size_t i = 0; i < plugged.functions.size(); ++i) {
        const usbbus::PluggedFunction &function = plugged.functions[i];
        auto node = std::make_shared<DevNode>();
        node->deviceId = plugged.id;
        node->pdo = function.pdo;
        node->instancePath = Narrow(function.instancePath);
        node->setupClass = function.setupClass;
        // Names go by function index, and a missing or empty one leaves the choice to
        // AssignComName. With one name given for a two-function device, the second function gets a
        // name by the usual rules.
        node->comName = AssignComName(function, i < options.portNames.size() ? options.portNames[i] : "");
        {
            // The node is listed before the next function is named, so two functions numbered in
            // one plug get COM3 and COM4, not COM3 twice. mutex_ is released before BringUp, as it
            // is not recursive and code run from there may look up nodes.
            std::lock_guard<std::mutex> guard(mutex_);
            nodes_.push_back(node);
        }
        BringUp(node, function, options);
        out.push_back(node);
    }
    return out;
}

// Values an INF's AddReg section would put into a new driver key, kept
// under the service key's "DriverKeyDefaults".
void PnpManager::CopyDriverKeyDefaults(const std::string &driverKey)
{
    std::string defaults = driver_->RegistryPath() + "\\DriverKeyDefaults";
    for (const std::string &name : yk::platform::ValueNames(defaults)) {
        if (auto value = yk::platform::GetValue(defaults, name)) {
            yk::platform::SetValue(driverKey, name, value->type, value->data);
        }
    }
}

// Writes the registry keys and device properties first, so that they are in place when the
// driver's AddDevice runs, then adds and optionally starts the device. Failures are recorded in
// the node, not returned.
void PnpManager::BringUp(const DevNodePtr &node, const usbbus::PluggedFunction &function,
                         const PlugOptions &options)
{
    PDEVICE_OBJECT pdo = node->pdo;
    std::string classGuid = ClassGuid(node->setupClass);
    std::string enumKey = std::string(kEnumKey) + "\\" + node->instancePath;
    node->hardwareKey = enumKey + "\\Device Parameters";
    if (node->driverKey.empty()) {
        std::string classKey = std::string(kClassKey) + "\\" + classGuid;
        // Takes the lowest free four-digit subkey: with 0000 and 0001 present, the new key is
        // 0002. The defaults are copied only into a key created here.
        for (int index = 0;; ++index) {
            char number[8];
            std::snprintf(number, sizeof number, "%04d", index);
            std::string candidate = classKey + "\\" + number;
            if (!yk::platform::KeyExists(candidate)) {
                node->driverKey = candidate;
                yk::platform::CreateKey(candidate);
                CopyDriverKeyDefaults(candidate);
                break;
            }
        }
    }
    // Cuts off the class root and its backslash, leaving the class GUID, a backslash and the
    // number, such as 0002.
    std::string driverKeyName = node->driverKey.substr(std::strlen(kClassKey) + 1);
    std::string friendlyName = Narrow(function.description) + " (" + node->comName + ")";

    yk::platform::SetString(node->hardwareKey, "PortName", node->comName);
    yk::platform::CreateKey(node->driverKey);
    yk::platform::SetString(node->driverKey, "DriverDesc", Narrow(function.description));
    yk::platform::SetString(enumKey, "Class", node->setupClass);
    yk::platform::SetString(enumKey, "ClassGUID", classGuid);
    yk::platform::SetString(enumKey, "Driver", driverKeyName);
    yk::platform::SetString(enumKey, "Service", driver_->Service());
    yk::platform::SetString(enumKey, "DeviceDesc", Narrow(function.description));
    yk::platform::SetString(enumKey, "FriendlyName", friendlyName);
    std::vector<std::string> hardwareIds;
    for (const std::u16string &id : function.hardwareIds) {
        hardwareIds.push_back(Narrow(id));
    }
    yk::platform::SetMultiString(enumKey, "HardwareID", hardwareIds);
    // Ties the PDO to its two keys until ForgetDevice is called at removal or after a failed
    // start.
    yk::registry::SetDeviceKeyPaths(pdo, Wide(node->hardwareKey), Wide(node->driverKey));

    if (!node->setupClass.empty()) {
        yk::io::SetDevicePropertyString(pdo, DevicePropertyClassName, Wide(node->setupClass));
    }
    yk::io::SetDevicePropertyString(pdo, DevicePropertyClassGuid, Wide(classGuid));
    yk::io::SetDevicePropertyString(pdo, DevicePropertyDriverKeyName, Wide(driverKeyName));
    yk::io::SetDevicePropertyString(pdo, DevicePropertyFriendlyName, Wide(friendlyName));
    // Runs with the registry filled in but before the driver has seen the device, and with
    // actions_ held.
    if (options.beforeAddDevice) {
        options.beforeAddDevice(*node);
    }

    // The driver is unloaded when its last device object goes, so a later plug may have to run
    // DriverEntry again.
    if (!driver_->Loaded()) {
        NTSTATUS status = driver_->Reload();
        if (!NT_SUCCESS(status)) {
            node->addStatus = status;
            node->state = DevState::AddFailed;
            return;
        }
    }
    PDRIVER_ADD_DEVICE addDevice = driver_->AddDevice();
    node->addStatus = addDevice != nullptr ? addDevice(driver_->Object(), pdo) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(node->addStatus)) {
        node->state = DevState::AddFailed;
        return;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    // A plain pointer: the reference taken above lasts only until the flag check below is done.
    node->top = top;
    // The loader clears this flag only for devices made in DriverEntry; for those made in
    // AddDevice it is the driver's job. A violation is reported, and bring-up goes on.
    if (top->Flags & DO_DEVICE_INITIALIZING) {
        yk::verifier::Report(yk::verifier::Rule::InvalidParameter, reinterpret_cast<const void *>(addDevice),
                             "AddDevice returned with DO_DEVICE_INITIALIZING still set on device %p",
                             static_cast<void *>(top));
    }
    ObDereferenceObject(top);
    node->state = DevState::Added;
    if (options.start) {
        StartAdded(*node);
    }
}

// First start of an added device; the caller holds actions_.
void PnpManager::StartAdded(DevNode &node)
{
    PDEVICE_OBJECT pdo = node.pdo;
    node.startStatus = SendPnpRequest(pdo, IRP_MN_START_DEVICE).Status;
    if (!NT_SUCCESS(node.startStatus)) {
        // A stack that failed to start is taken down.
        node.state = DevState::StartFailed;
        // FinishRemoval is not used, since it would turn StartFailed into Removed. The pdo is kept
        // because the device is still plugged in, and SurpriseRemove sends the bus its remove
        // later.
        SendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE);
        yk::registry::ForgetDevice(pdo);
        driver_->UnloadIfUnused();
        return;
    }
    node.state = DevState::Started;
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    // All ones means unknown for these two fields, unless a driver fills them in. If the query
    // fails, the device stays Started and node.capabilities is left alone.
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    if (NT_SUCCESS(SendPnpRequest(pdo, IRP_MN_QUERY_CAPABILITIES, &caps).Status)) {
        node.capabilities = caps;
    }
}

void PnpManager::Unplug(usbbus::DeviceId id)
{
    std::lock_guard<ActionLock> serial(actions_);
    SurpriseRemove(usbbus::Unplug(id));
}

// The caller must hold actions_. How far each stack had come decides which requests it gets, and
// an open handle puts off the final remove.
void PnpManager::SurpriseRemove(const std::vector<PDEVICE_OBJECT> &pdos)
{
    for (PDEVICE_OBJECT pdo : pdos) {
        DevNodePtr node = NodeOf(pdo);
        if (node == nullptr || node->state == DevState::Removed || node->state == DevState::StartFailed) {
            // Nothing of ours above the PDO: the bus only forgets it.
            SendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE);
            if (node != nullptr) {
                node->pdo = nullptr;
            }
            continue;
        }
        // The surprise removal was already sent; HandleClosed sends the remove once a close leaves
        // no handle open.
        if (node->state == DevState::SurpriseRemoved) {
            continue;
        }
        if (node->state == DevState::Added || node->state == DevState::AddFailed) {
            // Never started: removed without a surprise removal.
            SendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE);
            FinishRemoval(*node);
            node->pdo = nullptr;
            continue;
        }
        SendPnpRequest(pdo, IRP_MN_SURPRISE_REMOVAL);
        node->state = DevState::SurpriseRemoved;
        if (OpenHandlesOnStack(pdo) == 0) {
            SendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE);
            FinishRemoval(*node);
            node->pdo = nullptr;
        }
    }
}

// Finishes the removals that SurpriseRemove put off. It checks every waiting node instead of
// working from the device that was closed.
void PnpManager::HandleClosed(PDEVICE_OBJECT device)
{
    std::lock_guard<ActionLock> serial(actions_);
    (void)device;
    for (const DevNodePtr &node : Nodes()) {
        if (node->state == DevState::SurpriseRemoved && node->pdo != nullptr && OpenHandlesOnStack(node->pdo) == 0) {
            SendPnpRequest(node->pdo, IRP_MN_REMOVE_DEVICE);
            FinishRemoval(*node);
            node->pdo = nullptr;
        }
    }
    // A driver may keep a device object of its own past the removal of its
    // last device (a port an application still had open) and delete it at
    // the close: the system unloads it once nothing of it is left.
    driver_->UnloadIfUnused();
}

// Call this after the remove request and before clearing pdo, which ForgetDevice needs. It may
// unload the driver, so driver code and objects must not be used afterwards without checking.
void PnpManager::FinishRemoval(DevNode &node)
{
    node.state = DevState::Removed;
    yk::registry::ForgetDevice(node.pdo);
    driver_->UnloadIfUnused();
}

// Sends a bare request and leaves node.state as it is, whatever the driver does with it.
IO_STATUS_BLOCK PnpManager::SendPnp(DevNode &node, UCHAR minor)
{
    std::lock_guard<ActionLock> serial(actions_);
    return SendPnpRequest(node.pdo, minor);
}

// A refusal leaves the state unchanged; the caller is expected to follow it with CancelStop, as
// RequestStop does.
NTSTATUS PnpManager::QueryStop(DevNode &node)
{
    std::lock_guard<ActionLock> serial(actions_);
    NTSTATUS status = SendPnpRequest(node.pdo, IRP_MN_QUERY_STOP_DEVICE).Status;
    if (NT_SUCCESS(status)) {
        node.state = DevState::StopPending;
    }
    return status;
}

NTSTATUS PnpManager::CancelStop(DevNode &node)
{
    std::lock_guard<ActionLock> serial(actions_);
    NTSTATUS status = SendPnpRequest(node.pdo, IRP_MN_CANCEL_STOP_DEVICE).Status;
    // Set whatever the status, since a cancel is not something a driver may refuse.
    node.state = DevState::Started;
    return status;
}

NTSTATUS PnpManager::Stop(DevNode &node)
{
    std::lock_guard<ActionLock> serial(actions_);
    NTSTATUS status = SendPnpRequest(node.pdo, IRP_MN_STOP_DEVICE).Status;
    node.state = DevState::Stopped;
    return status;
}

NTSTATUS PnpManager::Start(DevNode &node)
{
    std::lock_guard<ActionLock> serial(actions_);
    // Only a first start goes through StartAdded, which tears the stack down on failure. A
    // restart, say from Stopped, keeps its old state if it fails and does not query capabilities
    // again.
    if (node.state == DevState::Added) {
        StartAdded(node);
        return node.startStatus;
    }
    NTSTATUS status = SendPnpRequest(node.pdo, IRP_MN_START_DEVICE).Status;
    node.startStatus = status;
    if (NT_SUCCESS(status)) {
        node.state = DevState::Started;
    }
    return status;
}

// Sends only the first half of a removal. The remove has to follow, through Remove or through
// HandleClosed when a handle closes.
NTSTATUS PnpManager::SurpriseRemoval(DevNode &node)
{
    std::lock_guard<ActionLock> serial(actions_);
    NTSTATUS status = SendPnpRequest(node.pdo, IRP_MN_SURPRISE_REMOVAL).Status;
    node.state = DevState::SurpriseRemoved;
    return status;
}

// Success only marks the removal as pending; Remove or CancelRemove must settle it.
NTSTATUS PnpManager::QueryRemove(DevNode &node)
{
    std::lock_guard<ActionLock> serial(actions_);
    NTSTATUS status = SendPnpRequest(node.pdo, IRP_MN_QUERY_REMOVE_DEVICE).Status;
    if (NT_SUCCESS(status)) {
        node.state = DevState::RemovePending;
    }
    return status;
}

NTSTATUS PnpManager::CancelRemove(DevNode &node)
{
    std::lock_guard<ActionLock> serial(actions_);
    NTSTATUS status = SendPnpRequest(node.pdo, IRP_MN_CANCEL_REMOVE_DEVICE).Status;
    node.state = DevState::Started;
    return status;
}

// The pdo stays set because the device is still on the bus. A later unplug finds the node Removed
// and sends the PDO one more remove.
NTSTATUS PnpManager::Remove(DevNode &node)
{
    std::lock_guard<ActionLock> serial(actions_);
    NTSTATUS status = SendPnpRequest(node.pdo, IRP_MN_REMOVE_DEVICE).Status;
    FinishRemoval(node);
    return status;
}

NTSTATUS PnpManager::RequestStop(DevNode &node)
{
    std::lock_guard<ActionLock> serial(actions_);
    NTSTATUS status = QueryStop(node);
    if (!NT_SUCCESS(status)) {
        // Drivers that saw the query before the one that refused may have already paused, and the
        // cancel lets them resume. The caller gets the query's status, not the cancel's.
        CancelStop(node);
        return status;
    }
    return Stop(node);
}

// Holding actions_ here keeps other threads' actions from coming between the query and the remove
// or cancel that answers it.
NTSTATUS PnpManager::RequestRemove(DevNode &node)
{
    std::lock_guard<ActionLock> serial(actions_);
    NTSTATUS status = QueryRemove(node);
    if (!NT_SUCCESS(status)) {
        CancelRemove(node);
        return status;
    }
    return Remove(node);
}

}  // namespace yk::host
