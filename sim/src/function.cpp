/*
 * Answers USB transfers for one simulated function, with a FunctionModel supplying the behaviour
 * behind the endpoints. Submit routes transfers: standard control requests are answered from the
 * descriptors, other control requests go to the model, IN transfers wait for packets queued by
 * SendIn or SendPacket, and OUT transfers are cut into packets for the model. mutex_ guards the
 * endpoint, configuration and suspend state, while outOrder_ keeps OUT packets in order after
 * mutex_ is released. Where both are needed, outOrder_ is taken first. While suspended, endpoints
 * that are not halted keep their transfers queued until SetSuspended(false) moves them on.
 */
#include "yk/sim/function.hpp"

#include <usb.h>

#include <algorithm>

#include "yk/sim/device.hpp"

namespace yk::sim {

namespace {

// Standard request codes as they arrive in bRequest. AnswerStandard stalls a code that has no case
// there.
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;
// Feature selectors, carried in wValue. Each is accepted for one recipient only: the halt for an
// endpoint (2), remote wakeup for the device (0).
constexpr uint16_t kEndpointHalt = 0;
constexpr uint16_t kRemoteWakeup = 1;

}  // namespace

// Default for models without class or vendor requests: the stall tells the host that the request
// is not supported.
void FunctionModel::ControlRequest(const TransferPtr &transfer) { transfer->Complete(USBD_STATUS_STALL_PID); }

Function::Function(Device &device, size_t index, FunctionDescriptors descriptors,
                   std::shared_ptr<FunctionModel> model)
    : device_(device), index_(index), descriptors_(std::move(descriptors)), model_(std::move(model))
{
}

std::optional<EndpointInfo> Function::Endpoint(uint8_t address) const
{
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(address);
    if (it == endpoints_.end()) {
        return std::nullopt;
    }
    return it->second.info;
}

// The caller holds mutex_ and must not keep the pointer after releasing it, because a change of
// configuration or setting erases entries of endpoints_.
Function::EndpointState *Function::FindLocked(uint8_t address)
{
    auto it = endpoints_.find(address);
    return it == endpoints_.end() ? nullptr : &it->second;
}

void Function::Submit(const TransferPtr &t)
{
    if (!device_.Connected()) {
        t->Abort(USBD_STATUS_DEVICE_GONE);
        return;
    }
    {
        // Ended transfers leave the list at every submission, not in
        // batches: the weak pointer would keep an ended transfer's memory
        // (made with its control block) until its batch goes. Only a few
        // transfers are outstanding at a time, so the pass is short.
        std::lock_guard lock(mutex_);
        std::erase_if(inflight_, [](const std::weak_ptr<Transfer> &w) {
            auto p = w.lock();
            return !p || p->Finished();
        });
        inflight_.push_back(t);
    }
    // Checked again now that the transfer is listed: a FailAll that ran before the push could not
    // see it, so without this check it could wait on a device that is gone.
    if (!device_.Connected()) {
        t->Abort(USBD_STATUS_DEVICE_GONE);  // pulled meanwhile
        return;
    }
    // A model that returns true has taken the transfer over: it is neither queued nor counted
    // below, but it stays in inflight_, so FailAll can still end it.
    if (model_->Intercept(t)) {
        return;
    }
    if (t->Kind() == TransferKind::Control) {
        if (t->Setup().Type() == 0) {
            HandleStandard(t);
        } else {
            model_->ControlRequest(t);
        }
        return;
    }
    {
        // Only bulk-style traffic gets here, so control requests and intercepted transfers do not
        // count as submitted during suspend.
        std::lock_guard lock(mutex_);
        if (suspended_) {
            submittedWhileSuspended_++;
        }
    }

    if (t->In()) {
        std::lock_guard lock(mutex_);
        EndpointState *ep = FindLocked(t->Endpoint());
        if (ep == nullptr) {
            t->Complete(USBD_STATUS_INVALID_PIPE_HANDLE);
            return;
        }
        ep->waiting.push_back(t);
        PumpLocked(*ep);
        return;
    }

    // Held from taking the packets until the model has them, so two submitting threads cannot
    // deliver in the wrong order. mutex_ is released before delivery, which lets the model answer
    // from OutPacket through SendIn.
    std::lock_guard order(outOrder_);
    std::vector<std::pair<uint8_t, Bytes>> packets;
    {
        std::lock_guard lock(mutex_);
        EndpointState *ep = FindLocked(t->Endpoint());
        if (ep == nullptr) {
            t->Complete(USBD_STATUS_INVALID_PIPE_HANDLE);
            return;
        }
        ep->waiting.push_back(t);
        packets = TakeOutPacketsLocked(*ep);
    }
    DeliverOut(t->Endpoint(), std::move(packets));
}

// Ends the waiting OUT transfers in order and returns their data as packets, each with its
// endpoint address. The caller holds mutex_, and passes the result to DeliverOut after releasing
// it.
std::vector<std::pair<uint8_t, Bytes>> Function::TakeOutPacketsLocked(EndpointState &ep)
{
    std::vector<std::pair<uint8_t, Bytes>> packets;
    while (!ep.waiting.empty()) {
        TransferPtr t = ep.waiting.front();
        if (t->Finished()) {
            ep.waiting.pop_front();
            continue;
        }
        // Tested before suspended_, so a halted endpoint stalls its transfers even during suspend
        // instead of keeping them.
        if (ep.halted) {
            ep.waiting.pop_front();
            t->Complete(USBD_STATUS_STALL_PID, {}, 0);
            continue;
        }
        if (suspended_) {
            break;
        }
        ep.waiting.pop_front();
        // The host sees the transfer end once the device has the packets;
        // a transfer the host ended meanwhile sends nothing.
        if (!t->Complete(USBD_STATUS_SUCCESS)) {
            continue;
        }
        const Bytes &data = t->Out();
        size_t mps = ep.info.maxPacketSize;
        // A transfer without data still reaches the model as one zero-length packet; the loop
        // below would produce none.
        if (data.empty()) {
            packets.emplace_back(ep.info.address, Bytes());
        }
        // With 64-byte packets, 130 bytes become packets of 64, 64 and 2. A length of exactly 128
        // gives two full packets and no empty one after them.
        for (size_t off = 0; off < data.size(); off += mps) {
            size_t n = std::min(mps, data.size() - off);
            packets.emplace_back(ep.info.address, Bytes(data.begin() + static_cast<std::ptrdiff_t>(off),
                                                         data.begin() + static_cast<std::ptrdiff_t>(off + n)));
        }
    }
    return packets;
}

void Function::DeliverOut(uint8_t, std::vector<std::pair<uint8_t, Bytes>> packets)
{
    for (const auto &[endpoint, packet] : packets) {
        model_->OutPacket(endpoint, packet);
    }
}

// Matches queued packets with waiting IN transfers, oldest first, until one side runs out. Called
// with mutex_ held after anything that may allow progress: a new transfer, new packets, a halt set
// or cleared, or a resume.
void Function::PumpLocked(EndpointState &ep)
{
    while (!ep.waiting.empty()) {
        TransferPtr t = ep.waiting.front();
        if (t->Finished()) {
            ep.waiting.pop_front();
            continue;
        }
        if (ep.halted) {
            ep.waiting.pop_front();
            t->Complete(USBD_STATUS_STALL_PID);
            continue;
        }
        // A partly filled transfer stays at the front with what it has, and the next packet
        // continues it.
        if (suspended_ || ep.packets.empty()) {
            return;
        }
        Bytes &packet = ep.packets.front();
        size_t room = t->Capacity() - t->Delivered();
        if (packet.size() > room) {
            // The device sent more than the transfer had room for.
            ep.waiting.pop_front();
            // With 16 bytes of room and a 64-byte packet, the transfer ends with the first 16
            // bytes and the other 48 are dropped, not kept for the next transfer.
            std::span<const uint8_t> fits(packet.data(), room);
            t->Complete(USBD_STATUS_BUFFER_OVERRUN, fits);
            ep.packets.pop_front();
            continue;
        }
        // Worked out before the packet is popped, since the reference dies with it. A packet below
        // the maximum size ends the transfer early: with 64-byte packets and a capacity of 512,
        // packets of 64 and 10 finish it at 74 bytes. That is an underrun unless the transfer
        // allows short data.
        bool shortPacket = packet.size() < ep.info.maxPacketSize;
        t->Deliver(packet);
        ep.packets.pop_front();
        if (t->Delivered() == t->Capacity() || shortPacket) {
            ep.waiting.pop_front();
            bool underrun = shortPacket && t->Delivered() < t->Capacity() && !t->ShortOk();
            t->Complete(underrun ? USBD_STATUS_DATA_UNDERRUN : USBD_STATUS_SUCCESS);
        }
    }
}

void Function::PumpAllLocked()
{
    for (auto &[address, ep] : endpoints_) {
        if (ep.info.in()) {
            PumpLocked(ep);
        }
    }
}

// Splits data into packets and queues them for the host; they stay queued if no transfer is
// waiting. A packetSize of 0 means the endpoint's maximum, and larger values are capped to it.
void Function::SendIn(uint8_t endpoint, std::span<const uint8_t> data, size_t packetSize, bool terminate)
{
    std::lock_guard lock(mutex_);
    EndpointState *ep = FindLocked(endpoint);
    if (ep == nullptr || !ep->info.in()) {
        return;  // not configured: the data has nowhere to go
    }
    size_t mps = ep->info.maxPacketSize;
    size_t size = packetSize == 0 ? mps : std::min(packetSize, mps);
    for (size_t off = 0; off < data.size(); off += size) {
        size_t n = std::min(size, data.size() - off);
        ep->packets.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off),
                                 data.begin() + static_cast<std::ptrdiff_t>(off + n));
    }
    // Full packets alone do not show the host where the data ends. With a maximum of 64, 128 bytes
    // need an empty packet after them, while 100 bytes end with a short one of 36. When size is
    // below the maximum, every packet is already short. Empty data becomes a single empty packet.
    if (terminate && (data.empty() || (size == mps && data.size() % size == 0))) {
        ep->packets.emplace_back();
    }
    PumpLocked(*ep);
}

