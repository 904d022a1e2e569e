// The forms the data path can take, for the tests that must hold in every
// one of them: the write thread with many transfers in flight or one at a
// time, the read thread with its array of transfers or one at a time (both
// chosen by the port's YKDriverConfig), and the bus completing transfers
// in the submitting call or always later (force-pending).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "yk/usbbus.hpp"

namespace ykusb {

struct EngineVariant {
    bool multiWrites = true;
    bool readArray = true;
    bool forcePending = false;

    // The YKDriverConfig value that selects the two thread forms; none
    // (the value absent) for the default, both on.
    std::optional<uint32_t> DriverConfig() const
    {
        if (multiWrites && readArray) {
            return std::nullopt;
        }
        return (multiWrites ? 0x8000u : 0u) | (readArray ? 0x4000u : 0u);
    }
    std::string Name() const
    {
        return std::string(multiWrites ? "MultiWrites" : "SingleWrite") + (readArray ? "ReadArray" : "SingleRead") +
               (forcePending ? "ForcePending" : "Direct");
    }
};

using EngineVariantParam = std::tuple<bool, bool, bool>;

inline EngineVariant VariantOf(const EngineVariantParam &p)
{
    return EngineVariant{std::get<0>(p), std::get<1>(p), std::get<2>(p)};
}

// Every combination of the three.
inline auto AllEngineVariants()
{
    return testing::Combine(testing::Bool(), testing::Bool(), testing::Bool());
}

inline std::string EngineVariantName(const testing::TestParamInfo<EngineVariantParam> &info)
{
    return VariantOf(info.param).Name();
}

// A test over every variant: the bus's mode is set for the test and put
// back after it.
class EngineVariantTest : public testing::TestWithParam<EngineVariantParam> {
protected:
    void SetUp() override { yk::usbbus::SetForcePending(Variant().forcePending); }
    void TearDown() override { yk::usbbus::SetForcePending(false); }
    EngineVariant Variant() const { return VariantOf(GetParam()); }
};

}  // namespace ykusb
