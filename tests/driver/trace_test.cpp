// The request trace line: its prefix and the name of every request kind.
#include <gtest/gtest.h>

#include "harness.h"
#include "probe.h"
#include "yk/iokernel.hpp"

#include <ntddser.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One request and the text the driver must print for it. The name holds what follows the prefix,
// without the closing newline, which the tests append. The code is stored for control, PnP and WMI
// requests and ignored for the rest, such as power.
struct TraceCase {
    UCHAR major;
    UCHAR minor;
    ULONG code;  // control code, relation type or WMI provider
    std::string name;
};

void PrintTo(const TraceCase &c, std::ostream *os)
{
    *os << c.name;
}

// A request as it stands at the driver's stack location.
std::string Trace(const TraceCase &c, PDEVICE_OBJECT device, PDEVICE_OBJECT portDO, KIRQL irql, PIRP *irpOut)
{
    PIRP irp = yk::io::AllocateIrp(2);
    // A fresh IRP has no current stack location yet, so this step must come before
    // IoGetCurrentIrpStackLocation. Without it the fields below would be written outside the IRP's
    // own locations.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = c.major;
    stack->MinorFunction = c.minor;
    // Parameters is a union, so the major function decides which member is filled. PnP requests
    // get the relation type whatever their minor, but only the minor 7 cases carry a non-zero one.
    if (c.major == IRP_MJ_DEVICE_CONTROL || c.major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        stack->Parameters.DeviceIoControl.IoControlCode = c.code;
    } else if (c.major == IRP_MJ_PNP) {
        stack->Parameters.QueryDeviceRelations.Type = static_cast<DEVICE_RELATION_TYPE>(c.code);
    } else if (c.major == IRP_MJ_SYSTEM_CONTROL) {
        stack->Parameters.WMI.ProviderId = c.code;
    }
    char line[256];
    size_t length = YkProbeFormatTrace(line, sizeof(line), irp, device, portDO, irql);
    // The returned length must leave out the terminator. An overlong or cut line would show as a
    // difference from the real string length here.
    EXPECT_EQ(length, std::string(line).size());
    *irpOut = irp;
    // The IRP goes back to the caller still allocated, because its address is part of the expected
    // prefix. The caller must free it after comparing.
    return line;
}

std::string Hex(const void *p)
{
    // Gives sixteen upper-case digits without a 0x, since the prefix spells that differently for
    // the device (0X) and for the other pointers (0x). A null pointer gives sixteen zeros, and 20
    // characters leave room for the terminator.
    char text[20];
    std::snprintf(text, sizeof(text), "%016llX", (unsigned long long)(uintptr_t)p);
    return text;
}

