// Registry configuration: the driver-key values and their clamps, the
// YKDriverConfig flag word, the per-port values, malformed values, and the
// configuration dump.
#include <gtest/gtest.h>

#include "harness.h"
#include "probe.h"
#include "yk/debuglog.hpp"
#include "yk/registry.hpp"

#include <functional>
#include <string>

namespace {

using ykt::PdoSetup;
using ykt::Driver;
using ykt::FakeBus;
using Seed = std::function<void(const std::string &driverKey)>;

// Loads the driver, seeds the new device's driver key, runs AddDevice and
// returns the driver-wide configuration it loaded; the device is removed
// again and the driver unloaded.
struct Loaded {
    // The add counts as failed until AddDevice answers. The port view stays zeroed unless the add
    // succeeded and the probe found the port, so tests check havePort before they read port
    // fields.
    NTSTATUS addStatus = STATUS_UNSUCCESSFUL;
    YkVendorConfigView config{};
    YkPortView port{};
    bool havePort = false;
};

// Order matters here. AddPdo comes first because the seed needs that device's key, and the seed
// runs before AddDevice so that the values are there when the driver reads them. Both probes copy
// their views out before Unplug and Unload take the port and the driver away, so the returned
// struct stays usable. A failed load is reported with EXPECT and does not stop the run.
Loaded AddWith(const Seed &seed, PdoSetup setup = {})
{
    Loaded out;
    Driver driver;
    EXPECT_EQ(driver.Load(), STATUS_SUCCESS);
    {
        // The inner scope destroys the bus before the driver is unloaded.
        FakeBus bus;
        PDEVICE_OBJECT pdo = bus.AddPdo(setup);
        seed(bus.DriverKey(pdo));
        out.addStatus = driver.AddDevice(pdo);
        // The driver-wide configuration is read whether or not the add succeeded; the port view
        // below needs a successful add.
        YkDriverView view;
        YkProbeDriver(&view);
        out.config = view.Config;
        if (NT_SUCCESS(out.addStatus)) {
            // The port is looked up by the name given in the setup. Unplugging stays inside this
            // branch because a failed add leaves no port to take away.
            out.havePort = YkProbePort(setup.portName.value_or("").c_str(), &out.port);
            ykt::Unplug(pdo, false);
        }
    }
    driver.Unload();
    return out;
}

// The returned seed holds a copy of the value but just the pointer to the name, so the name must
// outlive the seed. The callers pass string literals or names from the static case table.
Seed Dword(const char *name, uint32_t value)
{
    return [=](const std::string &key) { yk::platform::SetDword(key, name, value); };
}

// Writes no value, so the driver falls back to its defaults.
const Seed kNothing = [](const std::string &) {};

// One registry value together with the one configuration field it is checked against. The field is
// chosen by a function pointer, so the same value can appear in several rows with different
// fields, as YKDriverDebugMask does for the mask and the level.
struct ValueCase {
    const char *name;
    std::optional<uint32_t> value;  // nullopt: absent
    uint32_t (*field)(const YkVendorConfigView &);
    uint32_t expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter;
// without it a failing case would be shown as raw bytes.
void PrintTo(const ValueCase &c, std::ostream *os)
{
    *os << c.name << "=";
    if (c.value) {
        *os << *c.value;
    } else {
        *os << "(absent)";
    }
}

// These accessors widen their fields to uint32_t, so a single function pointer type serves the
// whole table whatever the width of the field.
uint32_t Retries(const YkVendorConfigView &c) { return c.NumOfRetriesOnError; }
uint32_t MaxPipe(const YkVendorConfigView &c) { return c.MaxPipeXferSize; }
uint32_t L2(const YkVendorConfigView &c) { return c.NumberOfL2Buffers; }
uint32_t WriteUnit(const YkVendorConfigView &c) { return c.WriteUnitSize; }
uint32_t Mask(const YkVendorConfigView &c) { return c.DebugMask; }
uint32_t Level(const YkVendorConfigView &c) { return c.DebugLevel; }

class DriverKeyValue : public testing::TestWithParam<ValueCase> {};

TEST_P(DriverKeyValue, IsClampedAndRounded)
{
    const ValueCase &c = GetParam();
    Loaded loaded = AddWith(c.value ? Dword(c.name, *c.value) : kNothing);
    ASSERT_EQ(loaded.addStatus, STATUS_SUCCESS);
    EXPECT_EQ(c.field(loaded.config), c.expected);
}

// Retries are held to 6..1000 and default to 500; L2 buffers to 2..16 with default 6. The transfer
// size is rounded down to a multiple of 64 and held to 1024..4096: 2058 gives 2048, 1087 gives
// 1024, 700 is raised to 1024. A write unit of 64 or less leaves the default 256, while 1000 gives
// 15 x 64 = 960; the two values wider than 16 bits both end at 64. The debug level is the low four
// bits of the mask: 0x13 gives 3, 0x7000007F gives 15.
INSTANTIATE_TEST_SUITE_P(
    Values, DriverKeyValue,
    testing::Values(ValueCase{"YKDriverRetriesOnError", std::nullopt, Retries, 500},
                    ValueCase{"YKDriverRetriesOnError", 0, Retries, 6},
                    ValueCase{"YKDriverRetriesOnError", 5, Retries, 6},
                    ValueCase{"YKDriverRetriesOnError", 6, Retries, 6},
                    ValueCase{"YKDriverRetriesOnError", 1000, Retries, 1000},
                    ValueCase{"YKDriverRetriesOnError", 1001, Retries, 1000},
                    ValueCase{"YKDriverRetriesOnError", 5000, Retries, 1000},
                    ValueCase{"YKDriverMaxPipeXferSize", std::nullopt, MaxPipe, 4096},
                    ValueCase{"YKDriverMaxPipeXferSize", 5000, MaxPipe, 4096},
                    ValueCase{"YKDriverMaxPipeXferSize", 4096 + 63, MaxPipe, 4096},
                    ValueCase{"YKDriverMaxPipeXferSize", 2048 + 10, MaxPipe, 2048},
                    ValueCase{"YKDriverMaxPipeXferSize", 1024 + 63, MaxPipe, 1024},
                    ValueCase{"YKDriverMaxPipeXferSize", 700, MaxPipe, 1024},
                    ValueCase{"YKDriverMaxPipeXferSize", 0, MaxPipe, 1024},
                    ValueCase{"YKDriverL2Buffers", std::nullopt, L2, 6},
                    ValueCase{"YKDriverL2Buffers", 0, L2, 2},
                    ValueCase{"YKDriverL2Buffers", 2, L2, 2},
                    ValueCase{"YKDriverL2Buffers", 16, L2, 16},
                    ValueCase{"YKDriverL2Buffers", 17, L2, 16},
                    ValueCase{"YKDriverWriteUnit", std::nullopt, WriteUnit, 256},
                    ValueCase{"YKDriverWriteUnit", 50, WriteUnit, 256},
                    ValueCase{"YKDriverWriteUnit", 64, WriteUnit, 256},
                    ValueCase{"YKDriverWriteUnit", 65, WriteUnit, 64},
                    ValueCase{"YKDriverWriteUnit", 1000, WriteUnit, 960},
                    ValueCase{"YKDriverWriteUnit", 0x10040, WriteUnit, 64},
                    ValueCase{"YKDriverWriteUnit", 0x10000, WriteUnit, 64},
                    ValueCase{"YKDriverDebugMask", std::nullopt, Mask, 0},
                    ValueCase{"YKDriverDebugMask", std::nullopt, Level, 0},
                    ValueCase{"YKDriverDebugMask", 0x13, Mask, 0x13},
                    ValueCase{"YKDriverDebugMask", 0x13, Level, 3},
                    ValueCase{"YKDriverDebugMask", 0x7000007F, Level, 0xF}));

// The flag word, bit by bit and in the combinations where the highest bit of
// a group decides.
struct ConfigCase {
    // nullopt leaves YKDriverConfig out of the key, which is not the same as a word of 0: absent
    // keeps both array flags on, 0 turns them off.
    std::optional<uint32_t> bits;
    YkVendorConfigView expected;  // flags and sizes compared below
};

// The configuration expected when the flag word is absent. Flags not named here are expected to be
// 0. Retries, L2 buffers and the debug fields are left at 0 too, although the driver's retry and
// L2 defaults are 500 and 6, so this view must not be compared on those fields.
YkVendorConfigView Defaults()
{
    YkVendorConfigView c{};
    c.UseReadArray = 1;
    c.UseMultiWrites = 1;
    c.MinInPktSize = 64;
    c.WriteUnitSize = 256;
    c.InternalReadBufSize = 81920;
    c.MaxPipeXferSize = 4096;
    return c;
}

// Builds an expectation from the defaults plus one change. The change runs last and so can switch
// a single array flag back on after arrays = false has cleared both, as the 0x4000 and 0x8000 rows
// do.
YkVendorConfigView With(std::function<void(YkVendorConfigView &)> change, bool arrays = true)
{
    YkVendorConfigView c = Defaults();
    c.UseReadArray = arrays;
    c.UseMultiWrites = arrays;
    change(c);
    return c;
}

void PrintTo(const ConfigCase &c, std::ostream *os)
{
    if (c.bits) {
        *os << "0x" << std::hex << *c.bits;
    } else {
        *os << "(absent)";
    }
}

class ConfigWord : public testing::TestWithParam<ConfigCase> {};

// Every row compares the whole set of flags and sizes, not just the field its bit is meant for, so
// a bit that also disturbs another field fails the test.
TEST_P(ConfigWord, SetsFlagsAndSizesInBitOrder)
{
    const ConfigCase &c = GetParam();
    Loaded loaded = AddWith(c.bits ? Dword("YKDriverConfig", *c.bits) : kNothing);
    ASSERT_EQ(loaded.addStatus, STATUS_SUCCESS);
    const YkVendorConfigView &got = loaded.config;
    const YkVendorConfigView &want = c.expected;
// The cast to unsigned makes narrow fields print as numbers instead of characters, and the
// stringized name tells which field differed.
#define FIELD(f) EXPECT_EQ(unsigned(got.f), unsigned(want.f)) << #f
    FIELD(ContinueOnOverflow);
    FIELD(ContinueOnDataError);
    FIELD(Use128ByteInPkt);
    FIELD(Use256ByteInPkt);
    FIELD(Use512ByteInPkt);
    FIELD(Use1024ByteInPkt);
    FIELD(Use2048ByteInPkt);
    FIELD(Use1kByteOutPkt);
    FIELD(Use2kByteOutPkt);
    FIELD(Use4kByteOutPkt);
    FIELD(Use128KReadBuffer);
    FIELD(Use256KReadBuffer);
    FIELD(NoTimeoutOnCtlReq);
    FIELD(RetryOnTxError);
    FIELD(UseReadArray);
    FIELD(UseMultiWrites);
    FIELD(LoggingWriteThrough);
    FIELD(LogLatestPkts);
    FIELD(EnableLogging);
    FIELD(MinInPktSize);
    FIELD(WriteUnitSize);
    FIELD(InternalReadBufSize);
    FIELD(MaxPipeXferSize);
#undef FIELD
}

// Bit 0x4000 is UseReadArray and 0x8000 is UseMultiWrites. A word that is present replaces the
// default flags, so rows that want the two arrays left on must include these bits.
constexpr uint32_t kArrays = 0xC000;

// The first three rows pin down the base: no word and kArrays alone give the same result, while 0
// clears both array flags. The rows after them add one bit at a time, then unassigned bits, then
// several bits of one group. A new flag needs a row here, a FIELD line in the test above, and its
// bit taken out of the 0x4FFF0000 row if it lies there.
INSTANTIATE_TEST_SUITE_P(
    Bits, ConfigWord,
    testing::Values(
        ConfigCase{std::nullopt, Defaults()},
        ConfigCase{0u, With([](auto &) {}, false)},
        ConfigCase{kArrays, Defaults()},
        ConfigCase{0x4000u, With([](auto &c) { c.UseReadArray = 1; }, false)},
        ConfigCase{0x8000u, With([](auto &c) { c.UseMultiWrites = 1; }, false)},
        ConfigCase{kArrays | 0x1, With([](auto &c) { c.ContinueOnOverflow = 1; })},
        ConfigCase{kArrays | 0x2, With([](auto &c) { c.ContinueOnDataError = 1; })},
        ConfigCase{kArrays | 0x4, With([](auto &c) { c.Use128ByteInPkt = 1, c.MinInPktSize = 128; })},
        ConfigCase{kArrays | 0x8, With([](auto &c) { c.Use256ByteInPkt = 1, c.MinInPktSize = 256; })},
        ConfigCase{kArrays | 0x10, With([](auto &c) { c.Use512ByteInPkt = 1, c.MinInPktSize = 512; })},
        ConfigCase{kArrays | 0x20, With([](auto &c) { c.Use1024ByteInPkt = 1, c.MinInPktSize = 1024; })},
        ConfigCase{kArrays | 0x40, With([](auto &c) { c.Use2048ByteInPkt = 1, c.MinInPktSize = 2048; })},
        ConfigCase{kArrays | 0x80, With([](auto &c) { c.Use1kByteOutPkt = 1, c.WriteUnitSize = 1024; })},
        ConfigCase{kArrays | 0x100, With([](auto &c) { c.Use2kByteOutPkt = 1, c.WriteUnitSize = 2048; })},
        ConfigCase{kArrays | 0x200, With([](auto &c) { c.Use4kByteOutPkt = 1, c.WriteUnitSize = 4096; })},
        ConfigCase{kArrays | 0x400,
                   With([](auto &c) { c.Use128KReadBuffer = 1, c.InternalReadBufSize = 131072; })},
        ConfigCase{kArrays | 0x800,
                   With([](auto &c) { c.Use256KReadBuffer = 1, c.InternalReadBufSize = 262144; })},
        ConfigCase{kArrays | 0x1000, With([](auto &c) { c.NoTimeoutOnCtlReq = 1; })},
        ConfigCase{kArrays | 0x2000, With([](auto &c) { c.RetryOnTxError = 1; })},
        ConfigCase{kArrays | 0x10000000, With([](auto &c) { c.LoggingWriteThrough = 1; })},
        ConfigCase{kArrays | 0x20000000, With([](auto &c) { c.LogLatestPkts = 1; })},
        ConfigCase{kArrays | 0x80000000, With([](auto &c) { c.EnableLogging = 1; })},
        // Bits no flag is assigned to change nothing.
        ConfigCase{kArrays | 0x4FFF0000, Defaults()},
        // Several bits of a group: the highest decides the size, all flags read 1.
        ConfigCase{kArrays | 0x4 | 0x10 | 0x200 | 0x400, With([](auto &c) {
                       // 0x4 asks for 128 and 0x10 for 512, so the minimum packet is 512. The
                       // write unit and read buffer groups have one bit each here and are decided
                       // independently.
                       c.Use128ByteInPkt = 1, c.Use512ByteInPkt = 1, c.MinInPktSize = 512;
                       c.Use4kByteOutPkt = 1, c.WriteUnitSize = 4096;
                       c.Use128KReadBuffer = 1, c.InternalReadBufSize = 131072;
                   })},
        ConfigCase{kArrays | 0x380, With([](auto &c) {
                       // 0x380 is 0x80, 0x100 and 0x200 together: 1024, 2048 and 4096 are all
                       // asked for and 4096 wins.
                       c.Use1kByteOutPkt = 1, c.Use2kByteOutPkt = 1, c.Use4kByteOutPkt = 1;
                       c.WriteUnitSize = 4096;
                   })},
        ConfigCase{kArrays | 0xC00, With([](auto &c) {
                       // 0xC00 is 0x400 and 0x800 together, so the 256K buffer wins over the 128K
                       // one.
                       c.Use128KReadBuffer = 1, c.Use256KReadBuffer = 1, c.InternalReadBufSize = 262144;
                   })},
        ConfigCase{kArrays | 0x7C, With([](auto &c) {
                       // 0x7C is the five bits 0x4 to 0x40, the whole packet size group, and the
                       // highest gives 2048.
                       c.Use128ByteInPkt = c.Use256ByteInPkt = c.Use512ByteInPkt = 1;
                       c.Use1024ByteInPkt = c.Use2048ByteInPkt = 1;
                       c.MinInPktSize = 2048;
                   })}));

// Covers values whose result depends on another value. Each is rounded and clamped by itself
// first: 2058 becomes 2048 and already equals the 2048-byte packet, while 1024 is valid alone but
// is raised to 2048. A write unit of 1000 becomes 960 and replaces the 4096 of the flag word; 64
// is too small to count, so 4096 stays.
TEST(DriverKey, SizesInteractAfterTheirOwnRounding)
{
    struct Case {
        uint32_t maxPipe;
        uint32_t config;
        std::optional<uint32_t> writeUnit;
        uint32_t expectMaxPipe;
        uint32_t expectWriteUnit;
    } cases[] = {
        // A transfer size below the minimum packet is raised to it.
        {1024, kArrays | 0x40, std::nullopt, 2048, 256},
        {2048 + 10, kArrays | 0x40, std::nullopt, 2048, 256},
        // The write unit value overrides the unit the flag word chose.
        {4096, kArrays | 0x200, 1000, 4096, 960},
        {4096, kArrays | 0x200, 64, 4096, 4096},
    };
    for (const Case &c : cases) {
        // The three values are written in one seed because they must all be in the key before the
        // single AddDevice reads them.
        Loaded loaded = AddWith([&](const std::string &key) {
            yk::platform::SetDword(key, "YKDriverMaxPipeXferSize", c.maxPipe);
            yk::platform::SetDword(key, "YKDriverConfig", c.config);
            if (c.writeUnit) {
                yk::platform::SetDword(key, "YKDriverWriteUnit", *c.writeUnit);
            }
        });
        ASSERT_EQ(loaded.addStatus, STATUS_SUCCESS);
        EXPECT_EQ(loaded.config.MaxPipeXferSize, c.expectMaxPipe) << c.maxPipe << " " << c.config;
        EXPECT_EQ(loaded.config.WriteUnitSize, c.expectWriteUnit) << c.maxPipe << " " << c.config;
    }
}

TEST(DriverKey, DriverVersionIsRewrittenOnlyWhenPresent)
{
    // The seed copies the key path out, since the value is inspected after AddWith has returned
    // and the device is gone.
    std::string key;
    AddWith([&](const std::string &driverKey) {
        key = driverKey;
        yk::platform::SetString(driverKey, "DriverVersion", "0.9 something old");
    });
    auto value = yk::platform::GetValue(key, "DriverVersion");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, yk::platform::kRegSz);
    // Eight characters and the NUL at two bytes each make 18. The seeded text is longer, so this
    // also shows that the stored length follows the new string.
    EXPECT_EQ(value->data.size(), 18u);
    EXPECT_EQ(yk::platform::GetString(key, "DriverVersion"), std::optional<std::string>("1.4.006X"));

