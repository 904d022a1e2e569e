// Plug and Play requests of the bus's PDOs.

#include <cstring>

#include "bus.hpp"

namespace yk::usbbus {

namespace {

// Answers the Plug and Play requests that reach a PDO. Most cases only set a status and an
// information value, which start as the IRP's own so that unanswered requests keep theirs, and
// share the completion at the end. Removal instead ends outstanding requests, waits for them,
// completes the IRP itself and then deletes the PDO or keeps it for another start. The gone,
// removed and deleted flags, changed under the PDO's mutex, carry the state from one request to
// the next.
constexpr ULONG kIdTag = 'U' | ('B' << 8) | ('i' << 16) | (static_cast<ULONG>('d') << 24);

// A NUL-terminated string, or a MULTI_SZ list, in paged pool for the caller.
PWCHAR PoolStrings(const std::vector<std::u16string> &strings, bool multi)
{
    size_t chars = 0;
    for (const auto &s : strings) {
        chars += s.size() + 1;
    }
    // Each string counts its own NUL and a list one more: strings of 3 and 4 characters need 4 + 5
    // + 1 = 10. An empty list is a single NUL.
    chars += multi ? 1 : 0;
    auto *buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kIdTag));
    if (buffer == nullptr) {
        return nullptr;
    }
    size_t at = 0;
    for (const auto &s : strings) {
        for (char16_t c : s) {
            buffer[at++] = static_cast<WCHAR>(c);
        }
        buffer[at++] = 0;
    }
    if (multi) {
        buffer[at++] = 0;
    }
    return buffer;
}

// Leaves Version and Size as the caller set them. The port serves both as the address and as the
// UI number.
void FillCapabilities(PDEVICE_CAPABILITIES caps, const sim::PowerCapabilities &p, bool remoteWake, unsigned port)
{
    caps->DeviceD1 = p.deviceD1;
    caps->DeviceD2 = p.deviceD2;
    caps->LockSupported = 0;
    caps->EjectSupported = 0;
    caps->Removable = p.removable;
    caps->DockDevice = 0;
    caps->UniqueID = p.uniqueId;
    caps->SilentInstall = 0;
    caps->RawDeviceOK = 0;
    caps->SurpriseRemovalOK = p.surpriseRemovalOK;
    // A device whose configurations cannot wake the host does not wake it,
    // whatever the file says.
    caps->WakeFromD0 = remoteWake && p.wakeFromD0;
    caps->WakeFromD1 = remoteWake && p.wakeFromD1;
    caps->WakeFromD2 = remoteWake && p.wakeFromD2;
    caps->WakeFromD3 = remoteWake && p.wakeFromD3;
    caps->Address = port;
    caps->UINumber = port;
    caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    // Entry 0 belongs to PowerSystemWorking and entry 5 to PowerSystemShutdown.
    for (int s = 0; s < 6; ++s) {
        caps->DeviceState[PowerSystemWorking + s] = static_cast<DEVICE_POWER_STATE>(p.deviceState[s]);
    }
    // Kept in step with the WakeFrom flags: without remote wake-up no wake state is reported
    // either.
    caps->SystemWake = remoteWake ? static_cast<SYSTEM_POWER_STATE>(p.systemWake) : PowerSystemUnspecified;
    caps->DeviceWake = remoteWake ? static_cast<DEVICE_POWER_STATE>(p.deviceWake) : PowerDeviceUnspecified;
    caps->D1Latency = p.d1Latency;
    caps->D2Latency = p.d2Latency;
    caps->D3Latency = p.d3Latency;
}

// One configuration with the remote wake-up attribute is enough, whether or not it is the selected
// one.
bool SupportsRemoteWake(sim::Function &f)
{
    for (const auto &c : f.Descriptors().parsed.configurations) {
        if (c.RemoteWakeup()) {
            return true;
        }
    }
    return false;
}

}  // namespace

