/*
 * Turns a JSON device description into a simulated device. LoadDeviceFile reads the file,
 * ParseDeviceFile checks it and returns a DeviceFile, and BuildDevice makes the models and the
 * Device from that. The descriptors are parsed before the function entries, because they decide
 * how many functions there are and where each starts. Reader does the type and range checks, so an
 * error names the source and the place in it.
 */
#include "yk/sim/device_file.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "yk/sim/at_modem_model.hpp"
#include "yk/sim/modem_model.hpp"
#include "yk/sim/scripted_model.hpp"

namespace yk::sim {

using nlohmann::json;

namespace {

// Holds only the source name; values and their paths are passed in on each call. The paths, such
// as functions[0].comName, serve just for messages.
class Reader {
public:
    explicit Reader(std::string_view source) : source_(source) {}

    [[noreturn]] void Fail(const std::string &where, const std::string &what) const
    {
        throw DeviceFileError(source_ + ": " + where + ": " + what);
    }

    static std::string TypeName(const json &v)
    {
        return v.is_null() ? "null" : v.type_name();
    }

    // Needs an object, since key() works on no other kind; callers test is_object first. A
    // misspelt optional key fails here instead of being ignored without notice.
    void OnlyKeys(const json &object, const std::string &where, std::initializer_list<const char *> allowed) const
    {
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (std::none_of(allowed.begin(), allowed.end(), [&](const char *k) { return it.key() == k; })) {
                std::string list;
                for (const char *k : allowed) {
                    list += list.empty() ? "" : ", ";
                    list += k;
                }
                Fail(Join(where, it.key()), "unknown key (expected one of: " + list + ")");
            }
        }
    }

    static std::string Join(const std::string &where, const std::string &key)
    {
        return where.empty() ? key : where + "." + key;
    }

    // The reference points into object, which has to outlive it. A null value counts as present
    // and is left to the type checks.
    const json &Required(const json &object, const std::string &where, const char *key) const
    {
        auto it = object.find(key);
        if (it == object.end()) {
            Fail(where.empty() ? std::string("top level") : where, std::string("missing \"") + key + "\"");
        }
        return *it;
    }

    std::string String(const json &v, const std::string &where) const
    {
        if (!v.is_string()) {
            Fail(where, "expected a string, found " + TypeName(v));
        }
        return v.get<std::string>();
    }

    bool Bool(const json &v, const std::string &where) const
    {
        if (!v.is_boolean()) {
            Fail(where, "expected true or false, found " + TypeName(v));
        }
        return v.get<bool>();
    }

    uint64_t Unsigned(const json &v, const std::string &where, uint64_t max) const
    {
        // Numbers written with a fraction or exponent, such as 1.0, are floating point and are
        // refused, as are negative ones. The library also reads integers too big for 64 bits as
        // floating point.
        if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)) {
            Fail(where, "expected a whole number from 0 to " + std::to_string(max) + ", found " +
                            (v.is_number() ? v.dump() : TypeName(v)));
        }
        uint64_t n = v.get<uint64_t>();
        if (n > max) {
            Fail(where, std::to_string(n) + " is above the largest allowed value " + std::to_string(max));
        }
        return n;
    }

    // A descriptor set: one hex string, or an array of hex strings (one per
    // descriptor, for readability) joined in order.
    Bytes HexBytes(const json &v, const std::string &where) const
    {
        if (v.is_string()) {
            return HexString(v.get<std::string>(), where);
        }
        if (v.is_array()) {
            Bytes all;
            for (size_t i = 0; i < v.size(); ++i) {
                std::string at = where + "[" + std::to_string(i) + "]";
                // Elements must be strings; arrays do not nest. The path of the element, such as
                // configurations[0][2], goes into the message.
                Bytes part = HexBytes1(v[i], at);
                all.insert(all.end(), part.begin(), part.end());
            }
            return all;
        }
        Fail(where, "expected a hex string or an array of hex strings, found " + TypeName(v));
    }

