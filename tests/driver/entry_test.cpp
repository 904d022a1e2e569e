// Driver entry and unload: the service name, the debug defaults, the
// service-path copy, load failures, and the unload banner.
#include <gtest/gtest.h>

#include "harness.h"
#include "probe.h"
#include "yk/debuglog.hpp"
#include "yk/verifier.hpp"

#include <string>

namespace {

using ykt::Driver;

// One registry path handed to the load, and the driver name that must come out of it.
struct NameCase {
    const char *path;
    const char *expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase. Without it a failing case would be shown as the raw bytes of two pointers.
void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << '"' << c.path << '"';
}

class ServiceName : public testing::TestWithParam<NameCase> {};

// The load is also given the name "ykmodem", which no case expects, so a name taken from anywhere
// but the path fails the test.
TEST_P(ServiceName, IsTheLastComponentOfTheRegistryPath)
{
    Driver driver;
    ASSERT_EQ(driver.Load("ykmodem", std::string(GetParam().path)), STATUS_SUCCESS);
    YkDriverView view;
    YkProbeDriver(&view);
    EXPECT_STREQ(view.DriverName, GetParam().expected);
    driver.Unload();
}

const std::string k254(254, 'n');
const std::string k255(255, 'n');

// In "a\b" the separator is at index 1, so "b" is left; in "\modem3g" the only backslash is at
// index 0, so the whole string stays. A path ending in a backslash has an empty last component and
// gets the fallback name.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServiceName,
    testing::Values(NameCase{"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\modem3g", "modem3g"},
                    NameCase{"modem3g", "modem3g"},
                    NameCase{"\\modem3g", "\\modem3g"},
                    NameCase{"a\\b", "b"},
                    NameCase{"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\", "zr_unknown"},
                    // The first character is never taken for the separator.
                    NameCase{"\\", "\\"}));

// Names at the length limit: 254 characters are kept, 255 are not.
TEST(ServiceNameLength, LongestNameIsKeptAndOneMoreIsRefused)
{
    // The fallback is spelled as a std::string so that both pairs have the same type, which the
    // braced list needs.
    for (const auto &[name, expected] : {std::pair{k254, k254}, std::pair{k255, std::string("zr_unknown")}}) {
        Driver driver;
        // An over-long name does not fail the load, it is only replaced. The prefix adds 19
        // characters, so the name that is kept sits in a path of 273: the limit applies to the
        // last component, not to the path.
        ASSERT_EQ(driver.Load("ykmodem", "\\Registry\\Services\\" + name), STATUS_SUCCESS);
        YkDriverView view;
        YkProbeDriver(&view);
        EXPECT_EQ(std::string(view.DriverName), expected) << name.size() << " characters";
        driver.Unload();
    }
}

TEST(DriverEntry, SetsDebugDefaultsKeepsThePathAndStartsTheManager)
{
    Driver driver;
    const std::string path = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ykmodem";
    ASSERT_EQ(driver.Load("ykmodem", path), STATUS_SUCCESS);
    YkDriverView view;
    YkProbeDriver(&view);
    EXPECT_EQ(view.Config.DebugMask, 0x70000074u);
    EXPECT_EQ(view.Config.DebugLevel, 4);
    EXPECT_EQ(view.Config.Resident, 0u);
    EXPECT_STREQ(view.Config.PortNames, "");
    EXPECT_EQ(std::string(view.ServicePath), path);
    // The length is in bytes, two for each UTF-16 character and none for a terminator: 59
    // characters give 118.
    EXPECT_EQ(view.ServicePathLength, path.size() * 2);
    EXPECT_EQ(view.AddDeviceState, 0);
    EXPECT_EQ(view.PortCount, 0);
    EXPECT_TRUE(view.DeviceTable);
    EXPECT_TRUE(view.ManagerThread);

    PDRIVER_OBJECT object = driver.Object();
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION,
                        IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_POWER,
                        IRP_MJ_SYSTEM_CONTROL, IRP_MJ_PNP}) {
        // The cast makes a failure print the major code as a number; a UCHAR would print as a
        // character.
        EXPECT_EQ(object->MajorFunction[major], object->MajorFunction[IRP_MJ_CREATE]) << int(major);
    }
    EXPECT_NE(object->MajorFunction[IRP_MJ_READ], object->MajorFunction[IRP_MJ_CREATE]);
    EXPECT_NE(object->MajorFunction[IRP_MJ_WRITE], object->MajorFunction[IRP_MJ_CREATE]);
    EXPECT_EQ(object->MajorFunction[IRP_MJ_FLUSH_BUFFERS], object->MajorFunction[IRP_MJ_WRITE]);
    EXPECT_NE(object->DriverUnload, nullptr);
    EXPECT_NE(object->DriverExtension->AddDevice, nullptr);
    driver.Unload();
}

