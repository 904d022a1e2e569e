// `ykmodem probe FILE`: plugs the device a device file describes into the
// simulated system and tells, for each function, what the driver decided:
// the port type and its banner, the interfaces and endpoints it chose, and
// whether it asked the framing query and enabled remote wakeup; a function
// whose start failed shows the status and the driver's messages.
#include "commands.hpp"
#include "start.hpp"
#include "port_view.h"

#include "yk/debuglog.hpp"
#include "yk/host/loader.hpp"
#include "yk/host/pnp.hpp"
#include "yk/sim/device_file.hpp"
#include "yk/usbbus.hpp"

#include <cstdio>
#include <iostream>


namespace ykmodem {
namespace {

// The digits argument is a minimum width filled with zeros: Hex(5, 8) gives 0x00000005. Even a
// full 32-bit value needs 11 characters with the terminator, so the buffer holds it.
std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

const char *TypeName(uint8_t type)
{
    // These numbers have to match the ones listed at deviceType in port_view.h; 0 and any unlisted
    // value fall to the default.
    switch (type) {
    case 1:
        return "CDC-TYPE";
    case 3:
        return "SERIAL";
    case 4:
        return "CONTROL";
    case 0xFF:
        return "NONE";
    default:
        return "not configured";
    }
}

std::string Endpoint(uint8_t address)
{
    return address == 0 ? std::string("none") : Hex(address, 2);
}

// Gives the set bits as interface numbers in rising order: 0x0005 becomes "0, 2", and 0 becomes
// "none".
std::string Interfaces(uint16_t mask)
{
    std::string text;
    for (int i = 0; i < 16; i++) {
        if (mask & (1u << i)) {
            text += (text.empty() ? "" : ", ") + std::to_string(i);
        }
    }
    return text.empty() ? "none" : text;
}

// The driver's banners and messages among `lines` (its configuration dump,
// the clock message and blank lines are left out).
void ShowDriverLines(std::ostream &out, const std::vector<std::string> &lines)
{
    for (const std::string &line : lines) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        bool banner = line.rfind("   |", 0) == 0 || line.rfind("   =", 0) == 0 || line.rfind("      EP(", 0) == 0;
        // Lines with "Vendor Config Info" carry the message prefix too but belong to the
        // configuration dump, so they are dropped by their text.
        bool message = line.rfind("<ykmodem> ", 0) == 0 && line.find("Vendor Config Info") == std::string::npos;
        if (banner || message) {
            out << "      | " << line << "\n";
        }
    }
}

// Follows the function through its stages, AddDevice, START and then the port itself, and stops at
// the first that failed, since what comes later has no meaning then. The lines passed in must be
// this function's own part of the debug output.
void ShowFunction(std::ostream &out, const yk::host::DevNode &node, const std::vector<std::string> &lines)
{
    out << "  " << (node.comName.empty() ? "(no name)" : node.comName) << "  " << node.setupClass << " function "
        << node.instancePath << "\n";
    // NTSTATUS is signed; the cast lets a failure print as its usual eight digits, such as
    // 0xC0000001.
    out << "    AddDevice " << Hex(static_cast<unsigned>(node.addStatus), 8) << ", START "
        << Hex(static_cast<unsigned>(node.startStatus), 8) << "\n";
    if (!NT_SUCCESS(node.addStatus)) {
        out << "    the driver refused the device\n";
        ShowDriverLines(out, lines);
        return;
    }
    if (!NT_SUCCESS(node.startStatus)) {
        out << "    start failed: status " << Hex(static_cast<unsigned>(node.startStatus), 8)
            << "; the driver said:\n";
        ShowDriverLines(out, lines);
        return;
    }
    YkProbePortView view;
    // Reads the live device stack, so it has to run while the device is still plugged in.
    YkProbePort(node.top, &view);
    if (!view.found) {
        out << "    no port behind the device\n";
        return;
    }
    out << "    device type:     " << TypeName(view.deviceType) << "\n";
    // The 8-bit values are cast to int because a stream would print them as characters.
    out << "    configuration:   " << int(view.configurationValue) << ", interfaces selected: "
        << Interfaces(view.selectedInterfaces) << "\n";
    out << "    interfaces:      control " << view.commInterface << ", data " << int(view.dataInterface) << "\n";
    out << "    endpoints:       bulk-in " << Endpoint(view.bulkInEndpoint) << ", bulk-out "
        << Endpoint(view.bulkOutEndpoint) << ", interrupt-in " << Endpoint(view.interruptEndpoint) << "\n";
    out << "    framing query:   ";
    if (!view.framingQuerySent) {
        // The MDLM signature is looked at only when no query was sent, to tell why.
        out << (view.mdlmSignature ? "not used (MDLM signature without the detail bits)" : "not used") << "\n";
    } else {
        out << "sent, " << (view.writeFraming ? "device answered BTST: framed writes" : "no framing") << "\n";
    }
    out << "    remote wakeup:   ";
    // Bit 0x20 of the configuration attributes is USB remote wakeup. It is tested first because
    // the driver's flag is 0 both when wakeup was never offered and when it was not enabled.
    if (!(view.configurationAttributes & 0x20)) {
        out << "not used (not offered by the configuration)\n";
    } else {
        out << (view.remoteWakeupEnabled ? "enabled" : "refused by the device") << "\n";
    }
    out << "    banner:\n";
    ShowDriverLines(out, lines);
}

}  // namespace

