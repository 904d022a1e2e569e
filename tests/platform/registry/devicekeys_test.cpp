// IoOpenDeviceRegistryKey over the key paths the Plug and Play manager sets.
#include <gtest/gtest.h>

#include <wdm.h>

#include <cstring>

#include <yk/registry.hpp>
#include <yk/verifier.hpp>

#include "registry/devicekeys.h"
#include "registry_test_util.h"

namespace {

// Checks that IoOpenDeviceRegistryKey finds the right key for a device object from the two paths
// registered for it. The fixture registers a hardware and a driver path for its own device object
// before a test and forgets them afterwards; the tests open keys through the kernel call and check
// the result through the host-side functions. The host strings name the same two keys in HKLM
// spelling, so a kernel path and its host twin have to change together.
const std::u16string kHardware =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_19D2&PID_0031&MI_01\\7&1&1\\Device Parameters";
const std::u16string kDriver =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E978-E325-11CE-BFC1-08002BE10318}\\0003";
const char *kHardwareHost =
    "HKLM\\System\\CurrentControlSet\\Enum\\USB\\VID_19D2&PID_0031&MI_01\\7&1&1\\Device Parameters";
const char *kDriverHost = "HKLM\\System\\CurrentControlSet\\Control\\Class\\{4D36E978-E325-11CE-BFC1-08002BE10318}\\0003";

class DeviceKeys : public testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can rely on both paths
    // being registered.
    void SetUp() override { ASSERT_TRUE(yk::registry::SetDeviceKeyPaths(&pdo_, kHardware, kDriver)); }
    // This also runs after the test that has already forgotten the device, so forgetting it twice
    // has to be harmless.
    void TearDown() override { yk::registry::ForgetDevice(&pdo_); }
    // The address identifies the device, not the content: another zeroed DEVICE_OBJECT is treated
    // as unknown below.
    DEVICE_OBJECT pdo_{};
};

TEST_F(DeviceKeys, OpensTheHardwareAndDriverKeysOfThePdo)
{
    // Nothing has been opened in this test yet, so setting the paths must be enough for both keys
    // to exist.
    EXPECT_TRUE(yk::platform::KeyExists(kHardwareHost));
    EXPECT_TRUE(yk::platform::KeyExists(kDriverHost));
    ASSERT_TRUE(yk::platform::SetString(kHardwareHost, "PortName", "COM7"));

    HANDLE hw;
    ASSERT_EQ(IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &hw), STATUS_SUCCESS);
    KernelName name(u"PortName");
    alignas(8) unsigned char buffer[64];
    ULONG result;
    ASSERT_EQ(ZwQueryValueKey(hw, name.get(), KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    auto *info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION *>(buffer);
    EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
    // Four characters and the terminator make 5 UTF-16 units, which is 10 bytes.
    EXPECT_EQ(info->DataLength, 10u);
    EXPECT_EQ(std::memcmp(info->Data, u"COM7", 10), 0);
    EXPECT_EQ(SetDwordValue(hw, u"x", 1), STATUS_ACCESS_DENIED);  // opened for reading
    ZwClose(hw);

    HANDLE drv;
    ASSERT_EQ(IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &drv), STATUS_SUCCESS);
    ASSERT_EQ(SetDwordValue(drv, u"YKDriverConfig", 0xC000), STATUS_SUCCESS);
    ZwClose(drv);
    EXPECT_EQ(yk::platform::GetDword(kDriverHost, "YKDriverConfig"), 0xC000u);
}

TEST_F(DeviceKeys, UnknownOrForgottenDeviceAndUnsupportedKeyTypes)
{
    DEVICE_OBJECT fdo{};
    // A non-null start value lets the nullptr check below prove that a failed open clears the
    // handle.
    HANDLE h = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(IoOpenDeviceRegistryKey(&fdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &h), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(h, nullptr);
    // The driver key alone is a valid request; adding the hardware profile flag is what gets it
    // refused.
    EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE, KEY_READ, &h),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo_, 0, KEY_READ, &h), STATUS_INVALID_PARAMETER);
    yk::registry::ForgetDevice(&pdo_);
    EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &h), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(yk::platform::KeyExists(kDriverHost));  // the keys stay
}

TEST_F(DeviceKeys, DeletedKeyIsCreatedAgainOnOpen)
{
    // The key goes but the registered path stays, so the open below can create it again, even with
    // read access only.
    ASSERT_TRUE(yk::platform::DeleteKey(kHardwareHost));
    HANDLE h;
    ASSERT_EQ(IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &h), STATUS_SUCCESS);
    ZwClose(h);
    EXPECT_TRUE(yk::platform::KeyExists(kHardwareHost));
}

TEST_F(DeviceKeys, BadPathsAreRefused)
{
    DEVICE_OBJECT other{};
    EXPECT_FALSE(yk::registry::SetDeviceKeyPaths(&other, u"Enum\\relative", kDriver));
    // The doubled backslash leaves an empty component. The hardware path is good here, yet the
    // open below still finds no device, so a refused call registers neither path.
    EXPECT_FALSE(yk::registry::SetDeviceKeyPaths(&other, kHardware, u"\\Registry\\Machine\\\\x"));
    HANDLE h;
    EXPECT_EQ(IoOpenDeviceRegistryKey(&other, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &h), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(DeviceKeys, NullParametersAndIrqlAreChecked)
{
    yk::platform::ViolationRecorder recorder;
    EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
    HANDLE h;
    EXPECT_EQ(IoOpenDeviceRegistryKey(nullptr, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &h), STATUS_INVALID_PARAMETER);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The status is not checked, because the test only fixes that the call is reported. It decides
    // whether h was filled in, and the close waits until the IRQL is low again.
    NTSTATUS status = IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &h);
    KeLowerIrql(old);
    if (NT_SUCCESS(status)) ZwClose(h);
    auto seen = recorder.Take();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].rule, "NULL_PARAMETER");
    EXPECT_NE(seen[0].message.find("IoOpenDeviceRegistryKey"), std::string::npos);
    EXPECT_EQ(seen[1].rule, "NULL_PARAMETER");
    EXPECT_EQ(seen[2].rule, "IRQL_TOO_HIGH");
}

}  // namespace
