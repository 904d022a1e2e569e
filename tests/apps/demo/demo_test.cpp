// `ykmodem demo` on the virtual clock: the story's steps as a newcomer reads
// them (the idle modem suspended and woken by the next write among them),
// and the driver's debug output only with --verbose.
#include <gtest/gtest.h>

#include "commands.hpp"

#include <sstream>
#include <string>

namespace {

bool Has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Runs the whole demo once and returns its text, which the tests print when a check fails. A
// non-zero exit is noted without stopping, since gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::string RunDemo(bool verbose)
{
    std::ostringstream out;
    ykmodem::DemoOptions options;
    // On the virtual clock the story's 3 s of idleness need not be waited out.
    options.realClock = false;
    options.verbose = verbose;
    EXPECT_EQ(ykmodem::RunDemo(out, options), 0) << out.str();
    return out.str();
}

// The story's key lines, in the order they must come.
const char *const kStory[] = {
    "The driver loads (DriverEntry 0x00000000, settings from config/ykmodem.reg; the demo turns selective suspend "
    "on after 3 s of idleness, open ports included).",
    "The modem is plugged in and its ports appear:",
    "  COM5  modem        \\Device\\YKUSB_COM5_1  (answers AT commands)",
    "  COM6  serial port  \\Device\\YKUSB_COM6_2",
    "  COM7  serial port  \\Device\\YKUSB_COM7_3",
    "An application opens COM5 with the Win32 serial API",
    "  > ATZ         < OK",
    "  > ATE0        < OK",
    "  > ATI         < YK",
    "  > ATD*99#     < CONNECT",
    "  event: carrier (RLSD) up - WaitCommEvent ended with EV_RLSD, GetCommModemStatus shows MS_RLSD_ON",
    "  data: 8192 random bytes sent in the call, 8192 came back from the network peer, byte-exact",
    "  > (DTR dropped) < NO CARRIER",
    "  event: carrier (RLSD) down - WaitCommEvent ended with EV_RLSD, MS_RLSD_ON is gone",
    "The application leaves COM5 open and idle.",
    "  idle: nothing sent for 3 s - the driver suspended the modem (D2)",
    "  > AT          < OK",
    "  the write woke the modem (D0) and went through",
    "The application closes COM5.",
    "The modem is unplugged: COM5, COM6 and COM7 are gone.",
    "The driver unloads with its last device (it served COM5,6,7); no pool blocks left behind.",
};

TEST(Demo, TellsTheStoryInOrderWithoutTheDebugOutput)
{
    std::string text = RunDemo(false);
    size_t at = 0;
    for (const char *line : kStory) {
        size_t found = text.find(line, at);
        // Has to stop the test here: npos + 1 wraps to 0, and the next search would start over
        // from the top.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << line << "\"\n" << text;
        // A match at 120 makes the next search start at 121, so a line found only earlier in the
        // text counts as missing.
        at = found + 1;
    }
    EXPECT_TRUE(Has(text, "Revision: ")) << "ATI answers the modem's identity\n" << text;
    // The bar with its leading spaces marks debug output, so a single such line fails the quiet
    // run.
    EXPECT_FALSE(Has(text, "  | ")) << "the driver's debug output is for --verbose\n" << text;
    EXPECT_FALSE(Has(text, "did not go as it should")) << text;
}

// Asks only that the story's lines are present, not for their order; EXPECT lets one run report
// everything that is missing.
TEST(Demo, VerboseAddsTheDriversDebugOutputAndTheSystemsRecords)
{
    std::string text = RunDemo(true);
    for (const char *line : kStory) {
        EXPECT_TRUE(Has(text, line)) << "the story is still told: \"" << line << "\"\n" << text;
    }
    // The default registry turns the configuration dump and the trace on.
    EXPECT_TRUE(Has(text, "| <ykmodem> Vendor Config Info ------ ")) << text;
    // The start trace here and the remove trace below cover both ends of the device's life.
    EXPECT_TRUE(Has(text, "> IRP_MJ_PNP/IRP_MN_START_DEVICE")) << text;
    EXPECT_TRUE(Has(text, "|    | Device Type: CDC-TYPE      |")) << text;
    EXPECT_TRUE(Has(text, "> IRP_MJ_PNP/IRP_MN_REMOVE_DEVICE")) << text;
    EXPECT_TRUE(Has(text, "|      Driver Unloaded by System")) << text;
    // This record and the next are looked for by their indentation, without the bar of the debug
    // output.
    EXPECT_TRUE(Has(text, "    \\Device\\YKUSB_COM6_2 = COM6")) << text;
    EXPECT_TRUE(Has(text, "    modem: ")) << text;
}

}  // namespace