private:
    Bytes HexBytes1(const json &v, const std::string &where) const
    {
        return HexString(String(v, where), where);
    }

    Bytes HexString(const std::string &text, const std::string &where) const
    {
        try {
            return ParseHex(text);
        } catch (const std::invalid_argument &e) {
            // Replaces ParseHex's exception, which knows only a position in the text, with one
            // that names the key.
            Fail(where, e.what());
        }
    }

    std::string source_;
};

// Returns the index in names, so unspecified is 0 and D0 is 1, up to D3 at 4. The match is exact,
// including case.
int DeviceStateNumber(const Reader &r, const json &v, const std::string &where)
{
    static const char *names[] = {"unspecified", "D0", "D1", "D2", "D3"};
    std::string s = r.String(v, where);
    for (int i = 0; i < 5; ++i) {
        if (s == names[i]) {
            return i;
        }
    }
    r.Fail(where, "\"" + s + "\" is not a device power state (D0, D1, D2, D3 or unspecified)");
}

// Numbered like the device states: unspecified is 0, S0 is 1 and S5 is 6.
int SystemStateNumber(const Reader &r, const json &v, const std::string &where)
{
    static const char *names[] = {"unspecified", "S0", "S1", "S2", "S3", "S4", "S5"};
    std::string s = r.String(v, where);
    for (int i = 0; i < 7; ++i) {
        if (s == names[i]) {
            return i;
        }
    }
    r.Fail(where, "\"" + s + "\" is not a system power state (S0 to S5 or unspecified)");
}

// Every key is optional, and a missing one leaves the default of PowerCapabilities as it is.
PowerCapabilities ReadCapabilities(const Reader &r, const json &v, const std::string &where)
{
    PowerCapabilities c;
    if (!v.is_object()) {
        r.Fail(where, "expected an object, found " + Reader::TypeName(v));
    }
    r.OnlyKeys(v, where,
               {"deviceD1", "deviceD2", "wakeFromD0", "wakeFromD1", "wakeFromD2", "wakeFromD3", "removable",
                "surpriseRemovalOK", "uniqueId", "systemWake", "deviceWake", "deviceState", "d1Latency",
                "d2Latency", "d3Latency"});
    // contains is tested first because operator[] on a const object needs the key to exist.
    auto flag = [&](const char *key, bool &out) {
        if (v.contains(key)) {
            out = r.Bool(v[key], Reader::Join(where, key));
        }
    };
    flag("deviceD1", c.deviceD1);
    flag("deviceD2", c.deviceD2);
    flag("wakeFromD0", c.wakeFromD0);
    flag("wakeFromD1", c.wakeFromD1);
    flag("wakeFromD2", c.wakeFromD2);
    flag("wakeFromD3", c.wakeFromD3);
    flag("removable", c.removable);
    flag("surpriseRemovalOK", c.surpriseRemovalOK);
    flag("uniqueId", c.uniqueId);
    if (v.contains("systemWake")) {
        c.systemWake = SystemStateNumber(r, v["systemWake"], Reader::Join(where, "systemWake"));
    }
    if (v.contains("deviceWake")) {
        c.deviceWake = DeviceStateNumber(r, v["deviceWake"], Reader::Join(where, "deviceWake"));
    }
    if (v.contains("deviceState")) {
        const json &m = v["deviceState"];
        std::string at = Reader::Join(where, "deviceState");
        if (!m.is_object()) {
            r.Fail(at, "expected an object mapping S0..S5 to device states, found " + Reader::TypeName(m));
        }
        r.OnlyKeys(m, at, {"S0", "S1", "S2", "S3", "S4", "S5"});
        // The index is the S number itself, so S0 goes to deviceState[0], while systemWake above
        // has 1 for S0.
        for (int s = 0; s < 6; ++s) {
            std::string key = "S" + std::to_string(s);
            if (m.contains(key)) {
                c.deviceState[s] = DeviceStateNumber(r, m[key], Reader::Join(at, key));
            }
        }
    }
    auto latency = [&](const char *key, unsigned &out) {
        if (v.contains(key)) {
            out = static_cast<unsigned>(r.Unsigned(v[key], Reader::Join(where, key), 0xFFFFFFFFu));
        }
    };
    latency("d1Latency", c.d1Latency);
    latency("d2Latency", c.d2Latency);
    latency("d3Latency", c.d3Latency);
    return c;
}

