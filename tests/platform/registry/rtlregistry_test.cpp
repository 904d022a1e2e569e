// RtlWriteRegistryValue, RtlDeleteRegistryValue, RtlCheckRegistryKey,
// RtlCreateRegistryKey.
#include <gtest/gtest.h>

#include <wdm.h>

#include <yk/registry.hpp>
#include <yk/verifier.hpp>

#include "registry_test_util.h"

namespace {

// Checks the Rtl registry helpers, which take a base selector and a path where the Zw calls take a
// handle. The tests write, check or delete through these helpers and confirm the effect through
// the host-side functions, which name the same keys from HKLM or HKEY_USERS. The later tests
// collect reported rule violations in a recorder and compare them in the order of the calls. W and
// MW only cast literals to the two pointer types the routines take.
PCWSTR W(const char16_t *s) { return reinterpret_cast<PCWSTR>(s); }
PWSTR MW(const char16_t *s) { return reinterpret_cast<PWSTR>(const_cast<char16_t *>(s)); }

TEST(RtlRegistry, RelativeToPicksTheBaseKey)
{
    struct Case {
        // May carry a flag as well: the last case adds RTL_REGISTRY_OPTIONAL and must still reach
        // the services key.
        ULONG relativeTo;
        const char *hostPath;
    };
    const Case cases[] = {
        {RTL_REGISTRY_SERVICES, "HKLM\\System\\CurrentControlSet\\Services\\YkTest"},
        {RTL_REGISTRY_CONTROL, "HKLM\\System\\CurrentControlSet\\Control\\YkTest"},
        {RTL_REGISTRY_WINDOWS_NT, "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\YkTest"},
        {RTL_REGISTRY_DEVICEMAP, "HKLM\\Hardware\\DEVICEMAP\\YkTest"},
        {RTL_REGISTRY_USER, "HKEY_USERS\\.Default\\YkTest"},
        {RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, "HKLM\\System\\CurrentControlSet\\Services\\YkTest"},
    };
    ULONG n = 0;
    for (const auto &c : cases) {
        // A different number for each case matters because the first and last use the same key: a
        // leftover 1 cannot pass for the expected 6.
        ++n;
        ASSERT_EQ(RtlWriteRegistryValue(c.relativeTo, W(u"YkTest"), W(u"N"), REG_DWORD, &n, sizeof n), STATUS_SUCCESS)
            << c.hostPath;
        EXPECT_EQ(yk::platform::GetDword(c.hostPath, "N"), n) << c.hostPath;
        EXPECT_EQ(RtlCheckRegistryKey(c.relativeTo, MW(u"YkTest")), STATUS_SUCCESS) << c.hostPath;
    }
}

TEST(RtlRegistry, WriteCreatesTheLastKeyOnly)
{
    // The serial device map entry: SERIALCOMM need not exist yet.
    const char16_t data[] = u"COM5";
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_DEVICEMAP, MW(u"SERIALCOMM")), STATUS_OBJECT_NAME_NOT_FOUND);
    // The backslashes belong to the value name and do not separate keys. The size of data includes
    // the terminator, so 10 bytes are written.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, W(u"SERIALCOMM"), W(u"\\Device\\YKUSB_COM5_0"), REG_SZ,
                                    const_cast<char16_t *>(data), sizeof data),
              STATUS_SUCCESS);
    EXPECT_EQ(yk::platform::GetString("HKLM\\Hardware\\DEVICEMAP\\SERIALCOMM", "\\Device\\YKUSB_COM5_0"), "COM5");

    ULONG v = 1;
    // Two keys are missing here, and only the last one may be created by a write.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, W(u"NoSuchDriver\\Parameters"), W(u"v"), REG_DWORD, &v, 4),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The failed write must not leave the first half of the path behind.
    EXPECT_FALSE(yk::platform::KeyExists("HKLM\\System\\CurrentControlSet\\Services\\NoSuchDriver"));

    // RtlCreateRegistryKey, then a write below it works.
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, MW(u"NoSuchDriver")), STATUS_SUCCESS);
    // The same call as before now works, since Parameters is the only key still missing.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, W(u"NoSuchDriver\\Parameters"), W(u"v"), REG_DWORD, &v, 4),
              STATUS_SUCCESS);
    // Creating a key directly follows the same rule: A does not exist, so B cannot be made below
    // it.
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, MW(u"A\\B")), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(RtlRegistry, DeleteRemovesTheValueOnce)
{
    ULONG v = 3;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, W(u"SERIALCOMM"), W(u"x"), REG_DWORD, &v, 4),
              STATUS_SUCCESS);
    // The name differs from the stored one only in case, and still matches.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, W(u"SERIALCOMM"), W(u"X")), STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, W(u"SERIALCOMM"), W(u"x")), STATUS_OBJECT_NAME_NOT_FOUND);
    // A missing key and a missing value give the same status, so a caller cannot tell them apart.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, W(u"NoKey"), W(u"x")), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(yk::platform::KeyExists("HKLM\\Hardware\\DEVICEMAP\\SERIALCOMM"));
}

