/*
 * Plays queued responses against incoming transfers and records what it saw. Intercept logs each
 * transfer, takes the matching response from the control or pipe queue and hands it to Play; with
 * no match it returns false, and ControlRequest and OutPacket hold the plain behaviour. Held
 * transfers wait for ReleaseHeld, abandoned ones stay until something else finishes them. One
 * mutex guards queues, log and lists, and it is released before a transfer is completed or the
 * port is called.
 */
#include "yk/sim/scripted_model.hpp"

#include <usb.h>

#include <algorithm>

namespace yk::sim {

ScriptedModel::Response ScriptedModel::Response::Ok(Bytes data)
{
    Response r;
    r.kind = Kind::Complete;
    r.data = std::move(data);
    return r;
}

ScriptedModel::Response ScriptedModel::Response::Fail(int32_t usbdStatus, std::optional<int32_t> ntStatus)
{
    Response r;
    r.kind = Kind::Complete;
    r.status = usbdStatus;
    r.ntStatus = ntStatus;
    return r;
}

ScriptedModel::Response ScriptedModel::Response::HoldIt()
{
    Response r;
    r.kind = Kind::Hold;
    return r;
}

ScriptedModel::Response ScriptedModel::Response::NeverComplete()
{
    Response r;
    r.kind = Kind::Never;
    return r;
}

ScriptedModel::Response ScriptedModel::Response::StallIt()
{
    Response r;
    r.kind = Kind::Stall;
    return r;
}

ScriptedModel::Response ScriptedModel::Response::Disconnect(Bytes partialData)
{
    Response r;
    r.kind = Kind::DisconnectMidway;
    r.data = std::move(partialData);
    return r;
}

// Stays a Complete response, so Play passes accept on as the transfer's count instead of calling
// Accept first.
ScriptedModel::Response ScriptedModel::Response::Partial(size_t accepted, int32_t usbdStatus,
                                                        std::optional<int32_t> ntStatus)
{
    Response r = Fail(usbdStatus, ntStatus);
    r.accept = accepted;
    return r;
}

// The accepted bytes are taken at once; ReleaseHeld later takes the rest.
ScriptedModel::Response ScriptedModel::Response::HoldAfter(size_t accepted)
{
    Response r = HoldIt();
    r.accept = accepted;
    return r;
}

ScriptedModel::Response ScriptedModel::Response::NeverAfter(size_t accepted)
{
    Response r = NeverComplete();
    r.accept = accepted;
    return r;
}

ScriptedModel::Response ScriptedModel::Response::DisconnectAfter(size_t accepted)
{
    Response r = Disconnect();
    r.accept = accepted;
    return r;
}

// Without bmRequestType the entry matches any request with this bRequest, whatever its type or
// direction.
void ScriptedModel::QueueControl(uint8_t bRequest, Response response, std::optional<uint8_t> bmRequestType)
{
    std::lock_guard lock(mutex_);
    control_.push_back(ControlEntry{bRequest, bmRequestType, std::move(response)});
}

void ScriptedModel::QueueTransfer(uint8_t endpoint, Response response)
{
    std::lock_guard lock(mutex_);
    pipes_[endpoint].push_back(std::move(response));
}

bool ScriptedModel::Intercept(const TransferPtr &t)
{
    std::optional<Response> response;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(Seen{t->Kind(), t->Endpoint(), t->Setup(), t->Out(), t->In() ? t->Capacity() : 0});
        if (t->Kind() != TransferKind::Control && t->In()) {
            auto &list = inTransfers_[t->Endpoint()];
            // Weak pointers keep this list from holding transfers alive; ended ones are swept out
            // whenever another arrives on the endpoint.
            std::erase_if(list, [](const std::weak_ptr<Transfer> &w) {
                auto p = w.lock();
                return !p || p->Finished();
            });
            list.push_back(t);
        }
        if (t->Kind() == TransferKind::Control) {
            // The first match wins and entries before it stay queued: with entries for requests 1
            // and 2 waiting, request 2 takes the second. Pipe queues below are strictly first in,
            // first out.
            for (auto it = control_.begin(); it != control_.end(); ++it) {
                if (it->bRequest == t->Setup().bRequest &&
                    (!it->bmRequestType || *it->bmRequestType == t->Setup().bmRequestType)) {
                    response = std::move(it->response);
                    control_.erase(it);
                    break;
                }
            }
        } else {
            auto it = pipes_.find(t->Endpoint());
            if (it != pipes_.end() && !it->second.empty()) {
                response = std::move(it->second.front());
                it->second.pop_front();
            }
        }
    }
    if (!response) {
        return false;
    }
    // Play takes mutex_ itself and completion runs callbacks, so the lock has to be gone by now.
    Play(t, *response);
    return true;
}

