// ZwOpenKey / ZwCreateKey / ZwSetValueKey / ZwDeleteValueKey / ZwFlushKey
// and key handles.
#include <gtest/gtest.h>

#include <wdm.h>

#include <yk/registry.hpp>
#include <yk/threads.hpp>
#include <yk/verifier.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

#include "registry_test_util.h"

namespace {

// Checks the Zw calls that open, create, write, delete and flush registry keys, and the rules for
// the handles they return. Most tests create a key below the services path, act on it through
// handles and compare statuses, and many confirm the outcome through the host-side functions.
// Tests of misuse start a violation recorder first and then match its entries with the calls.
// Handles are closed by the tests themselves, since nothing here closes them automatically.
TEST(ZwKeys, StandardKeysExistAndNamesIgnoreCase)
{
    const std::u16string paths[] = {
        kServices,
        u"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\SERVICES",
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
        u"\\Registry\\Machine\\Hardware\\DEVICEMAP",
        u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\",  // one trailing backslash
    };
    for (const auto &p : paths) {
        HANDLE h = nullptr;
        ASSERT_EQ(OpenKey(p, &h, KEY_READ), STATUS_SUCCESS);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
}

TEST(ZwKeys, CreateReportsDispositionAndCreatesOnlyTheLastKey)
{
    HANDLE h;
    ULONG disposition = 0;
    ASSERT_EQ(CreateKey(kServices + u"\\ykmodem", &h, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    ZwClose(h);
    // The variable still holds the "created" answer, so the new value proves that this call wrote
    // it. The name differs only in case and so opens the same key.
    ASSERT_EQ(CreateKey(kServices + u"\\YKMODEM", &h, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    ZwClose(h);
    // Only the last key of a path may be created; the line below checks that the missing parent
    // was not made either.
    EXPECT_EQ(CreateKey(kServices + u"\\Missing\\Child", &h), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(yk::platform::KeyExists("HKLM\\System\\CurrentControlSet\\Services\\Missing"));
    EXPECT_TRUE(yk::platform::KeyExists("HKLM\\System\\CurrentControlSet\\Services\\ykmodem"));
    // The name keeps the case it was created with.
    auto names = yk::platform::SubKeys("HKLM\\System\\CurrentControlSet\\Services");
    EXPECT_EQ(std::count(names.begin(), names.end(), "ykmodem"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "YKMODEM"), 0);
}

TEST(ZwKeys, BadNamesGiveTheirStatus)
{
    struct Case {
        const char *what;
        std::u16string path;
        // The status expected from an open; the create calls are tested separately after the loop.
        NTSTATUS open;
    };
    // The limit is 255 characters for one key name. At 256 the name itself is invalid, while at
    // 255 it is accepted and the key is simply not found.
    const Case cases[] = {
        {"missing key", kServices + u"\\NoSuchDriver", STATUS_OBJECT_NAME_NOT_FOUND},
        {"missing intermediate", kServices + u"\\No\\Such", STATUS_OBJECT_NAME_NOT_FOUND},
        {"relative name without a root", u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"empty component", u"\\Registry\\Machine\\\\System", STATUS_OBJECT_NAME_INVALID},
        {"outside the registry", u"\\Device\\Serial0", STATUS_OBJECT_NAME_NOT_FOUND},
        {"name of 256 characters", kServices + u"\\" + std::u16string(256, u'k'), STATUS_OBJECT_NAME_INVALID},
        {"name of 255 characters", kServices + u"\\" + std::u16string(255, u'k'), STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto &c : cases) {
        // Set to a non-null value so that the check below shows each failed open clearing the
        // handle.
        HANDLE h = reinterpret_cast<HANDLE>(0x1);
        EXPECT_EQ(OpenKey(c.path, &h), c.open) << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
    }
    HANDLE h;
    // The longest allowed name, only missing in the loop above, can really be created.
    ASSERT_EQ(CreateKey(kServices + u"\\" + std::u16string(255, u'k'), &h), STATUS_SUCCESS);
    ZwClose(h);
    // New keys are not allowed directly under the registry root.
    EXPECT_EQ(CreateKey(u"\\Registry\\NewHive", &h), STATUS_ACCESS_DENIED);
    EXPECT_EQ(CreateKey(kServices + u"\\link", &h, nullptr, 0x2 /* create link */), STATUS_INVALID_PARAMETER);
}

TEST(ZwKeys, RootDirectoryHandleMakesNamesRelative)
{
    HANDLE services;
    ASSERT_EQ(OpenKey(kServices, &services), STATUS_SUCCESS);
    HANDLE child;
    ULONG disposition = 0;
    // The options have to be spelled out here to reach the root argument behind them.
    ASSERT_EQ(CreateKey(u"ykrelative", &child, &disposition, REG_OPTION_NON_VOLATILE, services), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(SetDwordValue(child, u"YKDriverResident", 1), STATUS_SUCCESS);
    ZwClose(child);

    HANDLE again;
    ASSERT_EQ(OpenKey(u"YKRELATIVE", &again, KEY_READ, services), STATUS_SUCCESS);
    ULONG v = 0;
    EXPECT_EQ(QueryDword(again, u"ykdriverresident", &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 1u);
    ZwClose(again);
    // With a root handle a leading backslash is a syntax error, even though the key exists.
    EXPECT_EQ(OpenKey(u"\\ykrelative", &again, KEY_READ, services), STATUS_OBJECT_PATH_SYNTAX_BAD);
    ZwClose(services);
    // Reading by full path shows that the relative name ended up below the services key.
    EXPECT_EQ(yk::platform::GetDword("HKLM\\System\\CurrentControlSet\\Services\\ykrelative", "YKDriverResident"),
              1u);
}

TEST(ZwKeys, AccessGrantedAtOpenIsEnforced)
{
    HANDLE rw;
    ASSERT_EQ(CreateKey(kServices + u"\\acc", &rw), STATUS_SUCCESS);
    ASSERT_EQ(SetDwordValue(rw, u"v", 5), STATUS_SUCCESS);
    HANDLE ro;
    ASSERT_EQ(OpenKey(kServices + u"\\acc", &ro, KEY_READ), STATUS_SUCCESS);
    ULONG v = 0;
    EXPECT_EQ(QueryDword(ro, u"v", &v), STATUS_SUCCESS);
    // The refusal comes from this handle's rights, not from the key: rw has just written the same
    // value.
    EXPECT_EQ(SetDwordValue(ro, u"v", 6), STATUS_ACCESS_DENIED);
    KernelName name(u"v");
    EXPECT_EQ(ZwDeleteValueKey(ro, name.get()), STATUS_ACCESS_DENIED);
    HANDLE sub;
    // Creating a subkey needs the right on the parent handle, whatever access is asked for the new
    // key.
    EXPECT_EQ(CreateKey(u"sub", &sub, nullptr, REG_OPTION_NON_VOLATILE, ro), STATUS_ACCESS_DENIED);
    HANDLE wo;
    ASSERT_EQ(OpenKey(kServices + u"\\acc", &wo, KEY_WRITE), STATUS_SUCCESS);
    // Write access does not include reading values.
    EXPECT_EQ(QueryDword(wo, u"v", &v), STATUS_ACCESS_DENIED);
    HANDLE generic;
    // Generic rights have to be translated into key rights, or both calls below would be refused.
    ASSERT_EQ(OpenKey(kServices + u"\\acc", &generic, GENERIC_READ | GENERIC_WRITE), STATUS_SUCCESS);
    EXPECT_EQ(SetDwordValue(generic, u"v", 7), STATUS_SUCCESS);
    EXPECT_EQ(QueryDword(generic, u"v", &v), STATUS_SUCCESS);
    // Reads the 7 just written; the earlier attempt to store 6 was refused.
    EXPECT_EQ(v, 7u);
    for (HANDLE h : {rw, ro, wo, generic}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST(ZwKeys, ValuesAreSetReplacedAndDeletedByCaseInsensitiveName)
{
    HANDLE h;
    ASSERT_EQ(CreateKey(kServices + u"\\vals", &h), STATUS_SUCCESS);
    EXPECT_EQ(SetDwordValue(h, u"YKDriverConfig", 1), STATUS_SUCCESS);
    // Replaces the data of the first value and adds no second one. The list below shows that the
    // first spelling of the name is kept.
    EXPECT_EQ(SetDwordValue(h, u"ykdriverCONFIG", 2), STATUS_SUCCESS);
    EXPECT_EQ(yk::platform::ValueNames("HKLM\\System\\CurrentControlSet\\Services\\vals"),
              std::vector<std::string>{"YKDriverConfig"});
    ULONG v = 0;
    EXPECT_EQ(QueryDword(h, u"YKDRIVERCONFIG", &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 2u);

    KernelName name(u"ykdriverconfig");
    EXPECT_EQ(ZwDeleteValueKey(h, name.get()), STATUS_SUCCESS);
    EXPECT_EQ(QueryDword(h, u"YKDriverConfig", &v), STATUS_OBJECT_NAME_NOT_FOUND);
    // The value is gone, so the same delete now reports it as missing.
    EXPECT_EQ(ZwDeleteValueKey(h, name.get()), STATUS_OBJECT_NAME_NOT_FOUND);

    // Zero-length data and the default (unnamed) value.
    KernelName empty(u"");
    // Null data is accepted because the size is 0; with a size of 4 it is refused in a later test.
    EXPECT_EQ(ZwSetValueKey(h, empty.get(), 0, REG_NONE, nullptr, 0), STATUS_SUCCESS);
    auto def = yk::platform::GetValue("HKLM\\System\\CurrentControlSet\\Services\\vals", "");
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->type, yk::platform::kRegNone);
    EXPECT_TRUE(def->data.empty());
    ZwClose(h);
}

TEST(ZwKeys, HandleToADeletedKeySaysKeyDeleted)
{
    HANDLE h;
    ASSERT_EQ(CreateKey(kServices + u"\\gone", &h), STATUS_SUCCESS);
    HANDLE child;
    ASSERT_EQ(CreateKey(u"child", &child, nullptr, REG_OPTION_NON_VOLATILE, h), STATUS_SUCCESS);
    // The delete succeeds although two handles are open, and it takes the child key with it.
    ASSERT_TRUE(yk::platform::DeleteKey("HKLM\\System\\CurrentControlSet\\Services\\gone"));
    ULONG v;
    EXPECT_EQ(SetDwordValue(h, u"v", 1), STATUS_KEY_DELETED);
    // The child was deleted only through its parent, and its handle reports that as well.
    EXPECT_EQ(QueryDword(child, u"v", &v), STATUS_KEY_DELETED);
    HANDLE h2;
    EXPECT_EQ(CreateKey(u"again", &h2, nullptr, REG_OPTION_NON_VOLATILE, h), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwFlushKey(h), STATUS_KEY_DELETED);
    // Handles to deleted keys remain valid for closing and still have to be closed.
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_FALSE(yk::platform::KeyExists("HKLM\\System\\CurrentControlSet\\Services\\gone"));
}

TEST(ZwKeys, VolatileKeysOnlyHaveVolatileChildren)
{
    HANDLE v;
    ASSERT_EQ(CreateKey(kServices + u"\\vol", &v, nullptr, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    HANDLE c;
    // A lasting key below a volatile one would lose its parent when the volatile key disappears.
    EXPECT_EQ(CreateKey(u"stable", &c, nullptr, REG_OPTION_NON_VOLATILE, v), STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(CreateKey(u"fleeting", &c, nullptr, REG_OPTION_VOLATILE, v), STATUS_SUCCESS);
    ZwClose(c);
    ZwClose(v);
}

TEST(ZwKeys, ClosedHandleIsInvalidAndReported)
{
    HANDLE h;
    ASSERT_EQ(OpenKey(kServices, &h), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(h), STATUS_SUCCESS);
    // Started after the valid open and close, so the list holds only the two bad calls below.
    yk::platform::ViolationRecorder recorder;
    ULONG v;
    EXPECT_EQ(QueryDword(h, u"x", &v), STATUS_INVALID_HANDLE);
    // A null handle gets the same status as a closed one and is not treated as a null parameter.
    EXPECT_EQ(SetDwordValue(nullptr, u"x", 1), STATUS_INVALID_HANDLE);
    auto seen = recorder.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].rule, "INVALID_HANDLE");
    EXPECT_NE(seen[0].message.find("ZwQueryValueKey"), std::string::npos);
    EXPECT_NE(seen[1].message.find("ZwSetValueKey"), std::string::npos);
}

TEST(ZwKeys, NullParametersAreReportedWithTheRoutine)
{
    yk::platform::ViolationRecorder recorder;
    KernelName path(kServices);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, path.get(), OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, &oa), STATUS_INVALID_PARAMETER);
    HANDLE h = nullptr;
    EXPECT_EQ(ZwCreateKey(&h, KEY_READ, nullptr, 0, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
    // A correct call between the bad ones must add no entry, which the count of six checks.
    ASSERT_EQ(ZwOpenKey(&h, KEY_ALL_ACCESS, &oa), STATUS_SUCCESS);
    KernelName name(u"v");
    EXPECT_EQ(ZwSetValueKey(h, name.get(), 0, REG_DWORD, nullptr, 4), STATUS_INVALID_PARAMETER);
    // The null pointer that counts here is the last one, for the result size. A null buffer with
    // length 0 is itself a valid way to ask for the size.
    EXPECT_EQ(ZwQueryValueKey(h, name.get(), KeyValuePartialInformation, nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwDeleteValueKey(h, nullptr), STATUS_INVALID_PARAMETER);
    // A length of 3 bytes cannot hold whole UTF-16 characters.
    UNICODE_STRING odd{3, 8, name.us.Buffer};
    EXPECT_EQ(ZwSetValueKey(h, &odd, 0, REG_DWORD, &h, 4), STATUS_INVALID_PARAMETER);
    ZwClose(h);
    auto seen = recorder.Take();
    const char *expected[][2] = {
        {"NULL_PARAMETER", "ZwOpenKey"},       {"NULL_PARAMETER", "ZwCreateKey"},
        {"NULL_PARAMETER", "ZwSetValueKey"},   {"NULL_PARAMETER", "ZwQueryValueKey"},
        {"NULL_PARAMETER", "ZwDeleteValueKey"}, {"INVALID_PARAMETER", "ZwSetValueKey"},
    };
    // Both lists are indexed together below, so they must have the same length first.
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].rule, expected[i][0]);
        EXPECT_NE(seen[i].message.find(expected[i][1]), std::string::npos) << seen[i].message;
    }
}

TEST(ZwKeys, CallAtDispatchLevelBreaksTheIrqlRule)
{
    yk::platform::ViolationRecorder recorder;
    HANDLE h = nullptr;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = OpenKey(kServices, &h);
    KeLowerIrql(old);
    auto seen = recorder.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rule, "IRQL_TOO_HIGH");
    EXPECT_NE(seen[0].message.find("ZwOpenKey"), std::string::npos);
    // The handle is closed only if the open succeeded, and only after the IRQL is back down and
    // the violations are taken.
    if (NT_SUCCESS(status)) ZwClose(h);
}

TEST(ZwKeys, ConcurrentThreadsEachKeepTheirOwnValues)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::unique_ptr<yk::platform::HostThread>> threads;
    // One counter per thread: each thread changes only its own element, so no lock is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; failures is shared by reference and
        // must live until the threads are joined.
        threads.push_back(std::make_unique<yk::platform::HostThread>([t, &failures] {
            // Adding t to the character 0 gives one digit, so this works for at most ten threads.
            std::u16string path = kServices + u"\\conc" + static_cast<char16_t>(u'0' + t);
            for (int i = 0; i < kRounds; ++i) {
                HANDLE h;
                if (CreateKey(path, &h) != STATUS_SUCCESS) {
                    ++failures[t];
                    // Skips the rest of the round, as there is no handle to use or close.
                    continue;
                }
                ULONG v = 0;
                // No other thread uses this key, so the value read back must be the i just
                // written.
                if (SetDwordValue(h, u"n", static_cast<ULONG>(i)) != STATUS_SUCCESS ||
                    QueryDword(h, u"n", &v) != STATUS_SUCCESS || v != static_cast<ULONG>(i)) {
                    ++failures[t];
                }
                ZwClose(h);
            }
        }));
    }
    // The counters may be read only after all threads have ended.
    for (auto &th : threads) th->Join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0);
        std::string path = "HKLM\\System\\CurrentControlSet\\Services\\conc" + std::to_string(t);
        // The last round writes 199, and it must not be replaced by another thread's number.
        EXPECT_EQ(yk::platform::GetDword(path, "n"), static_cast<uint32_t>(kRounds - 1));
    }
}

TEST(ZwKeys, FlushWritesTheBackingFile)
{
    std::string file = testing::TempDir() + "ykreg_flush_" + std::to_string(getpid()) + ".reg";
    // Set before the flush, which takes no file name of its own.
    yk::platform::SetRegistryBackingFile(file);
    HANDLE h;
    ASSERT_EQ(CreateKey(kServices + u"\\flushed", &h), STATUS_SUCCESS);
    ASSERT_EQ(SetDwordValue(h, u"YKDriverWaitWakeEnabled", 1), STATUS_SUCCESS);
    EXPECT_EQ(ZwFlushKey(h), STATUS_SUCCESS);
    ZwClose(h);
    yk::platform::SetRegistryBackingFile("");

    // Empties the registry in memory, so the value found after loading can only have come from the
    // flushed file.
    yk::platform::ResetRegistry();
    EXPECT_FALSE(yk::platform::KeyExists("HKLM\\System\\CurrentControlSet\\Services\\flushed"));
    auto result = yk::platform::LoadRegFile(file);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(yk::platform::GetDword("HKLM\\System\\CurrentControlSet\\Services\\flushed", "YKDriverWaitWakeEnabled"),
              1u);
    std::remove(file.c_str());
}

}  // namespace