// Queues exactly one packet, which may be empty. Bytes beyond the endpoint's maximum packet size
// are dropped, not carried into a second packet.
void Function::SendPacket(uint8_t endpoint, std::span<const uint8_t> packet)
{
    std::lock_guard lock(mutex_);
    EndpointState *ep = FindLocked(endpoint);
    if (ep == nullptr || !ep->info.in()) {
        return;
    }
    size_t n = std::min<size_t>(packet.size(), ep->info.maxPacketSize);
    ep->packets.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
    PumpLocked(*ep);
}

// Counts payload bytes, not packets, so 0 can also mean an unknown endpoint or a queue of only
// zero-length packets.
size_t Function::QueuedIn(uint8_t endpoint) const
{
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(endpoint);
    if (it == endpoints_.end()) {
        return 0;
    }
    size_t total = 0;
    for (const auto &p : it->second.packets) {
        total += p.size();
    }
    return total;
}

void Function::Stall(uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    EndpointState *ep = FindLocked(endpoint);
    if (ep == nullptr) {
        return;
    }
    ep->halted = true;
    // PumpLocked stalls what waits on an IN endpoint and leaves its queued packets for when the
    // halt is cleared. OUT transfers are ended here directly.
    if (ep->info.in()) {
        PumpLocked(*ep);
    } else {
        while (!ep->waiting.empty()) {
            ep->waiting.front()->Complete(USBD_STATUS_STALL_PID, {}, 0);
            ep->waiting.pop_front();
        }
    }
}