TEST(RtlRegistry, AbsolutePathsAndHandles)
{
    ULONG v = 9;
    // The full path replaces the base key, and the missing last key is created here too.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, W(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\abs"),
                                    W(u"v"), REG_DWORD, &v, 4),
              STATUS_SUCCESS);
    HANDLE h;
    ASSERT_EQ(OpenKey(kServices + u"\\abs", &h), STATUS_SUCCESS);
    ULONG w = 10;
    // With the handle selector the path argument carries the handle itself, cast to a pointer, and
    // is not read as a string.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(h), W(u"w"), REG_DWORD, &w, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_HANDLE, reinterpret_cast<PWSTR>(h)), STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(h), W(u"v")), STATUS_SUCCESS);
    ZwClose(h);
    // v was written by path and deleted by handle, so finding only w shows that both ways reach
    // the same key.
    EXPECT_EQ(yk::platform::ValueNames("HKLM\\System\\CurrentControlSet\\Services\\abs"), std::vector<std::string>{"w"});

    HANDLE ro;
    ASSERT_EQ(OpenKey(kServices + u"\\abs", &ro, KEY_READ), STATUS_SUCCESS);
    // The rights given when the handle was opened still apply when it is used through this
    // routine.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(ro), W(u"w"), REG_DWORD, &w, 4),
              STATUS_ACCESS_DENIED);
    ZwClose(ro);
}

TEST(RtlRegistry, BadArgumentsAreReported)
{
    yk::platform::ViolationRecorder recorder;
    ULONG v = 0;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, nullptr, W(u"v"), REG_DWORD, &v, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, W(u"x"), nullptr, REG_DWORD, &v, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, W(u"x"), W(u"v"), REG_DWORD, nullptr, 4),
              STATUS_INVALID_PARAMETER);
    // The selector 7 names no base key.
    EXPECT_EQ(RtlCheckRegistryKey(7, MW(u"x")), STATUS_INVALID_PARAMETER);
    // This number was not returned by an open, so it must be refused as a handle and not followed
    // as a pointer.
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_HANDLE, reinterpret_cast<PWSTR>(0x1234)), STATUS_INVALID_HANDLE);
    auto seen = recorder.Take();
    const char *rules[] = {"NULL_PARAMETER", "NULL_PARAMETER", "NULL_PARAMETER", "INVALID_PARAMETER", "INVALID_HANDLE"};
    // Stops the test when the counts differ, so the loop cannot index past the rules.
    ASSERT_EQ(seen.size(), std::size(rules));
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].rule, rules[i]) << seen[i].message;
    EXPECT_NE(seen[0].message.find("RtlWriteRegistryValue"), std::string::npos);
    // Index 3 is the first violation from the check routine, after three from the write routine.
    EXPECT_NE(seen[3].message.find("RtlCheckRegistryKey"), std::string::npos);
}

TEST(RtlRegistry, CallAtDispatchLevelBreaksTheIrqlRule)
{
    yk::platform::ViolationRecorder recorder;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The result is ignored, because only the report of the raised IRQL is tested.
    RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, nullptr);
    KeLowerIrql(old);
    // Asserted first, so that the list indexed below has at least one entry.
    ASSERT_TRUE(recorder.Saw("IRQL_TOO_HIGH"));
    EXPECT_NE(recorder.Take()[0].message.find("RtlCheckRegistryKey"), std::string::npos);
}

}  // namespace