// Accepts COM1 to COM256 in capitals, without leading zeros. The length test comes first, so that
// name[3] exists and at most three digits reach std::stoi. COM257 passes every test but the last.
bool ValidComName(const std::string &name)
{
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0 || name[3] == '0') {
        return false;
    }
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    return std::stoi(name.substr(3)) <= 256;
}

std::string LineColumn(std::string_view text, size_t byte)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// Separators and 0x prefixes are skipped only between bytes, so "0x12,01" gives 0x12 and 0x01, but
// "1 2" fails. Text that is empty or holds only separators gives an empty result.
Bytes ParseHex(std::string_view text)
{
    Bytes out;
    size_t i = 0;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '-') {
            ++i;
            continue;
        }
        // The prefix is skipped only when a digit follows. A bare 0x falls through and fails below
        // as a 0 without a second digit.
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            i + 2 < text.size() && digit(text[i + 2]) >= 0) {
            i += 2;
            continue;
        }
        int hi = digit(c);
        if (hi < 0) {
            throw std::invalid_argument("character '" + std::string(1, c) + "' at position " + std::to_string(i) +
                                        " is not a hex digit");
        }
        if (i + 1 >= text.size() || digit(text[i + 1]) < 0) {
            throw std::invalid_argument("hex digit at position " + std::to_string(i) +
                                        " is not followed by a second digit (write each byte as two digits)");
        }
        // For example, 1F gives 1 * 16 + 15 = 31.
        out.push_back(static_cast<uint8_t>(hi * 16 + digit(text[i + 1])));
        i += 2;
    }
    return out;
}

