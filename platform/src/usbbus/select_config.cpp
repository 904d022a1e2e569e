// URB_FUNCTION_SELECT_CONFIGURATION: checks the client's interface list
// against the function's own descriptors, configures the device
// (SET_CONFIGURATION, then SET_INTERFACE for alternate settings other than 0)
// and fills in handles, packet sizes, endpoint addresses and pipe types.
// A NULL configuration descriptor unconfigures the device.
//
// The client's configuration descriptor is used only for its
// bConfigurationValue; everything else comes from the bus's own copy.

#include <usbdlib.h>

#include "bus.hpp"

namespace yk::usbbus {

namespace {

constexpr size_t kInterfaceHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

USBD_PIPE_TYPE PipeTypeOf(const sim::EndpointInfo &e)
{
    switch (e.type()) {
    case sim::EndpointType::Isochronous:
        return UsbdPipeTypeIsochronous;
    case sim::EndpointType::Bulk:
        return UsbdPipeTypeBulk;
    case sim::EndpointType::Interrupt:
        return UsbdPipeTypeInterrupt;
    default:
        return UsbdPipeTypeControl;
    }
}

// Handles are opaque tagged values that the bus looks up; a stale or forged
// handle is simply not found.
uintptr_t MakeHandle(uint32_t kind, uint32_t generation, uint32_t index)
{
    return (static_cast<uintptr_t>(0x7B) << 56) | (static_cast<uintptr_t>(kind) << 48) |
           (static_cast<uintptr_t>(generation & 0xFFFFFF) << 16) | (index & 0xFFFF);
}

struct Planned {
    PUSBD_INTERFACE_INFORMATION info;
    const sim::AltSettingInfo *setting;
};

}  // namespace

// The steps of one selection, kept alive by the continuation in flight.
struct SelectChain : std::enable_shared_from_this<SelectChain> {
    std::shared_ptr<PdoState> pdo;
    PendingIrp *rec = nullptr;
    std::vector<sim::SetupPacket> steps;
    std::vector<Planned> plan;

    void Step(size_t i)
    {
        if (i == steps.size()) {
            Complete();
            return;
        }
        auto me = shared_from_this();
        pdo->RunStep(rec, steps[i], {}, [me, i](const sim::Transfer::Result &r) {
            if (!USBD_SUCCESS(r.usbdStatus)) {
                USBD_STATUS status = r.usbdStatus == USBD_STATUS_STALL_PID ? USBD_STATUS_SET_CONFIG_FAILED : r.usbdStatus;
                me->pdo->Finish(me->rec, status, r.ntStatus);
                return;
            }
            me->Step(i + 1);
        });
    }