void Function::Disconnect() { device_.Disconnect(); }

void Function::FailAll(int32_t usbdStatus)
{
    std::vector<std::weak_ptr<Transfer>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto &[address, ep] : endpoints_) {
            ep.waiting.clear();
        }
        // Taking the whole list under the lock lets the aborts run without mutex_. The list also
        // covers control and intercepted transfers, which are in no endpoint queue.
        all.swap(inflight_);
    }
    for (auto &w : all) {
        if (auto t = w.lock()) {
            t->Abort(usbdStatus);
        }
    }
}

// Succeeds only while suspended, connected and with the feature enabled by the host. The lock is
// dropped before the device is called, so a resume that comes back through SetSuspended can take
// it.
bool Function::RemoteWakeup()
{
    {
        std::lock_guard lock(mutex_);
        if (!suspended_ || !remoteWakeEnabled_ || !device_.Connected()) {
            return false;
        }
    }
    device_.SignalRemoteWakeup(index_);
    return true;
}

bool Function::RemoteWakeupEnabled() const
{
    std::lock_guard lock(mutex_);
    return remoteWakeEnabled_;
}

size_t Function::SubmittedWhileSuspended() const
{
    std::lock_guard lock(mutex_);
    return submittedWhileSuspended_;
}

bool Function::Suspended() const
{
    std::lock_guard lock(mutex_);
    return suspended_;
}

uint8_t Function::Configuration() const
{
    std::lock_guard lock(mutex_);
    return configuration_;
}

void Function::After(std::chrono::microseconds delay, std::function<void()> work)
{
    // The scheduled work does not keep the function alive: if it is gone when the delay ends, the
    // work is skipped. This needs a Function owned by a shared_ptr; otherwise the weak pointer is
    // empty and the work never runs.
    std::weak_ptr<Function> self = weak_from_this();
    device_.GetScheduler().After(delay, [self, work = std::move(work)] {
        if (auto alive = self.lock()) {
            work();
        }
    });
}