std::vector<TraceCase> AllCases()
{
    // The position is the function number less one, so the order matters: PURGE stands at index 18
    // and belongs to function 19.
    static const char *const serial[] = {
        "SET_BAUD_RATE", "SET_QUEUE_SIZE", "SET_LINE_CONTROL", "SET_BREAK_ON", "SET_BREAK_OFF",
        "IMMEDIATE_CHAR", "SET_TIMEOUTS", "GET_TIMEOUTS", "SET_DTR", "CLR_DTR",
        "RESET_DEVICE", "SET_RTS", "CLR_RTS", "SET_XOFF", "SET_XON",
        "GET_WAIT_MASK", "SET_WAIT_MASK", "WAIT_ON_MASK", "PURGE", "GET_BAUD_RATE",
        "GET_LINE_CONTROL", "GET_CHARS", "SET_CHARS", "GET_HANDFLOW", "SET_HANDFLOW",
        "GET_MODEMSTATUS", "GET_COMMSTATUS", "XOFF_COUNTER", "GET_PROPERTIES", "GET_DTRRTS",
        "LSRMST_INSERT", "CONFIG_SIZE", "GET_COMMCONFIG", "SET_COMMCONFIG", "GET_STATS",
        "CLEAR_STATS", "GET_MODEM_CONTROL", "SET_MODEM_CONTROL", "SET_FIFO_CONTROL"};
    std::vector<TraceCase> cases;
    // A control code keeps its function number from bit 2 up and its transfer method in the low
    // two bits. Function 1 gives 0x1B0004 and function 39 gives 0x1B009C, both with method 0,
    // hence the fixed " m0".
    for (ULONG n = 1; n <= 39; n++) {
        cases.push_back({IRP_MJ_DEVICE_CONTROL, 0, 0x1B0000 | (n << 2),
                         std::string("IRP_MJ_DEVICE_CONTROL/IOCTL_SERIAL_") + serial[n - 1] + " m0"});
    }
    const std::pair<ULONG, const char *> named[] = {
        {0x1B3E80, "WIN2K_DUN_IOCTL"},
        {0x222004, "IOCTL_WENXSER_WAIT_NOTIFY"},
        {0x223414, "IOCTL_WENXSER_DRIVER_ID"},
        {0x223418, "IOCTL_ZRSER_GET_SERVICE_KEY"},
        {0x370200, "IOCTL_SERENUM_EXPOSE_HARDWARE"},
        {0x370204, "IOCTL_SERENUM_REMOVE_HARDWARE"},
        {0x370208, "IOCTL_SERENUM_PORT_DESC"},
        {0x37020C, "IOCTL_SERENUM_GET_PORT_NAME"},
    };
    for (auto &[code, name] : named) {
        cases.push_back({IRP_MJ_DEVICE_CONTROL, 0, code,
                         std::string("IRP_MJ_DEVICE_CONTROL/") + name + " m" + std::to_string(code & 3)});
    }
    // Codes no table names, with their transfer type.
    cases.push_back({IRP_MJ_DEVICE_CONTROL, 0, 0x1B00A0, "IRP_MJ_DEVICE_CONTROL/ControlCode_0x1b00a0 m0"});
    // The whole code must match, not just the function number: 0x1B0007 and 0x1B0005 share
    // function 1 with SET_BAUD_RATE and differ from it in the method alone. 0x1B00A0 above is
    // function 40, one past the last serial name.
    cases.push_back({IRP_MJ_DEVICE_CONTROL, 0, 0x1B0007, "IRP_MJ_DEVICE_CONTROL/ControlCode_0x1b0007 m3"});
    cases.push_back({IRP_MJ_DEVICE_CONTROL, 0, 0x1B0005, "IRP_MJ_DEVICE_CONTROL/ControlCode_0x1b0005 m1"});
    cases.push_back({IRP_MJ_DEVICE_CONTROL, 0, 0x2A0002, "IRP_MJ_DEVICE_CONTROL/ControlCode_0x2a0002 m2"});
    cases.push_back({IRP_MJ_DEVICE_CONTROL, 0, 0xFFFFFFFF, "IRP_MJ_DEVICE_CONTROL/ControlCode_0xffffffff m3"});

    const char *internal[] = {"DO_WAIT_WAKE", "CANCEL_WAIT_WAKE", "BASIC_SETTINGS", "RESTORE_SETTINGS"};
    // These codes equal the first four serial ones, so the name depends on the major function:
    // 0x1B0004 is SET_BAUD_RATE as a device control and DO_WAIT_WAKE here. Internal requests also
    // print no method suffix.
    for (ULONG n = 1; n <= 4; n++) {
        cases.push_back({IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, 0x1B0000 | (n << 2),
                         std::string("IRP_MJ_INTERNAL_DEVICE_CONTROL/IOCTL_SERIAL_INTERNAL_") + internal[n - 1]});
    }
    cases.push_back({IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, 0x220003,
                     "IRP_MJ_INTERNAL_DEVICE_CONTROL/ControlCode_0x220003"});

    const char *power[] = {"IRP_MN_WAIT_WAKE", "IRP_MN_POWER_SEQUENCE", "IRP_MN_SET_POWER", "IRP_MN_QUERY_POWER"};
    for (UCHAR m = 0; m < 4; m++) {
        cases.push_back({IRP_MJ_POWER, m, 0, std::string("IRP_MJ_POWER/") + power[m]});
    }
    // Minor 4 is the first past the power names. Unnamed minors print in lower-case hex without
    // padding, so 0x1F becomes 0x1f.
    cases.push_back({IRP_MJ_POWER, 4, 0, "IRP_MJ_POWER/MinorFunc_0x4"});
    cases.push_back({IRP_MJ_POWER, 0x1F, 0, "IRP_MJ_POWER/MinorFunc_0x1f"});

    const char *wmi[] = {"IRP_MN_QUERY_ALL_DATA",      "IRP_MN_QUERY_SINGLE_INSTANCE", "IRP_MN_CHANGE_SINGLE_INSTANCE",
                         "IRP_MN_CHANGE_SINGLE_ITEM",  "IRP_MN_ENABLE_EVENTS",         "IRP_MN_DISABLE_EVENTS",
                         "IRP_MN_ENABLE_COLLECTION",   "IRP_MN_DISABLE_COLLECTION",    "IRP_MN_REGINFO",
                         "IRP_MN_EXECUTE_METHOD"};
    for (UCHAR m = 0; m < 10; m++) {
        cases.push_back({IRP_MJ_SYSTEM_CONTROL, m, 0, std::string("IRP_MJ_SYSTEM_CONTROL/") + wmi[m]});
    }
    // Minor 10 lies between the ten names and REGINFO_EX at 11. Unnamed WMI minors print as a bare
    // number, without the MinorFunc_ label used for power.
    cases.push_back({IRP_MJ_SYSTEM_CONTROL, 10, 0, "IRP_MJ_SYSTEM_CONTROL/0xa"});
    // Of the WMI cases this one alone ends with the provider, widened to sixteen upper-case
    // digits.
    cases.push_back({IRP_MJ_SYSTEM_CONTROL, 11, 0x1234ABCD,
                     "IRP_MJ_SYSTEM_CONTROL/IRP_MN_REGINFO_EX: 0x000000001234ABCD"});
    cases.push_back({IRP_MJ_SYSTEM_CONTROL, 12, 0, "IRP_MJ_SYSTEM_CONTROL/0xc"});

    // Pairs rather than a plain array, because the numbers have gaps. Minor 7 is added separately,
    // since its text also carries the relation type.
    const std::pair<UCHAR, const char *> pnp[] = {
        {0, "IRP_MN_START_DEVICE"},
        {1, "IRP_MN_QUERY_REMOVE_DEVICE"},
        {2, "IRP_MN_REMOVE_DEVICE"},
        {3, "IRP_MN_CANCEL_REMOVE_DEVICE"},
        {4, "IRP_MN_STOP_DEVICE"},
        {5, "IRP_MN_QUERY_STOP_DEVICE"},
        {6, "IRP_MN_CANCEL_STOP_DEVICE"},
        {8, "IRP_MN_QUERY_INTERFACE"},
        {9, "IRP_MN_QUERY_CAPABILITIES"},
        {11, "IRP_MN_QUERY_RESOURCE_REQUIREMENTS"},
        {12, "IRP_MN_QUERY_DEVICE_TEXT"},
        {13, "IRP_MN_FILTER_RESOURCE_REQUIREMENTS"},
        {19, "IRP_MN_QUERY_ID"},
        {20, "IRP_MN_QUERY_PNP_DEVICE_STATE"},
        {23, "IRP_MN_SURPRISE_REMOVAL"},
        {24, "IRP_MN_QUERY_LEGACY_BUS_INFORMATION"},
    };
    for (auto &[minor, name] : pnp) {
        cases.push_back({IRP_MJ_PNP, minor, 0, std::string("IRP_MJ_PNP/") + name});
    }
    cases.push_back({IRP_MJ_PNP, 7, 3, "IRP_MJ_PNP/IRP_MN_QUERY_DEVICE_RELATIONS(0x3)"});
    cases.push_back({IRP_MJ_PNP, 7, 0, "IRP_MJ_PNP/IRP_MN_QUERY_DEVICE_RELATIONS(0x0)"});
    // Together with the named minors and 7 these cover 0 to 25 without a gap, and 0xFF adds the
    // top of the range.
    for (UCHAR minor : {10, 14, 15, 16, 17, 18, 21, 22, 25, 0xFF}) {
        char name[64];
        std::snprintf(name, sizeof(name), "IRP_MJ_PNP/MINOR_FUNCTION_0x%x", minor);
        cases.push_back({IRP_MJ_PNP, minor, 0, name});
    }

    // Read, write and shutdown are expected in numeric form, although the WDK has names for them.
    // The minor function does not show in these lines.
    const std::pair<UCHAR, const char *> majors[] = {
        {IRP_MJ_CREATE, "IRP_MJ_CREATE"},
        {IRP_MJ_CLOSE, "IRP_MJ_CLOSE"},
        {IRP_MJ_QUERY_INFORMATION, "IRP_MJ_QUERY_INFORMATION"},
        {IRP_MJ_SET_INFORMATION, "IRP_MJ_SET_INFORMATION"},
        {IRP_MJ_FLUSH_BUFFERS, "IRP_MJ_FLUSH_BUFFERS"},
        {IRP_MJ_CLEANUP, "IRP_MJ_CLEANUP"},
        {IRP_MJ_READ, "MAJOR_FUNCTIN: 0x3"},
        {IRP_MJ_WRITE, "MAJOR_FUNCTIN: 0x4"},
        {IRP_MJ_SHUTDOWN, "MAJOR_FUNCTIN: 0x10"},
        {0x1C, "MAJOR_FUNCTIN: 0x1c"},
    };
    for (auto &[major, name] : majors) {
        cases.push_back({major, 0, 0, name});
    }
    return cases;
}