    void Complete()
    {
        {
            std::lock_guard lock(pdo->mutex);
            uint32_t gen = pdo->generation;
            pdo->configurationHandle = MakeHandle(1, gen, 0);
            uint32_t pipeIndex = 0;
            for (size_t n = 0; n < plan.size(); ++n) {
                PUSBD_INTERFACE_INFORMATION info = plan[n].info;
                const sim::AltSettingInfo *s = plan[n].setting;
                info->Class = s->interfaceClass;
                info->SubClass = s->subClass;
                info->Protocol = s->protocol;
                info->Reserved = 0;
                info->InterfaceHandle =
                    reinterpret_cast<USBD_INTERFACE_HANDLE>(MakeHandle(2, gen, static_cast<uint32_t>(n)));
                info->NumberOfPipes = static_cast<ULONG>(s->endpoints.size());
                for (size_t e = 0; e < s->endpoints.size(); ++e) {
                    const sim::EndpointInfo &ep = s->endpoints[e];
                    USBD_PIPE_INFORMATION &pipe = info->Pipes[e];
                    pipe.MaximumPacketSize = ep.maxPacketSize;
                    pipe.EndpointAddress = ep.address;
                    pipe.Interval = ep.interval;
                    pipe.PipeType = PipeTypeOf(ep);
                    uintptr_t handle = MakeHandle(3, gen, pipeIndex++);
                    pipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(handle);
                    pdo->pipes[handle] = PipeRecord{ep, s->number};
                }
            }
            rec->urb->UrbSelectConfiguration.ConfigurationHandle =
                reinterpret_cast<USBD_CONFIGURATION_HANDLE>(pdo->configurationHandle);
        }
        pdo->Finish(rec, USBD_STATUS_SUCCESS);
    }
};


void PdoState::StartSelectConfiguration(PendingIrp *rec)
{
    auto *sc = &rec->urb->UrbSelectConfiguration;
    bool cancelled;
    {
        std::lock_guard lock(mutex);
        cancelled = rec->cancelled;
    }
    if (cancelled) {
        Finish(rec, USBD_STATUS_CANCELED);  // ended before anything was done
        return;
    }

    // Transfers on the pipes of the old configuration end first.
    {
        std::vector<sim::TransferPtr> victims;
        {
            std::lock_guard lock(mutex);
            for (PendingIrp *p : pending) {
                if (p->urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
                    p->cancelled = true;
                    if (p->transfer) {
                        victims.push_back(p->transfer);
                    }
                }
            }
            pipes.clear();
            configurationHandle = 0;
            ++generation;
        }
        for (auto &t : victims) {
            t->Abort(USBD_STATUS_CANCELED);
        }
    }

    auto self = shared_from_this();
    if (sc->ConfigurationDescriptor == nullptr) {
        sim::SetupPacket unconfigure{0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0};
        RunStep(rec, unconfigure, {}, [self, rec](const sim::Transfer::Result &r) {
            self->Finish(rec, r.usbdStatus, r.ntStatus);
        });
        return;
    }

    const sim::DeviceInfo &dev = Function().Descriptors().parsed;
    UCHAR value = sc->ConfigurationDescriptor->bConfigurationValue;
    const sim::ConfigurationInfo *config = nullptr;
    for (const auto &c : dev.configurations) {
        if (c.value == value) {
            config = &c;
        }
    }
    if (config == nullptr) {
        Finish(rec, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
        return;
    }

    // Walk the client's interface list: back-to-back records inside the URB,
    // at most one per interface of the configuration.
    auto chain = std::make_shared<SelectChain>();
    chain->pdo = self;
    chain->rec = rec;
    size_t length = rec->urb->UrbHeader.Length;
    size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    auto *base = reinterpret_cast<UCHAR *>(rec->urb);
    while (chain->plan.size() < config->numInterfaces && offset + kInterfaceHeader <= length) {
        auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
        if (info->Length < kInterfaceHeader || offset + info->Length > length) {
            Finish(rec, USBD_STATUS_INVALID_PARAMETER);
            return;
        }
        const sim::AltSettingInfo *setting = config->Find(info->InterfaceNumber, info->AlternateSetting);
        if (setting == nullptr) {
            Finish(rec, USBD_STATUS_INTERFACE_NOT_FOUND);
            return;
        }
        if (info->Length < GET_USBD_INTERFACE_SIZE(setting->endpoints.size())) {
            Finish(rec, USBD_STATUS_BUFFER_TOO_SMALL);
            return;
        }
        chain->plan.push_back(Planned{info, setting});
        offset += info->Length;
    }
    if (chain->plan.empty()) {
        Finish(rec, USBD_STATUS_INVALID_PARAMETER);
        return;
    }

    // SET_CONFIGURATION, then each non-default alternate setting in order;
    // the records are filled in once the device has taken them all.
    chain->steps.push_back({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0});
    for (const auto &p : chain->plan) {
        if (p.setting->alternate != 0) {
            chain->steps.push_back({0x01, USB_REQUEST_SET_INTERFACE, p.setting->alternate, p.setting->number, 0});
        }
    }
    chain->Step(0);
}

}  // namespace yk::usbbus
