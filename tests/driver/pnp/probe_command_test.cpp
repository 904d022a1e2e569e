// `ykmodem probe FILE`: what the tool reports for the built-in modem, for a
// device whose start fails, and for a file that is not a device file.
#include <gtest/gtest.h>

#include "commands.hpp"
#include "yk/threads.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string TempFile(const std::string &name, const std::string &text)
{
    std::string path = testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

// The probe, then a moment for the bus's last timers while this thread still
// counts.
int Probe(std::ostringstream &out, std::ostringstream &err, const std::string &path)
{
    int rc = ykmodem::RunProbe(out, err, path, false);
    yk::platform::Sleep(1000);
    return rc;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ProbeCommand, TheBuiltInModemHasACdcASerialAndAControlPort)
{
    std::ostringstream out, err;
    int rc = Probe(out, err, std::string(YK_SIM_DEVICE_DIR) + "/ykmodem-3g.json");
    std::string text = out.str();
    EXPECT_EQ(rc, 0) << text << err.str();
    EXPECT_EQ(Count(text, "device type:     CDC-TYPE"), 1u) << text;
    EXPECT_EQ(Count(text, "device type:     SERIAL"), 1u);
    EXPECT_EQ(Count(text, "device type:     CONTROL"), 1u);
    // What the driver chose for the modem port, and its banner.
    EXPECT_NE(text.find("endpoints:       bulk-in 0x82, bulk-out 0x02, interrupt-in 0x81"), std::string::npos);
    EXPECT_NE(text.find("| Device Type: CDC-TYPE      |"), std::string::npos);
    EXPECT_NE(text.find("|   IF: CT00-CC00-DA01          |"), std::string::npos);
    EXPECT_EQ(Count(text, "framing query:   not used"), 3u);
    EXPECT_EQ(Count(text, "remote wakeup:   enabled"), 3u);
}

TEST(ProbeCommand, AFunctionWhoseStartFailsSaysWhy)
{
    // One interface with only an interrupt pipe: no usable port.
    std::string path = TempFile("interrupt-only.json", R"({
  "name": "interrupt only",
  "deviceDescriptor": "12 01 00 02 00 00 00 40 09 12 0B 00 00 01 00 00 00 01",
  "configurations": [["09 02 19 00 01 01 00 80 32", "09 04 00 00 01 FF FF FF 00", "07 05 81 03 10 00 05"]],
  "functions": [{ "setupClass": "Ports", "comName": "COM9", "model": "loopback" }]
})");
    std::ostringstream out, err;
    int rc = Probe(out, err, path);
    std::string text = out.str();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(text.find("start failed: status 0xC000009A"), std::string::npos) << text << err.str();
    EXPECT_NE(text.find("| Device Type: NONE          |"), std::string::npos);
    EXPECT_NE(text.find("no usable configuration"), std::string::npos);
}

TEST(ProbeCommand, AFileThatIsNotADeviceFileIsRefused)
{
    std::string path = TempFile("broken.json", "{ \"name\": \"broken\" ");
    std::ostringstream out, err;
    EXPECT_EQ(Probe(out, err, path), 1);
    EXPECT_NE(err.str().find("ykmodem probe: "), std::string::npos);
    EXPECT_NE(err.str().find("broken.json"), std::string::npos) << err.str();
    EXPECT_TRUE(out.str().empty());
}

}  // namespace