// Loads the driver and starts one device on a fake bus, so that the trace gets real device objects
// whose port name the prefix can show.
class TraceLine : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(driver_.Load("modem3g"), STATUS_SUCCESS);
        bus_ = std::make_unique<ykt::FakeBus>();
        pdo_ = bus_->AddPdo(ykt::PdoSetup{});
        ASSERT_EQ(driver_.AddDevice(pdo_), STATUS_SUCCESS);
        YkPortView view;
        // The port is looked up by the name a default PdoSetup is expected to give. The same COM5
        // is written into the expected prefix below, so the two must change together.
        ASSERT_TRUE(YkProbePort("COM5", &view));
        portDO_ = view.PortDO;
        fdo_ = view.Fdo;
    }
    void TearDown() override
    {
        // The device is unplugged while the bus that made it still exists. The bus then goes
        // before the driver is unloaded.
        ykt::Unplug(pdo_, false);
        bus_.reset();
        driver_.Unload();
    }
    ykt::Driver driver_;
    std::unique_ptr<ykt::FakeBus> bus_;
    PDEVICE_OBJECT pdo_ = nullptr, fdo_ = nullptr, portDO_ = nullptr;
};

TEST_F(TraceLine, NamesEveryRequestAfterThePortPrefix)
{
    for (const TraceCase &c : AllCases()) {
        PIRP irp;
        std::string line = Trace(c, fdo_, portDO_, DISPATCH_LEVEL, &irp);
        // IRQL-2 is the number of DISPATCH_LEVEL passed above. The line is compared whole, so the
        // prefix, the name and the newline are all checked for each case.
        std::string expected = "<COM5 0X" + Hex(fdo_) + "::0x" + Hex(portDO_) + ":IRQL-2:0x" + Hex(irp) + "> " +
                               c.name + "\n";
        EXPECT_EQ(line, expected);
        IoFreeIrp(irp);
    }
}

TEST_F(TraceLine, NamesTheDriverWhenThereIsNoPort)
{
    TraceCase c{IRP_MJ_DEVICE_CONTROL, 0, IOCTL_SERIAL_PURGE, "IRP_MJ_DEVICE_CONTROL/IOCTL_SERIAL_PURGE m0"};
    PIRP irp;
    // Without a port device the prefix takes the name given to Load in place of COM5 and prints
    // the port pointer as zeros. PASSIVE_LEVEL shows as IRQL-0.
    std::string line = Trace(c, pdo_, nullptr, PASSIVE_LEVEL, &irp);
    EXPECT_EQ(line, "<modem3g 0X" + Hex(pdo_) + "::0x0000000000000000:IRQL-0:0x" + Hex(irp) + "> " + c.name + "\n");
    IoFreeIrp(irp);
}

}  // namespace