void ScriptedModel::Play(const TransferPtr &t, const Response &r)
{
    bool out = t->Kind() != TransferKind::Control && !t->In();
    if (out && r.kind != Response::Kind::Complete && r.accept) {
        // Taken before the transfer is held, dropped or left.
        size_t n = std::min(*r.accept, t->Out().size());
        t->Accept(n);
        Received(t, 0, n);
    }
    switch (r.kind) {
    case Response::Kind::Complete:
        if (out) {
            // A failed transfer took nothing unless the response says.
            size_t all = USBD_SUCCESS(r.status) ? t->Out().size() : 0;
            // For 100 bytes out, success takes 100, a plain failure 0, a failure with accept 40
            // takes 40, and accept 500 is cut to 100.
            size_t n = std::min(r.accept.value_or(all), t->Out().size());
            // Recorded only when this completion wins; if the host ended the transfer first,
            // nothing is added.
            if (t->Complete(r.status, {}, n, r.ntStatus)) {
                Received(t, 0, n);
            }
        } else {
            t->Complete(r.status, r.data, std::nullopt, r.ntStatus);
        }
        break;
    case Response::Kind::Hold: {
        std::lock_guard lock(mutex_);
        held_.push_back(t);
        break;
    }
    case Response::Kind::Never: {
        std::lock_guard lock(mutex_);
        never_.push_back(t);
        break;
    }
    case Response::Kind::Stall:
        if (t->Kind() == TransferKind::Control) {
            t->Complete(USBD_STATUS_STALL_PID, {}, 0);
        } else {
            // Halt first so that the transfer meets a halted endpoint.
            port_->Stall(t->Endpoint());
            t->Complete(USBD_STATUS_STALL_PID, {}, 0);
        }
        break;
    case Response::Kind::DisconnectMidway:
        // Delivered before the disconnect, because a finished transfer refuses more data.
        if (!r.data.empty()) {
            t->Deliver(r.data);
        }
        {
            std::lock_guard lock(mutex_);
            never_.push_back(t);  // ended by the disconnect
        }
        port_->Disconnect();
        break;
    }
}

size_t ScriptedModel::MaxPacket(uint8_t endpoint) const
{
    std::optional<EndpointInfo> info = port_->Endpoint(endpoint);
    // The fallback also keeps the step in Received above zero, without which its loop would not
    // end.
    return info && info->maxPacketSize != 0 ? info->maxPacketSize : 64;
}

// Cuts packets starting at from, not at the transfer's start: with 64-byte packets, 0 to 150 gives
// 64, 64 and 22, while 40 to 150 gives 64 and 46. An exact multiple adds no zero-length packet.
void ScriptedModel::Received(const TransferPtr &t, size_t from, size_t to)
{
    // As the wire carried them: packets of the endpoint's size.
    size_t packet = MaxPacket(t->Endpoint());
    const Bytes &data = t->Out();
    std::lock_guard lock(mutex_);
    auto &packets = outPackets_[t->Endpoint()];
    for (size_t off = from; off < to; off += packet) {
        size_t n = std::min(packet, to - off);
        packets.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off),
                             data.begin() + static_cast<std::ptrdiff_t>(off + n));
    }
    if (data.empty() && from == 0 && to == 0 && t->Kind() != TransferKind::Control) {
        packets.emplace_back();  // a zero-length packet
    }
}

void ScriptedModel::ControlRequest(const TransferPtr &t)
{
    if (t->In()) {
        t->Complete(USBD_STATUS_STALL_PID);
    } else {
        t->Complete(USBD_STATUS_SUCCESS);
    }
}

// Adds to the same list as Received, so OutData and OutPackets show scripted and unscripted
// packets together.
void ScriptedModel::OutPacket(uint8_t endpoint, std::span<const uint8_t> packet)
{
    std::lock_guard lock(mutex_);
    outPackets_[endpoint].emplace_back(packet.begin(), packet.end());
}