// Checks run from the outside in: JSON syntax, top-level keys, descriptors, capabilities, then
// functions, and the first problem throws. The result lists functions in the order of
// SplitFunctions, whatever their order in the text, and BuildDevice depends on that.
DeviceFile ParseDeviceFile(std::string_view text, std::string_view source)
{
    Reader r(source);
    json root;
    try {
        root = json::parse(text.begin(), text.end());
    } catch (const json::parse_error &e) {
        std::string what = e.what();
        // The library's text starts with its own error code and position, which are cut off
        // because LineColumn gives the position. e.byte counts from 1, hence the subtraction.
        auto pos = what.find("syntax error");
        r.Fail(LineColumn(text, e.byte > 0 ? e.byte - 1 : 0),
               "not valid JSON (" + (pos != std::string::npos ? what.substr(pos) : what) + ")");
    } catch (const json::exception &e) {
        // A number too large for any type, and the like: the parser knows
        // no position for these.
        std::string what = e.what();
        // Drops the bracketed error name in front of the library's message.
        auto pos = what.find("] ");
        r.Fail("top level", "not valid JSON (" + (pos != std::string::npos ? what.substr(pos + 2) : what) + ")");
    }
    if (!root.is_object()) {
        r.Fail("top level", "expected a JSON object, found " + Reader::TypeName(root));
    }
    r.OnlyKeys(root, "", {"name", "deviceDescriptor", "configurations", "functions", "capabilities"});

    DeviceFile file;
    file.source = std::string(source);
    file.name = r.String(r.Required(root, "", "name"), "name");
    if (file.name.empty()) {
        r.Fail("name", "must not be empty");
    }
    file.deviceDescriptor = r.HexBytes(r.Required(root, "", "deviceDescriptor"), "deviceDescriptor");
    const json &configs = r.Required(root, "", "configurations");
    if (!configs.is_array() || configs.empty()) {
        r.Fail("configurations", "expected a non-empty array with one entry per configuration");
    }
    for (size_t i = 0; i < configs.size(); ++i) {
        file.configurations.push_back(r.HexBytes(configs[i], "configurations[" + std::to_string(i) + "]"));
    }
    try {
        file.info = ParseDevice(file.deviceDescriptor, file.configurations);
    } catch (const DescriptorError &e) {
        std::string what = e.what();
        // Position 14 is the first character after "configuration ". A digit there means the
        // prefix added by ParseDevice; the words "configuration descriptor" have a letter in that
        // place. For "configuration 1: text" the key becomes configurations[1] and the message
        // becomes text.
        if (what.rfind("configuration ", 0) == 0 && what.size() > 14 && isdigit(static_cast<unsigned char>(what[14]))) {
            // "configuration N: ..." -> "configurations[N]: ..."
            size_t colon = what.find(':');
            r.Fail("configurations[" + what.substr(14, colon - 14) + "]", what.substr(colon + 2));
        }
        r.Fail(what.rfind("device descriptor", 0) == 0 ? "deviceDescriptor" : "descriptors", what);
    }
    if (root.contains("capabilities")) {
        file.capabilities = ReadCapabilities(r, root["capabilities"], "capabilities");
    }

    // Device's constructor splits the same info again, so the order found here is the order it
    // will use.
    std::vector<FunctionDescriptors> split = SplitFunctions(file.info);
    std::string starts;
    for (const auto &f : split) {
        starts += starts.empty() ? "" : ", ";
        starts += std::to_string(f.firstInterface);
    }
    const json &functions = r.Required(root, "", "functions");
    if (!functions.is_array()) {
        r.Fail("functions", "expected an array, found " + Reader::TypeName(functions));
    }
    if (functions.size() != split.size()) {
        r.Fail("functions", "the descriptors make " + std::to_string(split.size()) +
                                " function(s) (first interfaces: " + starts + ") but " +
                                std::to_string(functions.size()) + " are described");
    }
    // Indexed by function, not by position in the file. If functions start at interfaces 0 and 2
    // and the file lists 2 first, that entry goes to slot 1.
    std::vector<std::optional<FunctionEntry>> ordered(split.size());
    std::set<std::string> comNames;
    for (size_t i = 0; i < functions.size(); ++i) {
        std::string at = "functions[" + std::to_string(i) + "]";
        const json &f = functions[i];
        if (!f.is_object()) {
            r.Fail(at, "expected an object, found " + Reader::TypeName(f));
        }
        r.OnlyKeys(f, at, {"interface", "setupClass", "comName", "model", "packetSize", "latencyMs"});
        FunctionEntry e;
        size_t slot = 0;
        if (f.contains("interface")) {
            e.firstInterface = static_cast<uint8_t>(r.Unsigned(f["interface"], at + ".interface", 255));
            auto it = std::find_if(split.begin(), split.end(),
                                   [&](const FunctionDescriptors &d) { return d.firstInterface == e.firstInterface; });
            if (it == split.end()) {
                r.Fail(at + ".interface", std::to_string(e.firstInterface) +
                                              " is not the first interface of a function (functions start at "
                                              "interfaces " + starts + ")");
            }
            slot = static_cast<size_t>(it - split.begin());
        } else if (split.size() == 1) {
            // One function leaves no doubt, so interface may be left out and slot stays 0.
            e.firstInterface = split[0].firstInterface;
        } else {
            r.Fail(at, "missing \"interface\" (needed when the device has several functions)");
        }
        if (ordered[slot]) {
            r.Fail(at + ".interface", "function at interface " + std::to_string(e.firstInterface) +
                                          " is described twice");
        }
        e.setupClass = r.String(r.Required(f, at, "setupClass"), at + ".setupClass");
        if (e.setupClass.empty()) {
            r.Fail(at + ".setupClass", "must not be empty (e.g. \"Modem\" or \"Ports\")");
        }
        if (f.contains("comName")) {
            e.comName = r.String(f["comName"], at + ".comName");
            if (!ValidComName(e.comName)) {
                r.Fail(at + ".comName", "\"" + e.comName + "\" is not a COM port name (COM1 to COM256)");
            }
            // Names that are left out do not get here, so several functions may have none.
            if (!comNames.insert(e.comName).second) {
                r.Fail(at + ".comName", e.comName + " is given to two functions");
            }
        }
        e.model = r.String(r.Required(f, at, "model"), at + ".model");
        // This list has to match the branches in BuildDevice, where a name that is none of the
        // first three makes a ScriptedModel.
        if (e.model != "modem" && e.model != "at-modem" && e.model != "loopback" && e.model != "scripted") {
            r.Fail(at + ".model", "\"" + e.model + "\" is not a model (modem, at-modem, loopback or scripted)");
        }
        if (f.contains("packetSize")) {
            e.packetSize = static_cast<size_t>(r.Unsigned(f["packetSize"], at + ".packetSize", 1024));
        }
        if (f.contains("latencyMs")) {
            e.latencyMs = static_cast<unsigned>(r.Unsigned(f["latencyMs"], at + ".latencyMs", 60000));
        }
        ordered[slot] = e;
    }
    for (auto &e : ordered) {
        // Every slot holds a value: there are as many entries as slots, and a second entry for a
        // slot has already thrown.
        file.functions.push_back(*e);
    }
    return file;
}