    // Without the value in the key beforehand, the driver must not create it.
    AddWith([&](const std::string &driverKey) { key = driverKey; });
    EXPECT_FALSE(yk::platform::GetValue(key, "DriverVersion").has_value());
}

// Values too short or too long for their use are treated as absent: the
// reader never looks past the data, and a cut-off name is never used.
TEST(DriverKey, MalformedValuesAreTakenForAbsent)
{
    // Each row damages one value and leaves the other absent, so both expected columns show the
    // defaults 6 and 500 except where the damaged value is still usable.
    struct Case {
        const char *what;
        Seed seed;
        uint32_t expectL2;
        uint32_t expectRetries;
    } cases[] = {
        {"2-byte binary L2 count",
         [](const std::string &k) { yk::platform::SetBinary(k, "YKDriverL2Buffers", {3, 0}); }, 6, 500},
        {"3-byte DWORD retries",
         [](const std::string &k) {
             // Three bytes are one short of a DWORD. Had they been read anyway, the result would
             // be 7, which lies inside the 6..1000 range and so would show up against the default
             // 500.
             yk::platform::SetValue(k, "YKDriverRetriesOnError", yk::platform::kRegDword, {7, 0, 0});
         },
         6, 500},
        {"empty DWORD", [](const std::string &k) { yk::platform::SetValue(k, "YKDriverL2Buffers", 4, {}); }, 6,
         500},
        {"8-byte value: its first four bytes",
         [](const std::string &k) {
             // The first four bytes are a little-endian 9. Reading it as 9, and not as the default
             // 6, shows that a binary value is accepted as a number when it has at least four
             // bytes, and that the trailing bytes have no influence.
             yk::platform::SetBinary(k, "YKDriverL2Buffers", {9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
         },
         9, 500},
    };
    for (const Case &c : cases) {
        Loaded loaded = AddWith(c.seed);
        ASSERT_EQ(loaded.addStatus, STATUS_SUCCESS) << c.what;
        EXPECT_EQ(loaded.config.NumberOfL2Buffers, c.expectL2) << c.what;
        EXPECT_EQ(loaded.config.NumOfRetriesOnError, c.expectRetries) << c.what;
    }
}

TEST(DriverKey, StringsLongerThanTheBufferAreNotUsed)
{
    // 1023 characters and the NUL fill the 2048-byte buffer exactly.
    std::string fits = "C:\\" + std::string(1020, 'd');
    // One character more makes 1024 and the NUL, 2050 bytes, which is two over the buffer.
    std::string tooLong = fits + "x";
    for (const auto &[text, present] : {std::pair{fits, true}, std::pair{tooLong, false}}) {
        Loaded loaded = AddWith(
            [&](const std::string &k) { yk::platform::SetString(k, "YKDriverLoggingDirectory", text); });
        // A directory that is too long is dropped without failing the add: the port must exist in
        // both rounds.
        ASSERT_TRUE(loaded.havePort);
        EXPECT_EQ(loaded.port.LoggingDirectoryPresent, present ? 1 : 0) << text.size();
    }

    // A port name that does not fit makes no port: the add-device fails.
    PdoSetup setup;
    // 1103 characters and the NUL take 2208 bytes. Unlike the logging directory, the port name is
    // required, so here the add itself fails.
    setup.portName = "COM" + std::string(1100, '9');
    Loaded loaded = AddWith(kNothing, setup);
    EXPECT_EQ(loaded.addStatus, STATUS_UNSUCCESSFUL);
}

// A value that is not a string is not read as one.
TEST(DriverKey, NonStringValuesAreNotReadAsStrings)
{
    std::string key;
    Loaded loaded = AddWith([&](const std::string &driverKey) {
        key = driverKey;
        // DriverVersion is present but is a DWORD, so the rewrite that replaces an existing string
        // must leave it alone; the check for 7 further down proves that it did.
        yk::platform::SetDword(driverKey, "DriverVersion", 7);
        yk::platform::SetDword(driverKey, "YKDriverLoggingDirectory", 0x00430043);
    });
    ASSERT_TRUE(loaded.havePort);
    EXPECT_EQ(loaded.port.LoggingDirectoryPresent, 0);
    EXPECT_EQ(yk::platform::GetDword(key, "DriverVersion"), std::optional<uint32_t>(7));

    // The port name lies in the hardware key, which a seed is not given, so this part drives the
    // bus and the driver directly instead of through AddWith.
    Driver driver;
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    {
        FakeBus bus;
        PdoSetup setup;
        // The setup supplies no port name, and a DWORD is stored under PortName in its place.
        setup.portName.reset();
        PDEVICE_OBJECT pdo = bus.AddPdo(setup);
        yk::platform::SetDword(bus.HardwareKey(pdo), "PortName", 5);
        EXPECT_EQ(driver.AddDevice(pdo), STATUS_UNSUCCESSFUL);
        // With the device itself on top of its stack, the failed add has left no device object
        // attached above it.
        EXPECT_EQ(ykt::StackTop(pdo), pdo);
    }
    driver.Unload();
}

TEST(DriverKey, UnreadableKeyFailsTheAddDevice)
{
    Driver driver;
    // The driver is loaded under another name, and the expected log line carries that name as its
    // prefix.
    ASSERT_EQ(driver.Load("modem3g"), STATUS_SUCCESS);
    {
        FakeBus bus;
        PdoSetup setup;
        setup.registryKeys = false;
        PDEVICE_OBJECT pdo = bus.AddPdo(setup);
        NTSTATUS status = driver.AddDevice(pdo);
        EXPECT_FALSE(NT_SUCCESS(status));
        // The failure is logged exactly once.
        EXPECT_EQ(ykt::LinesWith("<modem3g> AddDevice: reg access failure.").size(), 1u);
        YkDriverView view;
        YkProbeDriver(&view);
        // A failed add must leave the driver as it was: no port counted and the add-device state
        // back at 0.
        EXPECT_EQ(view.PortCount, 0);
        EXPECT_EQ(view.AddDeviceState, 0);
        // The add-device serialisation was given back: another add-device runs.
        PdoSetup good;
        // This device uses the default setup, which has its registry keys, so its add can succeed.
        // It is the one that has to be unplugged before the unload; the first never got a port.
        PDEVICE_OBJECT other = bus.AddPdo(good);
        EXPECT_EQ(driver.AddDevice(other), STATUS_SUCCESS);
        ykt::Unplug(other, false);
    }
    driver.Unload();
}

TEST(Dump, IsPrintedFieldByFieldWhenTheDebugLevelIsSet)
{
    // Lines logged by earlier tests would otherwise be found by the search for the heading.
    yk::platform::ClearDebugLog();
    AddWith([](const std::string &k) {
        yk::platform::SetDword(k, "YKDriverDebugMask", 0x13);
        // Sets the array bits, ContinueOnOverflow, 512-byte packets, the 128K read buffer and
        // LoggingWriteThrough, so the dump shows flags of both values and sizes that differ from
        // the defaults.
        yk::platform::SetDword(k, "YKDriverConfig", kArrays | 0x1 | 0x10 | 0x400 | 0x10000000);
        yk::platform::SetDword(k, "YKDriverRetriesOnError", 77);
        yk::platform::SetDword(k, "YKDriverL2Buffers", 9);
    });
    std::vector<std::string> lines = yk::platform::DebugLines();
    auto first = std::find(lines.begin(), lines.end(), "<ykmodem> Vendor Config Info ------ ");
    // Must stop the test when the heading is missing, because the iterator arithmetic below would
    // start from the end of the list.
    ASSERT_NE(first, lines.end());
    // 28 is the number of expected lines, heading included. Taking the smaller of that and what is
    // left keeps the range inside the log, so a dump that is cut short fails the comparison
    // instead of reading past the end.
    std::vector<std::string> dump(first, first + std::min<long>(28, lines.end() - first));
    // The lines are compared as exact text, so spacing and the colons that some labels lack are
    // part of the expectation. The read buffer size is printed in units of 1024 bytes: 131072
    // appears as 128K. A field added to the dump needs a line here and a higher count above.
    std::vector<std::string> expected = {
        "<ykmodem> Vendor Config Info ------ ",
        "    ContinueOnOverflow:  0x1",
        "    ContinueOnDataError: 0x0",
        "    Use128ByteInPkt:     0x0",
        "    Use256ByteInPkt:     0x0",
        "    Use512ByteInPkt:     0x1",
        "    Use1024ByteInPkt:    0x0",
        "    Use2048ByteInPkt:    0x0",
        "    Use1kByteOutPkt:     0x0",
        "    Use2kByteOutPkt:     0x0",
        "    Use4kByteOutPkt:     0x0",
        "    Use128KReadBuffer:   0x1",
        "    Use256KReadBuffer:   0x0",
        "    NoTimeoutOnCtlReq:   0x0",
        "    EnableLogging:       0x0",
        "    RetryOnTxError       0x0",
        "    UseReadArray         0x1",
        "    UseMultiWrites       0x1",
        "    LogLatestPkts        0x0",
        "    MinInPktSize:        512",
        "    MaxPipeXferSize      4096",
        "    WriteUnitSize:       256",
        "    InternalReadBufSize: 128K",
        "    NumOfRetriesOnError: 77",
        "    NumberOfL2Buffers:   9",
        "    LoggingWriteThrough: 1",
        "    DebugMask:           0x13",
        "    DebugLevel:          3",
    };
    EXPECT_EQ(dump, expected);
}

TEST(Dump, IsNotPrintedWithoutADebugMask)
{
    yk::platform::ClearDebugLog();
    AddWith(kNothing);
    // With no mask value the debug level is 0, and not even the heading is logged.
    EXPECT_EQ(ykt::LinesWith("Vendor Config Info").size(), 0u);
}

// What a new port takes from the configuration and the registry.
TEST(PortSettings, CopiesTheConfigurationAndReadsItsOwnValues)
{
    std::string driverKey;
    Loaded loaded = AddWith([&](const std::string &k) {
        driverKey = k;
        // The word leaves out both array bits, so the port must show UseReadArray and
        // UseMultiWrites as 0 although their default is 1. 0x20, 0x100 and 0x800 choose the
        // 1024-byte packet, the 2048-byte write unit and the 256K buffer checked below.
        yk::platform::SetDword(k, "YKDriverConfig", 0x3 | 0x20 | 0x100 | 0x800 | 0x1000 | 0x2000);
        yk::platform::SetDword(k, "YKDriverRetriesOnError", 6);
        yk::platform::SetDword(k, "YKDriverL2Buffers", 16);
        yk::platform::SetDword(k, "YKDriverDebugMask", 0x21);
        yk::platform::SetString(k, "YKDriverLoggingDirectory", "C:\\logs");
        // The power switches are read from the service key, not from the device's driver key. The
        // 7 shows that a nonzero value is reduced to 1.
        yk::platform::SetDword(ykt::kServiceKey, "YKDriverPowerManagementEnabled", 7);
        yk::platform::SetDword(ykt::kServiceKey, "YKDriverWaitWakeEnabled", 0);
    });
    ASSERT_TRUE(loaded.havePort);
    const YkPortView &p = loaded.port;
    EXPECT_EQ(p.ContinueOnOverflow, 1);
    EXPECT_EQ(p.ContinueOnDataError, 1);
    EXPECT_EQ(p.UseReadArray, 0);
    EXPECT_EQ(p.UseMultiWrites, 0);
    EXPECT_EQ(p.NoTimeoutOnCtlReq, 1);
    EXPECT_EQ(p.RetryOnTxError, 1);
    EXPECT_EQ(p.MinInPktSize, 1024);
    EXPECT_EQ(p.WriteUnitSize, 2048);
    EXPECT_EQ(p.MaxPipeXferSize, 4096u);
    EXPECT_EQ(p.NumberOfL2Buffers, 16u);
    // Without the transfer arrays the retry limit is not raised.
    EXPECT_EQ(p.NumOfRetriesOnError, 6u);
    EXPECT_EQ(p.ReadBufferSize, 262144u);
    // Integer division rounds both marks down: 80 percent of 262144 is 209715 and 90 percent is
    // 235929.
    EXPECT_EQ(p.ReadBuf80Pct, 262144u * 4 / 5);
    EXPECT_EQ(p.ReadBuf90Pct, 262144u * 9 / 10);
    EXPECT_EQ(p.DebugMask, 0x21u);
    // The low four bits of 0x21.
    EXPECT_EQ(p.DebugLevel, 1);
    EXPECT_EQ(p.LoggingDirectoryPresent, 1);
    EXPECT_STREQ(p.LoggingDirectory, "C:\\logs");
    EXPECT_EQ(p.PowerManagementEnabled, 1);
    EXPECT_EQ(p.WaitWakeEnabled, 0);
    // The driver writes the port's name back into the driver key, where it can still be read after
    // the device has been removed.
    EXPECT_EQ(yk::platform::GetString(driverKey, "AssignedPortForYKDevice"), std::optional<std::string>("COM5"));
    auto assigned = yk::platform::GetValue(driverKey, "AssignedPortForYKDevice");
    ASSERT_TRUE(assigned.has_value());
    // Four characters and the NUL at two bytes each.
    EXPECT_EQ(assigned->data.size(), 10u);
}

// With either array in use, a limit of 6 is raised to the 16 L2 buffers plus 8, which is 24. One
// array bit is enough and both together do not add more; with neither, the 6 stays.
TEST(PortSettings, RetryLimitCoversTheTransferArrays)
{
    for (const auto &[config, expected] : {std::pair{kArrays, 16u + 8u}, std::pair{0x4000u, 24u},
                                           std::pair{0x8000u, 24u}, std::pair{0u, 6u}}) {
        Loaded loaded = AddWith([&](const std::string &k) {
            yk::platform::SetDword(k, "YKDriverConfig", config);
            yk::platform::SetDword(k, "YKDriverRetriesOnError", 6);
            yk::platform::SetDword(k, "YKDriverL2Buffers", 16);
        });
        ASSERT_TRUE(loaded.havePort);
        EXPECT_EQ(loaded.port.NumOfRetriesOnError, expected) << std::hex << config;
    }
}

// Nothing is written to the service key or the driver key here, so these are the values a port
// takes when the switches and the logging directory are absent.
TEST(PortSettings, PowerSwitchesDefaultToOff)
{
    Loaded loaded = AddWith(kNothing);
    ASSERT_TRUE(loaded.havePort);
    EXPECT_EQ(loaded.port.PowerManagementEnabled, 0);
    EXPECT_EQ(loaded.port.WaitWakeEnabled, 0);
    EXPECT_EQ(loaded.port.LoggingDirectoryPresent, 0);
}

}  // namespace