NTSTATUS PdoState::Pnp(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        std::lock_guard lock(mutex);
        status = gone ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
        // A PDO kept after an earlier remove request comes back into use here.
        if (!gone) {
            removed = false;
        }
        break;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // The bus keeps no state for a stop or a removal still being asked about, so the flags
        // stay as they are.
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_SURPRISE_REMOVAL: {
        {
            std::lock_guard lock(mutex);
            // The mutex is released before AbortAll because requests complete there. The flag
            // makes a later start fail and a later remove delete the PDO.
            gone = true;
        }
        AbortAll(USBD_STATUS_DEVICE_GONE);
        DeviceGone();
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_REMOVE_DEVICE: {
        bool isGone;
        {
            std::lock_guard lock(mutex);
            removed = true;
            // Connected also catches a device that was pulled out without a surprise removal
            // request. The result decides both the status of the aborted requests and whether the
            // PDO is deleted.
            isGone = gone || !device.device->Connected();
        }
        // Whatever the client left in flight ends now; the PDO goes only
        // once the last of it has completed.
        AbortAll(isGone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_CANCELED);
        DeviceGone();
        KeWaitForSingleObject(&drained, Executive, KernelMode, FALSE, nullptr);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        if (isGone) {
            // A device that left the bus is not enumerated again.
            {
                std::lock_guard lock(mutex);
                // Set first, so that Unplug and DeviceDisconnected leave this PDO out of their
                // lists.
                deleted = true;
            }
            // ForgetPdo drops the references held by the tables, and the pdo member is still read
            // afterwards, so this one keeps the object alive.
            auto keep = shared_from_this();
            // The address leaves the table before the device object is freed, so a new object at
            // the same address cannot be mistaken for this one.
            ForgetPdo(*this);
            IoDeleteDevice(pdo);
        } else {
            // Still on the bus: the PDO stays for the next start.
            std::lock_guard lock(mutex);
            // The removed flag stays set until the next start request clears it.
            gone = false;
        }
        // Returns directly because the IRP is already completed; the shared ending would complete
        // it a second time.
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // The size is checked before anything is written, since a shorter structure would be
        // overrun.
        if (caps == nullptr || caps->Version < 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        FillCapabilities(caps, device.device->capabilities, SupportsRemoteWake(Function()), device.port);
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_ID: {
        PWCHAR text = nullptr;
        bool known = true;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            text = PoolStrings({info.deviceId}, false);
            break;
        case BusQueryHardwareIDs:
            text = PoolStrings(info.hardwareIds, true);
            break;
        case BusQueryCompatibleIDs:
            text = PoolStrings(info.compatibleIds, true);
            break;
        case BusQueryInstanceID:
            text = PoolStrings({info.instanceId}, false);
            break;
        default:
            known = false;
            break;
        }
        // An unknown id type keeps the IRP's status and information. For a known one the caller
        // takes over the pool buffer, or gets 0 with the resource error.
        if (known) {
            status = text != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            information = reinterpret_cast<ULONG_PTR>(text);
        }
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        PWCHAR text = nullptr;
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            text = PoolStrings({info.description}, false);
        } else if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
            std::string port = std::to_string(device.port);
            // Port 12 gives "Port_#0012.Hub_#0001", the same text that Plug stores as the location
            // property, so the two have to change together.
            std::string location = "Port_#" + std::string(port.size() < 4 ? 4 - port.size() : 0, '0') + port + ".Hub_#0001";
            text = PoolStrings({std::u16string(location.begin(), location.end())}, false);
        } else {
            break;
        }
        status = text != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        information = reinterpret_cast<ULONG_PTR>(text);
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Other relation types keep the status they came with.
        if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) {
            break;
        }
        // The structure already has room for one object, so no extra space is needed.
        auto *relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kIdTag));
        if (relations == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        relations->Count = 1;
        relations->Objects[0] = pdo;
        // The receiver of the relations drops one reference per object, so one has to be taken
        // here.
        ObReferenceObject(pdo);
        status = STATUS_SUCCESS;
        information = reinterpret_cast<ULONG_PTR>(relations);
        break;
    }
    default:
        break;  // not ours to answer: the status stays
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the local copy because the IRP may be freed by now.
    return status;
}

}  // namespace yk::usbbus