DeviceFile LoadDeviceFile(const std::string &path)
{
    // Binary mode keeps line ends as they are, so the offsets given to LineColumn match the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw DeviceFileError(path + ": cannot be opened");
    }
    std::ostringstream text;
    // An empty file gives an empty string, which the JSON parser then rejects.
    text << in.rdbuf();
    return ParseDeviceFile(text.str(), path);
}

// Makes new models on every call, so devices built from one file share no model or modem state.
// Entry i must describe function i of SplitFunctions, as ParseDeviceFile arranges it. Device
// throws DescriptorError if the counts differ.
std::unique_ptr<Device> BuildDevice(const DeviceFile &file)
{
    // One state for the whole device: its modem and at-modem functions share it, and each gets its
    // own index i.
    auto modemState = std::make_shared<ModemState>();
    std::vector<FunctionSetup> setups;
    for (size_t i = 0; i < file.functions.size(); ++i) {
        const FunctionEntry &e = file.functions[i];
        LoopbackModel::Options options;
        options.packetSize = e.packetSize;
        options.latency = std::chrono::milliseconds(e.latencyMs);
        FunctionSetup s;
        s.setupClass = e.setupClass;
        s.comName = e.comName;
        if (e.model == "modem") {
            s.model = std::make_shared<ModemModel>(modemState, i, options);
        } else if (e.model == "at-modem") {
            s.model = std::make_shared<AtModemModel>(modemState, i, options);
        } else if (e.model == "loopback") {
            s.model = std::make_shared<LoopbackModel>(options);
        } else {
            s.model = std::make_shared<ScriptedModel>();
        }
        setups.push_back(std::move(s));
    }
    auto device = std::make_unique<Device>(file.name, file.info, std::move(setups));
    device->capabilities = file.capabilities;
    return device;
}

const DeviceFile &BuiltinModemFile()
{
    // Parsed on the first call and kept until the program ends, so the reference stays valid. The
    // second argument is only a name for messages and the source field; no file of that name is
    // opened.
    static const DeviceFile file = ParseDeviceFile(BuiltinModemText(), "ykmodem-3g.json");
    return file;
}

std::unique_ptr<Device> MakeBuiltinModem() { return BuildDevice(BuiltinModemFile()); }

}  // namespace yk::sim
