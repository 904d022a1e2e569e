/*
 * Carries one USB request between host and device and ends it exactly once. The device side can
 * Deliver or Accept bytes in pieces and then Complete; the host side can Abort. Both end in
 * Finish, where the first caller wins and later ones get false. The mutex guards the data, counts
 * and callback, and is released before the callback runs.
 */
#include "yk/sim/transfer.hpp"

#include <usb.h>

namespace yk::sim {

// The two-byte fields go low byte first: a wValue of 0x0102 becomes 02 01. From reads the same
// layout back.
std::array<uint8_t, 8> SetupPacket::Bytes() const
{
    return {bmRequestType,
            bRequest,
            static_cast<uint8_t>(wValue),
            static_cast<uint8_t>(wValue >> 8),
            static_cast<uint8_t>(wIndex),
            static_cast<uint8_t>(wIndex >> 8),
            static_cast<uint8_t>(wLength),
            static_cast<uint8_t>(wLength >> 8)};
}

SetupPacket SetupPacket::From(std::span<const uint8_t, 8> b)
{
    SetupPacket s;
    s.bmRequestType = b[0];
    s.bRequest = b[1];
    s.wValue = Le16(&b[2]);
    s.wIndex = Le16(&b[4]);
    s.wLength = Le16(&b[6]);
    return s;
}

TransferPtr Transfer::Control(const SetupPacket &setup, Bytes out, size_t inCapacity)
{
    TransferPtr t(new Transfer());
    t->kind_ = TransferKind::Control;
    t->endpoint_ = setup.In() ? 0x80 : 0x00;
    t->in_ = setup.In();
    t->setup_ = setup;
    // Has to read the size of out before the next statement moves it away.
    t->capacity_ = t->in_ ? inCapacity : out.size();
    t->out_ = std::move(out);
    t->shortOk_ = true;
    return t;
}

TransferPtr Transfer::Pipe(TransferKind kind, uint8_t endpoint, Bytes out, size_t inCapacity, bool shortOk)
{
    TransferPtr t(new Transfer());
    t->kind_ = kind;
    t->endpoint_ = endpoint;
    // Bit 7 of the address is the direction: 0x81 is IN, 0x02 is OUT.
    t->in_ = (endpoint & 0x80) != 0;
    t->capacity_ = t->in_ ? inCapacity : out.size();
    t->out_ = std::move(out);
    t->shortOk_ = shortOk;
    return t;
}

// Set it before the transfer can end: Finish takes the callback once, and one set later is not
// called.
void Transfer::OnDone(std::function<void(Transfer &)> done)
{
    std::lock_guard lock(mutex_);
    done_ = std::move(done);
}

bool Transfer::Deliver(std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mutex_);
    // All or nothing: a piece that does not fit is refused whole. inData_ stays within capacity_,
    // so the subtraction cannot wrap.
    if (Finished() || !in_ || bytes.size() > capacity_ - inData_.size()) {
        return false;
    }
    inData_.insert(inData_.end(), bytes.begin(), bytes.end());
    return true;
}

bool Transfer::Accept(size_t bytes)
{
    std::lock_guard lock(mutex_);
    if (Finished() || in_ || bytes > out_.size() - accepted_) {
        return false;
    }
    accepted_ += bytes;
    return true;
}

size_t Transfer::Accepted() const
{
    std::lock_guard lock(mutex_);
    return accepted_;
}

size_t Transfer::Delivered() const
{
    std::lock_guard lock(mutex_);
    return inData_.size();
}

bool Transfer::Complete(int32_t usbdStatus, std::span<const uint8_t> data, std::optional<size_t> outAccepted,
                        std::optional<int32_t> ntStatus)
{
    {
        std::lock_guard lock(mutex_);
        if (Finished()) {
            return false;
        }
        if (in_ && !data.empty()) {
            // With a capacity of 64 and 40 bytes already delivered, 30 more find room for 24, and
            // the status becomes an overrun.
            size_t room = capacity_ - inData_.size();
            if (data.size() > room) {
                // More than the host asked for: the host sees babble, and
                // only what fits.
                inData_.insert(inData_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
                usbdStatus = USBD_STATUS_BUFFER_OVERRUN;
            } else {
                inData_.insert(inData_.end(), data.begin(), data.end());
            }
        }
    }
    // Finish locks mutex_ again and checks again, so an Abort arriving in between still wins.
    return Finish(usbdStatus, ntStatus, outAccepted, false);
}

bool Transfer::Abort(int32_t usbdStatus, std::optional<int32_t> ntStatus)
{
    return Finish(usbdStatus, ntStatus, std::nullopt, true);
}

bool Transfer::Finish(int32_t usbdStatus, std::optional<int32_t> ntStatus, std::optional<size_t> outAccepted,
                      bool aborted)
{
    std::function<void(Transfer &)> done;
    {
        std::lock_guard lock(mutex_);
        if (Finished()) {
            return false;
        }
        result_.usbdStatus = usbdStatus;
        result_.ntStatus = ntStatus;
        if (in_) {
            result_.data = std::move(inData_);
            result_.actual = result_.data.size();
        } else {
            // Ended by the host, only what the device took has moved;
            // ended by the device, all of it unless it says otherwise.
            size_t accepted = aborted ? accepted_ : outAccepted.value_or(out_.size());
            result_.actual = accepted < out_.size() ? accepted : out_.size();
        }
        // Stored after result_ is filled and with release order, so a thread that sees it through
        // an acquire load also sees the result.
        finished_.store(true, std::memory_order_release);
        done = std::move(done_);
    }
    if (done) {
        // Runs unlocked, so the callback can call Accepted or Delivered.
        done(*this);
    }
    return true;
}

}  // namespace yk::sim