// Returns 0 when at least one function started, otherwise 1, also for a file or driver that does
// not load. The device file is read first, so a bad one is reported before the driver is loaded.
int RunProbe(std::ostream &out, std::ostream &err, const std::string &path, bool realClock)
{
    yk::sim::DeviceFile file;
    try {
        file = yk::sim::LoadDeviceFile(path);
    } catch (const std::exception &e) {
        err << "ykmodem probe: " << e.what() << "\n";
        return 1;
    }
    std::shared_ptr<yk::host::Driver> driver = StartDriver("probe", realClock, err);
    if (!driver) {
        return 1;
    }

    out << "Device " << file.name << " (" << path << ")\n";
    bool started = false;
    {
        // The block ends the manager's life before the driver is unloaded below.
        yk::host::PnpManager pnp(driver);
        // Each function is added and started in turn: the debug output
        // between two functions' add-device belongs to the first.
        std::vector<size_t> marks;
        yk::host::PlugOptions options;
        // Notes how many debug lines exist just before a function is added, which is the index of
        // that function's first line.
        options.beforeAddDevice = [&](yk::host::DevNode &) { marks.push_back(yk::platform::DebugLines().size()); };
        std::vector<yk::host::DevNodePtr> nodes = pnp.Plug(yk::sim::BuildDevice(file), options);
        // Taken after Plug has returned, so the last function's range includes everything its
        // start printed.
        std::vector<std::string> lines = yk::platform::DebugLines();
        out << nodes.size() << " function(s):\n";
        for (size_t i = 0; i < nodes.size(); i++) {
            size_t from = i < marks.size() ? marks[i] : lines.size();
            size_t to = i + 1 < marks.size() ? marks[i + 1] : lines.size();
            // Both ends are clamped to the log's size, so a mark beyond it cannot form an iterator
            // out of range.
            std::vector<std::string> own(lines.begin() + static_cast<long>(std::min(from, lines.size())),
                                         lines.begin() + static_cast<long>(std::min(to, lines.size())));
            ShowFunction(out, *nodes[i], own);
            started = started || NT_SUCCESS(nodes[i]->startStatus);
        }
        if (!nodes.empty()) {
            // All the nodes come from the one device plugged above, so the first node's device ID
            // is enough to name it.
            pnp.Unplug(nodes.front()->deviceId);
        }
    }
    driver->Unload();
    yk::usbbus::ReleaseDriver();
    return started ? 0 : 1;
}

int ProbeCommand(const std::vector<std::string> &args)
{
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << "usage: ykmodem probe FILE\n\n"
                     "Loads the driver, plugs in the device the device file FILE describes\n"
                     "(see sim/devices/) and shows what the driver decided for each of its\n"
                     "functions, then unplugs it and unloads the driver.\n";
        return 0;
    }
    // A leading dash marks an option, and none but help is known. An empty argument passes this
    // test and is left for LoadDeviceFile to deal with.
    if (args.size() != 1 || (!args[0].empty() && args[0][0] == '-')) {
        std::cerr << "ykmodem probe: "
                  << (args.empty()       ? "needs a device file"
                      : args.size() > 1 ? "takes one device file"
                                        : "unknown option " + args[0])
                  << " (see ykmodem probe --help)\n";
        return 2;
    }
    return RunProbe(std::cout, std::cerr, args[0], true);
}

}  // namespace ykmodem
