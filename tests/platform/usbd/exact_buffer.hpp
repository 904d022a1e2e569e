// Descriptor bytes in a heap block of exactly their size, so that the
// address sanitizer catches any read past them.
#pragma once

#include <usbdlib.h>

#include <cstring>
#include <memory>
#include <vector>

namespace yk::usbd::test {

class ExactBuffer {
public:
    explicit ExactBuffer(const std::vector<UCHAR> &bytes) : size_(bytes.size()), data_(new UCHAR[bytes.size()])
    {
        std::memcpy(data_.get(), bytes.data(), bytes.size());
    }
    UCHAR *Data() { return data_.get(); }
    size_t Size() const { return size_; }
    PUSB_CONFIGURATION_DESCRIPTOR Config() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(data_.get()); }
    UCHAR *End() { return data_.get() + size_; }

private:
    size_t size_;
    std::unique_ptr<UCHAR[]> data_;
};

// Configuration bytes with wTotalLength set to their size (at least 9 bytes).
inline std::vector<UCHAR> Config(std::vector<UCHAR> body, UCHAR interfaces)
{
    std::vector<UCHAR> c = {9, 2, 0, 0, interfaces, 1, 0, 0xA0, 50};
    c.insert(c.end(), body.begin(), body.end());
    c[2] = static_cast<UCHAR>(c.size());
    c[3] = static_cast<UCHAR>(c.size() >> 8);
    return c;
}

inline std::vector<UCHAR> Iface(UCHAR number, UCHAR alt, UCHAR endpoints, UCHAR cls = 0xFF, UCHAR sub = 0,
                                UCHAR proto = 0)
{
    return {9, 4, number, alt, endpoints, cls, sub, proto, 0};
}

inline std::vector<UCHAR> Ep(UCHAR address, UCHAR type, USHORT mps)
{
    return {7, 5, address, type, static_cast<UCHAR>(mps), static_cast<UCHAR>(mps >> 8), 0};
}

inline std::vector<UCHAR> Cat(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> all;
    for (const auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

}  // namespace yk::usbd::test