void Function::SetSuspended(bool suspended)
{
    // Same lock order as in Submit. Holding it through delivery keeps packets held back by the
    // suspend ahead of those from transfers submitted after the resume.
    std::lock_guard order(outOrder_);
    std::vector<std::pair<uint8_t, Bytes>> packets;
    {
        std::lock_guard lock(mutex_);
        // Repeating the current state does nothing, so the model hears only of real changes.
        if (suspended_ == suspended) {
            return;
        }
        suspended_ = suspended;
        if (!suspended) {
            PumpAllLocked();
            for (auto &[address, ep] : endpoints_) {
                if (!ep.info.in()) {
                    auto more = TakeOutPacketsLocked(ep);
                    packets.insert(packets.end(), more.begin(), more.end());
                }
            }
        }
    }
    // The 0 is a placeholder, as each packet carries its own endpoint address. On resume the model
    // gets the held packets before SuspendChanged.
    DeliverOut(0, std::move(packets));
    model_->SuspendChanged(suspended);
}

// Called with mutex_ held and config_ already pointing at the configuration in use. Replaced
// endpoints lose their queued packets too, and the new ones start from a default state.
void Function::ApplySetting(uint8_t number, uint8_t alternate)
{
    // Endpoints of the interface's previous setting go away with their
    // transfers; the host has aborted its own before changing settings.
    if (config_ == nullptr) {
        return;
    }
    auto old = alternates_.find(number);
    if (old != alternates_.end()) {
        if (const AltSettingInfo *prev = config_->Find(number, old->second)) {
            for (const auto &e : prev->endpoints) {
                auto it = endpoints_.find(e.address);
                if (it != endpoints_.end()) {
                    for (auto &t : it->second.waiting) {
                        t->Abort(USBD_STATUS_CANCELED);
                    }
                    endpoints_.erase(it);
                }
            }
        }
    }
    alternates_[number] = alternate;
    if (const AltSettingInfo *setting = config_->Find(number, alternate)) {
        for (const auto &e : setting->endpoints) {
            EndpointState state;
            state.info = e;
            endpoints_[e.address] = std::move(state);
        }
    }
}

// AnswerStandard decides under mutex_ and only records what the model must hear. The model is told
// after the lock is released and the transfer has completed, so its callbacks can use the function
// again.
void Function::HandleStandard(const TransferPtr &t)
{
    Bytes in;
    std::vector<uint8_t> cleared;
    bool configured = false;
    int32_t status = AnswerStandard(t->Setup(), in, cleared, configured);
    if (USBD_SUCCESS(status)) {
        // The reply is cut to the smallest limit. A host asking for 9 bytes of a 32-byte
        // configuration descriptor gets the first 9, enough to read the total length and ask
        // again.
        size_t n = std::min({in.size(), t->Capacity(), static_cast<size_t>(t->Setup().wLength)});
        t->Complete(status, std::span<const uint8_t>(in.data(), t->In() ? n : 0));
    } else {
        t->Complete(status, {}, 0);
    }
    for (uint8_t ep : cleared) {
        model_->HaltCleared(ep);
    }
    if (configured) {
        model_->Configured(Configuration());
    }
    model_->StandardRequest(t->Setup(), status);
}

