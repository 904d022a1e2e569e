// `ykmodem demo` on the virtual clock: the driver, the default registry and
// the built-in modem through the host managers, end to end.
#include <gtest/gtest.h>

#include "commands.hpp"

#include <sstream>
#include <string>

namespace {

bool Has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(Demo, ShowsThePortsTheDriverMadeAndUnloadsCleanly)
{
    std::ostringstream out;
    ASSERT_EQ(ykmodem::RunDemo(out, ykmodem::DemoOptions{false}), 0) << out.str();
    std::string text = out.str();

    EXPECT_TRUE(Has(text, "Driver loaded: DriverEntry returned 0x00000000")) << text;
    // One port per function, in plug order, with its name, link and type.
    EXPECT_TRUE(Has(text, "port: \\Device\\YKUSB_COM5_1, link \\??\\COM5")) << text;
    EXPECT_TRUE(Has(text, "port: \\Device\\YKUSB_COM6_2, link \\??\\COM6")) << text;
    EXPECT_TRUE(Has(text, "port: \\Device\\YKUSB_COM7_3, link \\??\\COM7")) << text;
    EXPECT_TRUE(Has(text, "FDO: modem device object")) << text;
    EXPECT_TRUE(Has(text, "FDO: serial port device object")) << text;
    EXPECT_TRUE(Has(text, "  \\Device\\YKUSB_COM6_2 = COM6")) << text;
    // The default registry turns the configuration dump and the trace on.
    EXPECT_TRUE(Has(text, "| <ykmodem> Vendor Config Info ------ ")) << text;
    EXPECT_TRUE(Has(text, "|     DebugMask:           0x70000074")) << text;
    EXPECT_TRUE(Has(text, "> IRP_MJ_PNP/IRP_MN_START_DEVICE")) << text;
    EXPECT_TRUE(Has(text, "> IRP_MJ_PNP/IRP_MN_REMOVE_DEVICE")) << text;
    // Started: the clock message once, then each port's banner.
    EXPECT_TRUE(Has(text, "| BR_ZRUSB_SET_TIMER: timeValue = 0x")) << text;
    EXPECT_TRUE(Has(text, "|    | Device Type: CDC-TYPE      |")) << text;
    EXPECT_TRUE(Has(text, "|    | DeviceType: SERIAL            |")) << text;
    EXPECT_TRUE(Has(text, "|    | DeviceType: CONTROL           |")) << text;
    // An application's writes reach the modem's bulk-out pipe.
    EXPECT_TRUE(Has(text, "WriteFile \"AT+CGMI\\r\": 0x00000000, 8 bytes written")) << text;
    EXPECT_TRUE(Has(text, "WriteFile of 1024 bytes (a whole number of packets): 0x00000000, 1024 bytes written"))
        << text;
    EXPECT_TRUE(Has(text, "The modem's bulk-out pipe received 1032 bytes in")) << text;
    EXPECT_TRUE(Has(text, "1 of them zero-length")) << text;
    // The modem loops the bytes back, and the application reads them.
    EXPECT_TRUE(Has(text, "ReadFile: 1032 bytes back from the modem, the same bytes as written")) << text;
    EXPECT_TRUE(Has(text, "first bytes: \"AT+CGMI\\x0Dabcdefghijklmnopqrstuvwxyzabcdef\"")) << text;
    // Each port opened (exclusively) and closed.
    EXPECT_TRUE(Has(text, "\\\\.\\COM5: open 0x00000000, second open 0x80000011 (exclusive), close 0x00000000"))
        << text;
    EXPECT_TRUE(Has(text, "\\\\.\\COM7: open 0x00000000, second open 0x80000011 (exclusive), close 0x00000000"))
        << text;
    // An open port survives the surprise removal and is bound again.
    EXPECT_TRUE(Has(text, "the open port is kept (COM5 -> \\Device\\YKUSB_COM5_1)")) << text;
    EXPECT_TRUE(Has(text, "COM5: START 0x00000000, bound to \\Device\\YKUSB_COM5_1 again, the same port device"))
        << text;
    // Unplugged, every port went; the driver's unload banner names them.
    EXPECT_TRUE(Has(text, "|      Device(1) Removed by Driver")) << text;
    EXPECT_TRUE(Has(text, "|      Device(3) Removed by Driver")) << text;
    EXPECT_TRUE(Has(text, "|      Device(4) Removed by Driver")) << text;
    EXPECT_TRUE(Has(text, "|      Driver Unloaded by System")) << text;
    EXPECT_TRUE(Has(text, "COM ports the driver served (PortNames): COM5,6,7")) << text;
    EXPECT_TRUE(Has(text, "Pool blocks left behind: 0")) << text;
}

}  // namespace