// Every allocation of the load in turn fails, in the order the load makes
// them. Only the copy of the service path may fail with the load going on
// (with an empty path); each other failure fails the load with
// STATUS_UNSUCCESSFUL and the manager's message, and nothing is left behind
// either way.
TEST(DriverEntry, EachFailedAllocationLoadsReducedOrFailsCleanly)
{
    // A row's position is the allocation it describes: row n - 1 belongs to the load whose nth
    // allocation fails. A new allocation in the load needs its row at the matching place.
    struct AllocationCase {
        const char *what;
        NTSTATUS status;
        // Looked at only when the load succeeds.
        bool servicePath;      // the load keeps the service path
        const char *message;   // the line the failure prints, if any
    };
    const AllocationCase cases[] = {
        {"ANSI copy of the registry path", STATUS_UNSUCCESSFUL, false, nullptr},
        {"service path", STATUS_SUCCESS, false, nullptr},
        {"device table", STATUS_UNSUCCESSFUL, false, nullptr},
        {"manager thread's wait blocks", STATUS_UNSUCCESSFUL, false, "<ykmodem> MGR: no MEM"},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    // With four rows, n runs to 5. The fifth load must meet no failure, which shows that the table
    // is complete.
    for (uint64_t n = 1; n <= count + 1; n++) {
        // The message checks below expect exactly one line, so lines from the previous pass must
        // be gone.
        yk::platform::ClearDebugLog();
        Driver driver;
        // The counter is compared with its earlier value, as previous passes have already raised
        // it.
        uint64_t injected = yk::platform::InjectedFailureCount();
        yk::platform::FailNthAllocation(n);
        NTSTATUS status = driver.Load();
        // Disarmed before anything else runs: in the last pass the failure has not fired and could
        // otherwise hit a later allocation.
        yk::platform::ClearAllocationFaults();
        bool failedOne = yk::platform::InjectedFailureCount() != injected;
        if (n > count) {
            EXPECT_FALSE(failedOne) << "the load makes more allocations than the table names";
            EXPECT_EQ(status, STATUS_SUCCESS);
            driver.Unload();
            // Leaving here also keeps cases[n - 1] from reading past the end of the table.
            break;
        }
        const AllocationCase &c = cases[n - 1];
        ASSERT_TRUE(failedOne) << c.what << " is not allocation " << n;
        EXPECT_EQ(status, c.status) << c.what;
        // Windows does not call the unload routine of a driver whose entry failed, so only a
        // successful load is unloaded; a failed one must have freed everything itself before the
        // leak check.
        if (NT_SUCCESS(status)) {
            YkDriverView view;
            YkProbeDriver(&view);
            EXPECT_EQ(view.ServicePathLength == 0, !c.servicePath) << c.what;
            EXPECT_TRUE(view.ManagerThread) << c.what;
            driver.Unload();
        } else if (c.message != nullptr) {
            EXPECT_EQ(ykt::LinesWith(c.message).size(), 1u) << c.what;
            EXPECT_EQ(ykt::LinesWith("<ykmodem> MGR: th failure-3").size(), 1u) << c.what;
        }
        EXPECT_EQ(yk::platform::CheckPoolLeaks("load with a failed allocation"), 0u) << c.what;
    }
}

// Copies the lines from index from onwards. The index must not exceed the number of lines, so the
// log may not be cleared between taking it and calling this.
std::vector<std::string> BannerAfter(const std::vector<std::string> &lines, size_t from)
{
    return std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end());
}

TEST(DriverUnload, PrintsTheBannerWithAnEmptyPortField)
{
    Driver driver;
    ASSERT_EQ(driver.Load("modem3g"), STATUS_SUCCESS);
    size_t before = yk::platform::DebugLines().size();
    driver.Unload();
    auto lines = BannerAfter(yk::platform::DebugLines(), before);
    // The version and device values are each padded to 19 characters, the port field to 50:
    // "modem3g" is 7, then 3 and 9 spaces.
    std::vector<std::string> expected = {
        "   ================================",
        "     Driver Unloaded by System",
        "       Version: 1.4.006X  " + std::string(9, ' '),
        "       Device:  modem3g   " + std::string(9, ' '),
        "       Port:    " + std::string(50, ' '),
        "   ================================",
    };
    // The manager thread says goodbye first.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(lines.front(), "<modem3g> Mth: OUT");
    std::vector<std::string> tail(lines.end() - static_cast<long>(expected.size()), lines.end());
    EXPECT_EQ(tail, expected);
}

// The ports are all unplugged before the unload and must still be listed, so the field is a
// history and not the set of present ports.
TEST(DriverUnload, PrintsThePortsServedSinceLoad)
{
    Driver driver;
    ASSERT_EQ(driver.Load("modem3g"), STATUS_SUCCESS);
    ykt::FakeBus bus;
    std::vector<PDEVICE_OBJECT> pdos;
    for (const char *name : {"COM5", "COM7", "COM12"}) {
        ykt::PdoSetup setup;
        setup.portName = name;
        // Starts as a failure, so a status that is never filled in does not pass for success.
        NTSTATUS added = STATUS_UNSUCCESSFUL;
        pdos.push_back(ykt::Plug(driver, bus, setup, &added));
        ASSERT_EQ(added, STATUS_SUCCESS) << name;
    }
    for (PDEVICE_OBJECT pdo : pdos) {
        ykt::Unplug(pdo);
    }
    size_t before = yk::platform::DebugLines().size();
    driver.Unload();
    auto lines = BannerAfter(yk::platform::DebugLines(), before);
    // The COM prefix appears once and later ports add only their numbers. The list takes 9
    // characters, so 41 spaces fill the field of 50.
    std::string portLine = "       Port:    COM5,7,12";
    portLine += std::string(50 - 9, ' ');
    EXPECT_NE(std::find(lines.begin(), lines.end(), portLine), lines.end());
}

}  // namespace
