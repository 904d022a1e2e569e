// Device files: the shipped built-in modem, and clear refusals of bad files.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "yk/sim/device_file.hpp"
#include "yk/sim/loopback_model.hpp"

namespace yk::sim {
namespace {

using nlohmann::json;

// Reads in binary mode so that line endings stay as they are for the byte comparison with the
// compiled-in text. A file that can't be opened gives an empty string rather than an error.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kModemPath = std::string(YK_SIM_DEVICE_DIR) + "/ykmodem-3g.json";

struct PipeCount {
    int bulkIn = 0, bulkOut = 0, interrupt = 0;
};

// Counts the endpoints of the first configuration over all alternate settings, so an endpoint
// described in two alternates counts twice. Control and isochronous endpoints are left out. The
// function must have at least one configuration.
PipeCount Pipes(const FunctionDescriptors &f)
{
    PipeCount p;
    for (const auto &s : f.parsed.configurations[0].settings) {
        for (const auto &e : s.endpoints) {
            if (e.type() == EndpointType::Bulk) {
                (e.in() ? p.bulkIn : p.bulkOut)++;
            } else if (e.type() == EndpointType::Interrupt) {
                p.interrupt++;
            }
        }
    }
    return p;
}

TEST(DeviceFile, BuiltinModemIsBuiltFromTheShippedFile)
{
    // The comparison covers the whole text, so even a change of white space in the shipped file
    // must reach the compiled-in copy as well.
    EXPECT_EQ(ReadFile(kModemPath), std::string(BuiltinModemText())) << "the compiled-in copy is the shipped file";
    DeviceFile file = LoadDeviceFile(kModemPath);
    EXPECT_EQ(file.info.vendorId, 0x1209);
    ASSERT_EQ(file.functions.size(), 3u);
    const char *classes[] = {"Modem", "Ports", "Ports"};
    const char *names[] = {"COM5", "COM6", "COM7"};
    // The modem function answers AT commands; the others loop data back.
    const char *models[] = {"at-modem", "modem", "modem"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(file.functions[i].setupClass, classes[i]);
        EXPECT_EQ(file.functions[i].comName, names[i]);
        EXPECT_EQ(file.functions[i].model, models[i]);
    }
    EXPECT_EQ(file.capabilities.deviceWake, 3);
    EXPECT_EQ(file.capabilities.systemWake, 4);

    // The first half checked the file as parsed data; from here on the device made from the
    // compiled-in text is checked, to show that the setup values and descriptors survive the
    // building.
    std::unique_ptr<Device> modem = MakeBuiltinModem();
    ASSERT_EQ(modem->FunctionCount(), 3u);
    EXPECT_EQ(modem->Setup(0).setupClass, "Modem");
    EXPECT_EQ(modem->Setup(2).comName, "COM7");
    EXPECT_TRUE(modem->Info().configurations[0].RemoteWakeup());

    // What the driver classifies: the modem port has bulk-in, bulk-out and
    // interrupt-in pipes and announces the communication feature; the
    // diagnostic port has only bulk pipes; the control port has none.
    const FunctionDescriptors &modemPort = modem->GetFunction(0).Descriptors();
    const FunctionDescriptors &diag = modem->GetFunction(1).Descriptors();
    const FunctionDescriptors &control = modem->GetFunction(2).Descriptors();
    PipeCount p0 = Pipes(modemPort), p1 = Pipes(diag), p2 = Pipes(control);
    EXPECT_TRUE(p0.bulkIn == 1 && p0.bulkOut == 1 && p0.interrupt == 1);
    EXPECT_TRUE(p1.bulkIn == 1 && p1.bulkOut == 1 && p1.interrupt == 0);
    EXPECT_TRUE(p2.bulkIn == 0 && p2.bulkOut == 0 && p2.interrupt == 0);
    const Bytes &c0 = modemPort.configurations[0];
    bool commFeature = false;
    // Walks the descriptors from the header on and looks for a class-specific interface descriptor
    // (0x24) of subtype 2, the CDC abstract control descriptor, whose capability bit 0 announces
    // the communication feature. The bound keeps pos + 3 readable. The steps can't stall, since
    // the parser refuses a length of 0.
    for (size_t pos = 0; pos + 3 < c0.size(); pos += c0[pos]) {
        commFeature = commFeature || (c0[pos + 1] == 0x24 && c0[pos + 2] == 0x02 && (c0[pos + 3] & 1));
    }
    EXPECT_TRUE(commFeature);
    // Offset 9 is the first descriptor behind the header, and its byte 5 is the interface class.
    EXPECT_EQ(modemPort.configurations[0][9 + 5], 0xFF) << "vendor-specific interface, not CDC class";
}

// Parses the text again on each call, so a test can change its copy without affecting the next
// case.
json Modem() { return json::parse(BuiltinModemText()); }

struct BadFile {
    const char *name;
    std::string text;
    const char *message;
};

// Applies one change to a good modem description and returns it as text. The rest of the file
// stays valid, so the refusal can be put down to that change.
std::string With(const std::function<void(json &)> &change)
{
    json j = Modem();
    change(j);
    return j.dump(2);
}

TEST(DeviceFile, BadFilesAreRefusedSayingWhatAndWhere)
{
    // Positions in hex strings count from 0 and include spaces: in "12 G0" the G is at 3. Line and
    // column of a JSON error count from 1, so the second comma is in column 15. Where a
    // configuration is given in pieces, the offset runs over the joined bytes, while a piece of
    // the wrong type is named by its own index.
    std::vector<BadFile> cases = {
        {"not JSON", "{\n  \"name\": \"x\",,\n}", "bad.json: line 2, column 15: not valid JSON"},
        {"a number too large", "{\"name\": 88888e8888}",
         "bad.json: top level: not valid JSON (number overflow parsing '88888e8888')"},
        {"not an object", "[1, 2]", "bad.json: top level: expected a JSON object, found array"},
        {"missing name", With([](json &j) { j.erase("name"); }), "bad.json: top level: missing \"name\""},
        {"unknown key", With([](json &j) { j["funtions"] = 1; }), "bad.json: funtions: unknown key"},
        {"bad hex digit", With([](json &j) { j["deviceDescriptor"] = "12 G0"; }),
         "bad.json: deviceDescriptor: character 'G' at position 3 is not a hex digit"},
        {"odd digits", With([](json &j) { j["deviceDescriptor"] = "12 1"; }),
         "bad.json: deviceDescriptor: hex digit at position 3 is not followed by a second digit"},
        {"short device descriptor", With([](json &j) { j["deviceDescriptor"] = "12 01 00 02"; }),
         "bad.json: deviceDescriptor: device descriptor: must be 18 bytes, has 4"},
        {"zero bLength", With([](json &j) { j["configurations"][0][3] = "00 24 01 00 00"; }),
         "bad.json: configurations[0]: configuration descriptor, offset 23: bLength is 0"},
        {"wrong piece type", With([](json &j) { j["configurations"][0][2] = 5; }),
         "bad.json: configurations[0][2]: expected a string, found number"},
        {"no configurations", With([](json &j) { j["configurations"] = json::array(); }),
         "bad.json: configurations: expected a non-empty array"},
        {"too few functions", With([](json &j) { j["functions"].erase(2); }),
         "bad.json: functions: the descriptors make 3 function(s) (first interfaces: 0, 1, 2) but 2 are described"},
        {"not a first interface", With([](json &j) { j["functions"][1]["interface"] = 7; }),
         "bad.json: functions[1].interface: 7 is not the first interface of a function"},
        {"described twice", With([](json &j) { j["functions"][1]["interface"] = 0; }),
         "bad.json: functions[1].interface: function at interface 0 is described twice"},
        {"missing setup class", With([](json &j) { j["functions"][0].erase("setupClass"); }),
         "bad.json: functions[0]: missing \"setupClass\""},
        {"bad COM name", With([](json &j) { j["functions"][2]["comName"] = "LPT1"; }),
         "bad.json: functions[2].comName: \"LPT1\" is not a COM port name"},
        {"COM0", With([](json &j) { j["functions"][2]["comName"] = "COM0"; }), "\"COM0\" is not a COM port name"},
        {"same COM name", With([](json &j) { j["functions"][2]["comName"] = "COM5"; }),
         "bad.json: functions[2].comName: COM5 is given to two functions"},
        {"unknown model", With([](json &j) { j["functions"][0]["model"] = "fax"; }),
         "bad.json: functions[0].model: \"fax\" is not a model"},
        {"packet size as text", With([](json &j) { j["functions"][0]["packetSize"] = "64"; }),
         "bad.json: functions[0].packetSize: expected a whole number from 0 to 1024, found string"},
        {"negative latency", With([](json &j) { j["functions"][0]["latencyMs"] = -5; }),
         "bad.json: functions[0].latencyMs: expected a whole number from 0 to 60000, found -5"},
        {"bad power state", With([](json &j) { j["capabilities"]["deviceState"]["S3"] = "D5"; }),
         "bad.json: capabilities.deviceState.S3: \"D5\" is not a device power state"},
        {"unknown capability", With([](json &j) { j["capabilities"]["wakeFromD4"] = true; }),
         "bad.json: capabilities.wakeFromD4: unknown key"},
    };
    for (const auto &c : cases) {
        try {
            // The second argument is the name that leads the messages; no file of that name is
            // read.
            ParseDeviceFile(c.text, "bad.json");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const DeviceFileError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": message was \"" << e.what() << "\"";
        }
    }
    // A file that can't be read gives the same exception type as bad contents, so a caller needs
    // one handler for both.
    EXPECT_THROW(LoadDeviceFile("/nonexistent/device.json"), DeviceFileError);
}

TEST(DeviceFile, HandWrittenVariantsAreAccepted)
{
    // One hex string for the whole configuration, 0x prefixes and commas,
    // functions in any order, optional parts left out.
    json j = Modem();
    // Replaces the array of pieces by a single string. The comparison with the built-in
    // configurations further down proves that both forms give the same bytes.
    std::string all;
    for (const auto &piece : j["configurations"][0]) {
        all += piece.get<std::string>() + " ";
    }
    j["configurations"][0] = all;
    j["deviceDescriptor"] = "0x12,0x01,0x00,0x02,0x00,0x00,0x00,0x40,0x09,0x12,0x0A,0x00,0x00,0x01,0x00,0x00,0x00,0x01";
    // Swapping the outer two entries leaves the middle one at index 1, so the edits below and the
    // checks after parsing mean the same function.
    std::swap(j["functions"][0], j["functions"][2]);
    j["functions"][1].erase("comName");
    j["functions"][1]["model"] = "loopback";
    j["functions"][1]["packetSize"] = 16;
    j["functions"][1]["latencyMs"] = 3;
    j.erase("capabilities");
    DeviceFile file = ParseDeviceFile(j.dump(), "hand.json");
    ASSERT_EQ(file.functions.size(), 3u);
    EXPECT_EQ(file.functions[0].setupClass, "Modem") << "entries are put in interface order";
    // A missing COM name is accepted and comes out as an empty string, unlike a missing setup
    // class, which is refused.
    EXPECT_EQ(file.functions[1].comName, "");
    EXPECT_EQ(file.functions[1].packetSize, 16u);
    EXPECT_EQ(file.functions[1].latencyMs, 3u);
    EXPECT_EQ(file.configurations, BuiltinModemFile().configurations);
    std::unique_ptr<Device> device = BuildDevice(file);
    // The cast on a pointer gives null for another model type, so this shows that the name
    // "loopback" selects LoopbackModel and not merely that some model was made.
    EXPECT_NE(dynamic_cast<LoopbackModel *>(&device->GetFunction(1).Model()), nullptr);
}

}  // namespace
}  // namespace yk::sim