// Includes held transfers the host has since ended, as they leave the list only through
// ReleaseHeld.
size_t ScriptedModel::HeldCount() const
{
    std::lock_guard lock(mutex_);
    return held_.size();
}

// Takes the oldest held transfer off the list even if the host has already ended it, in which case
// the answer is false. data is used for control and IN transfers only.
bool ScriptedModel::ReleaseHeld(int32_t usbdStatus, Bytes data)
{
    TransferPtr t;
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) {
            return false;
        }
        t = held_.front();
        held_.pop_front();
    }
    if (t->Kind() == TransferKind::Control || t->In()) {
        return t->Complete(usbdStatus, data);
    }
    // OUT: the device takes the rest.
    size_t from = t->Accepted();
    if (!t->Complete(usbdStatus)) {
        return false;
    }
    // Starts at 64 when 64 of 200 bytes were taken at the hold, so those recorded then are not
    // recorded twice.
    Received(t, from, t->Out().size());
    return true;
}

// Finished transfers stay in never_ and are just not counted.
size_t ScriptedModel::NeverPending() const
{
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto &t : never_) {
        n += t->Finished() ? 0 : 1;
    }
    return n;
}

// Counts the unfinished IN transfers on the pipe, held and abandoned ones included; control reads
// are not tracked.
size_t ScriptedModel::PendingIn(uint8_t endpoint) const
{
    std::lock_guard lock(mutex_);
    auto it = inTransfers_.find(endpoint);
    if (it == inTransfers_.end()) {
        return 0;
    }
    size_t n = 0;
    for (const auto &w : it->second) {
        auto p = w.lock();
        n += (p && !p->Finished()) ? 1 : 0;
    }
    return n;
}

size_t ScriptedModel::QueuedIn(uint8_t endpoint) const { return port_->QueuedIn(endpoint); }

std::vector<ScriptedModel::Seen> ScriptedModel::Log() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

// Whole transfers as submitted, even when the device took only part or nothing; OutPackets shows
// what was taken.
std::vector<Bytes> ScriptedModel::OutTransfers(uint8_t endpoint) const
{
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const Seen &seen : log_) {
        if (seen.kind != TransferKind::Control && seen.endpoint == endpoint) {
            out.push_back(seen.out);
        }
    }
    return out;
}

Bytes ScriptedModel::OutData(uint8_t endpoint) const
{
    std::lock_guard lock(mutex_);
    Bytes all;
    auto it = outPackets_.find(endpoint);
    if (it != outPackets_.end()) {
        for (const auto &p : it->second) {
            all.insert(all.end(), p.begin(), p.end());
        }
    }
    return all;
}

std::vector<Bytes> ScriptedModel::OutPackets(uint8_t endpoint) const
{
    std::lock_guard lock(mutex_);
    auto it = outPackets_.find(endpoint);
    return it == outPackets_.end() ? std::vector<Bytes>() : it->second;
}

// Mind the order: terminate comes before packetSize here and after it in the port's SendIn.
void ScriptedModel::SendIn(uint8_t endpoint, std::span<const uint8_t> data, bool terminate, size_t packetSize)
{
    port_->SendIn(endpoint, data, packetSize, terminate);
}

void ScriptedModel::ScheduleIn(uint8_t endpoint, std::vector<InChunk> chunks)
{
    for (InChunk &chunk : chunks) {
        // Each chunk gets its own delay from this call, not from the chunk before. The lambda
        // keeps this, so the model has to outlive the scheduled work.
        port_->After(chunk.at, [this, endpoint, chunk = std::move(chunk)] {
            port_->SendIn(endpoint, chunk.data, chunk.packetSize, chunk.terminate);
        });
    }
}

void ScriptedModel::After(std::chrono::microseconds delay, std::function<void(ScriptedModel &)> action)
{
    port_->After(delay, [this, action = std::move(action)] { action(*this); });
}

void ScriptedModel::SendPacket(uint8_t endpoint, std::span<const uint8_t> packet) { port_->SendPacket(endpoint, packet); }

void ScriptedModel::Stall(uint8_t endpoint) { port_->Stall(endpoint); }

void ScriptedModel::Disconnect() { port_->Disconnect(); }

bool ScriptedModel::SignalWake() { return port_->RemoteWakeup(); }

}  // namespace yk::sim