int32_t Function::AnswerStandard(const SetupPacket &s, Bytes &in, std::vector<uint8_t> &cleared, bool &configured)
{
    std::lock_guard lock(mutex_);
    const DeviceInfo &dev = descriptors_.parsed;
    uint8_t recipient = s.Recipient();
    switch (s.bRequest) {
    case kGetDescriptor: {
        if (!s.In() || recipient != 0) {
            return USBD_STATUS_STALL_PID;
        }
        // The high byte holds the type and the low byte the index: 0x0201 asks for configuration
        // descriptor 1, the second one.
        uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
        uint8_t index = static_cast<uint8_t>(s.wValue);
        if (type == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) {
            in = descriptors_.deviceDescriptor;
            return USBD_STATUS_SUCCESS;
        }
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index < descriptors_.configurations.size()) {
            in = descriptors_.configurations[index];
            return USBD_STATUS_SUCCESS;
        }
        if (type == USB_STRING_DESCRIPTOR_TYPE && index == 0) {
            in = {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};  // English (United States)
            return USBD_STATUS_SUCCESS;
        }
        return USBD_STATUS_STALL_PID;
    }
    case kGetStatus: {
        if (!s.In()) {
            return USBD_STATUS_STALL_PID;
        }
        uint16_t value = 0;
        if (recipient == 0) {
            // Before a configuration is chosen, the power attribute comes from the first one.
            const ConfigurationInfo &c = config_ != nullptr ? *config_ : dev.configurations[0];
            value = ((c.attributes & USB_CONFIG_SELF_POWERED) ? USB_GETSTATUS_SELF_POWERED : 0) |
                    (remoteWakeEnabled_ ? USB_GETSTATUS_REMOTE_WAKEUP_ENABLED : 0);
        } else if (recipient == 2) {
            // The low byte of wIndex is the full endpoint address with its direction bit, so 0x81
            // and 0x01 are different endpoints.
            EndpointState *ep = FindLocked(static_cast<uint8_t>(s.wIndex));
            if (ep == nullptr) {
                return USBD_STATUS_STALL_PID;
            }
            value = ep->halted ? 1 : 0;
        } else if (recipient != 1) {
            return USBD_STATUS_STALL_PID;
        }
        in = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        return USBD_STATUS_SUCCESS;
    }
    case kSetFeature:
    case kClearFeature: {
        bool set = s.bRequest == kSetFeature;
        if (recipient == 0 && s.wValue == kRemoteWakeup) {
            bool supported = false;
            // Support in any configuration is enough, whether or not it is the active one.
            for (const auto &c : dev.configurations) {
                supported = supported || c.RemoteWakeup();
            }
            if (!supported) {
                return USBD_STATUS_STALL_PID;
            }
            remoteWakeEnabled_ = set;
            return USBD_STATUS_SUCCESS;
        }
        if (recipient == 2 && s.wValue == kEndpointHalt) {
            EndpointState *ep = FindLocked(static_cast<uint8_t>(s.wIndex));
            if (ep == nullptr) {
                return USBD_STATUS_STALL_PID;
            }
            ep->halted = set;
            if (set) {
                PumpLocked(*ep);  // stalls what waits
            } else {
                // Reported to the model even if the endpoint was not halted. Packets queued during
                // the halt are kept, and the pump below hands them out.
                cleared.push_back(ep->info.address);
                PumpLocked(*ep);
            }
            return USBD_STATUS_SUCCESS;
        }
        return USBD_STATUS_STALL_PID;
    }
    case kGetConfiguration:
        if (!s.In()) {
            return USBD_STATUS_STALL_PID;
        }
        in = {configuration_};
        return USBD_STATUS_SUCCESS;
    case kSetConfiguration: {
        uint8_t value = static_cast<uint8_t>(s.wValue);
        const ConfigurationInfo *target = nullptr;
        // Value 0 leaves target null, which returns the device to the unconfigured state with no
        // endpoints. An unknown value stalls before anything is changed.
        if (value != 0) {
            for (const auto &c : dev.configurations) {
                if (c.value == value) {
                    target = &c;
                }
            }
            if (target == nullptr) {
                return USBD_STATUS_STALL_PID;
            }
        }
        for (auto &[address, ep] : endpoints_) {
            for (auto &t : ep.waiting) {
                t->Abort(USBD_STATUS_CANCELED);
            }
        }
        endpoints_.clear();
        alternates_.clear();
        // Must be set before ApplySetting, which looks up the endpoints through config_. Every
        // interface starts at alternate setting 0.
        config_ = target;
        configuration_ = value;
        if (target != nullptr) {
            for (uint8_t n : target->InterfaceNumbers()) {
                ApplySetting(n, 0);
            }
        }
        configured = true;
        return USBD_STATUS_SUCCESS;
    }
    case kGetInterface: {
        auto it = alternates_.find(static_cast<uint8_t>(s.wIndex));
        if (!s.In() || it == alternates_.end()) {
            return USBD_STATUS_STALL_PID;
        }
        in = {it->second};
        return USBD_STATUS_SUCCESS;
    }
    case kSetInterface: {
        uint8_t number = static_cast<uint8_t>(s.wIndex);
        uint8_t alternate = static_cast<uint8_t>(s.wValue);
        // Checked before ApplySetting so that a refused request leaves the current endpoints and
        // their transfers untouched.
        if (config_ == nullptr || config_->Find(number, alternate) == nullptr) {
            return USBD_STATUS_STALL_PID;
        }
        ApplySetting(number, alternate);
        return USBD_STATUS_SUCCESS;
    }
    default:
        return USBD_STATUS_STALL_PID;
    }
}

}  // namespace yk::sim
