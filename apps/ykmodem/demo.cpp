// `ykmodem demo`: the project in one short story. The driver loads, the
// built-in 3G modem is plugged in and its ports appear, an application
// dials on the modem port (demo_dial.cpp), the modem is unplugged and the
// driver unloads. --verbose adds the driver's debug output and the
// system's records (device map, device interfaces) at each step.
#include "commands.hpp"
#include "start.hpp"

#include "yk/debuglog.hpp"
#include "yk/host/loader.hpp"
#include "yk/host/pnp.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/sim/at_modem_model.hpp"
#include "yk/sim/device_file.hpp"
#include "yk/usbbus.hpp"
#include "yk/verifier.hpp"

#include <cstdio>
#include <iostream>
#include <optional>

// Takes the driver through one whole life and turns the result into an exit code. RunDemo writes
// the settings, loads the driver, plugs the modem in, hands its modem port to DemoDial, unplugs
// and unloads; a failed check along the way clears its ok flag, which is never set again. Story
// carries the output stream and a mark into the debug log, so the driver's lines appear under the
// step that caused them. The order matters: settings go in before the load, and pool blocks are
// counted after the unload.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace ykmodem {

std::string StatusText(int32_t status)
{
    // Ten characters and the terminator fit in 16. The cast gives %X the unsigned value it
    // expects: -1073741823 prints as 0xC0000001.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

namespace {

constexpr const char *kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ykmodem";
// Combined by OR with the idle seconds: 3 s with open ports included is stored as 0x80000003.
constexpr uint32_t kSuspendWhileOpen = 0x80000000u;
constexpr const char *kSerialComm = "\\Registry\\Machine\\Hardware\\DEVICEMAP\\SERIALCOMM";
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr GUID kModemInterface = {0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}};

std::string Narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text) {
        // Works on UTF-16 units, so a character outside the basic plane becomes two question
        // marks.
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// An empty result means that the name has no link; ShowPorts prints that, while RunDemo takes it
// as the sign that an unplugged port is gone.
std::optional<std::string> LinkTarget(const std::string &comName)
{
    auto target = yk::io::SymbolicLinkTarget(u"\\??\\" + std::u16string(comName.begin(), comName.end()));
    if (!target) {
        return std::nullopt;
    }
    return Narrow(*target);
}

// The story's lines, and with --verbose the driver's debug output that
// came since the last step.
class Story {
public:
    Story(std::ostream &out, bool verbose) : out_(out), verbose_(verbose) {}

    std::ostream &Line() { return out_; }
    bool Verbose() const { return verbose_; }
    // Fetches the whole log and prints from mark_ on: with mark_ at 12 and 15 lines, it prints
    // indexes 12 to 14. The mark moves even when nothing is printed.
    void Debug()
    {
        std::vector<std::string> lines = yk::platform::DebugLines();
        if (verbose_) {
            for (size_t i = mark_; i < lines.size(); i++) {
                out_ << "  | " << lines[i] << "\n";
            }
        }
        mark_ = lines.size();
        out_.flush();
    }

private:
    std::ostream &out_;
    bool verbose_;
    size_t mark_ = 0;
};

void ShowPorts(Story &story, const std::vector<yk::host::DevNodePtr> &nodes)
{
    for (const yk::host::DevNodePtr &node : nodes) {
        std::string line = "  " + node->comName + "  ";
        // A node that did not start gets its two statuses in place of a device type and link,
        // which tell at which stage it stopped.
        if (node->state != yk::host::DevState::Started) {
            story.Line() << line << "did not start (AddDevice " << StatusText(node->addStatus) << ", START "
                         << StatusText(node->startStatus) << ")\n";
            continue;
        }
        // The call takes a reference on the top device of the stack, so DeviceType is read before
        // the reference is given back.
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
        line += top->DeviceType == FILE_DEVICE_MODEM ? "modem      " : "serial port";
        ObDereferenceObject(top);
        line += "  " + LinkTarget(node->comName).value_or("(no link)");
        // The cast gives null for a model of another kind, and also for no model, so such ports
        // just go without the note.
        if (std::dynamic_pointer_cast<yk::sim::AtModemModel>(yk::usbbus::ModelOf(node->pdo)) != nullptr) {
            line += "  (answers AT commands)";
        }
        story.Line() << line << "\n";
    }
}

void ShowSystemRecords(Story &story)
{
    story.Line() << "  Serial device map (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM):\n";
    for (const std::string &name : yk::platform::ValueNames(kSerialComm)) {
        story.Line() << "    " << name << " = " << yk::platform::GetString(kSerialComm, name).value_or("?") << "\n";
    }
    story.Line() << "  Device interfaces enabled:\n";
    for (const auto &[guid, name] : {std::pair{&kComPortInterface, "COM port"}, std::pair{&kModemInterface, "modem"}}) {
        for (const std::u16string &link : yk::io::EnabledInterfaces(*guid)) {
            story.Line() << "    " << name << ": " << Narrow(link) << "\n";
        }
    }
}

// The ports the driver served, from its unload banner.
std::string ServedPorts()
{
    // Must match the banner's spacing exactly, since the search below accepts the label only at
    // the start of a line. If several lines match, the last one wins.
    const std::string label = "       Port:    ";
    std::string names;
    for (const std::string &line : yk::platform::DebugLines()) {
        if (line.rfind(label, 0) == 0) {
            names = line.substr(label.size());
            // For a value of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so
            // the whole text is erased and the result is "none".
            names.erase(names.find_last_not_of(' ') + 1);
        }
    }
    return names.empty() ? "none" : names;
}

}  // namespace

int RunDemo(std::ostream &out, const DemoOptions &options)
{
    Story story(out, options.verbose);

    story.Line() << "ykmodem demo: the YK USB 3G modem driver, a simulated modem and an application\n";
    if (!PrepareSystem("demo", options.realClock, out)) {
        return 1;
    }
    // A short idle time, open ports included, so that the story shows a
    // suspend and the wake on the next write within a few seconds.
    yk::platform::SetDword(kServiceKey, "YKDriverPowerManagementEnabled", 1);
    // Both values are written after PrepareSystem and before Load, so they are in the registry by
    // the time DriverEntry runs.
    yk::platform::SetDword(kServiceKey, "YKDriverSelectiveSuspendIdleTime", kSuspendWhileOpen | kDemoIdleSeconds);
    // Starts as a failure, so a load that ends without setting it is not printed as a success.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::shared_ptr<yk::host::Driver> driver = yk::host::Driver::Load(DriverEntry, "ykmodem", &status);
    story.Line() << "The driver loads (DriverEntry " << StatusText(status)
                 << ", settings from config/ykmodem.reg; the demo turns selective suspend on after "
                 << kDemoIdleSeconds << " s of idleness, open ports included).\n";
    story.Debug();
    if (!driver) {
        return 1;
    }

    bool ok = true;
    std::vector<std::string> names;
    {
        // Lives only in this block, so the manager is destroyed before the driver is unloaded
        // below.
        yk::host::PnpManager pnp(driver);
        std::vector<yk::host::DevNodePtr> nodes = pnp.Plug(yk::sim::MakeBuiltinModem());
        std::string modemPort;
        PDEVICE_OBJECT modemPdo = nullptr;
        for (const yk::host::DevNodePtr &node : nodes) {
            // One port that did not start fails the demo, but the loop goes on so that the names
            // of all ports are collected for the check after the unplug.
            ok = ok && node->state == yk::host::DevState::Started;
            names.push_back(node->comName);
            if (node->setupClass == "Modem" && modemPort.empty()) {
                modemPort = node->comName;
                modemPdo = node->pdo;
            }
        }
        story.Line() << "The modem is plugged in and its ports appear:\n";
        ShowPorts(story, nodes);
        if (story.Verbose()) {
            ShowSystemRecords(story);
        }
        story.Debug();

        // With no nodes at all ok is still true here, so the empty port name is what catches that
        // case.
        if (ok && !modemPort.empty()) {
            // The lambda holds a bare device pointer; it is called only inside DemoDial, while the
            // modem is still plugged in.
            ok = DemoDial(out, modemPort, [modemPdo] { return static_cast<int>(yk::usbbus::PdoPowerState(modemPdo)); });
        } else {
            ok = false;
        }
        story.Debug();

        if (!nodes.empty()) {
            // The ports are functions of one device, so the first node's device id is enough to
            // remove them together.
            pnp.Unplug(nodes.front()->deviceId);
        }
        std::string gone;
        for (const std::string &name : names) {
            ok = ok && !LinkTarget(name).has_value();
            // Compares addresses, not text, to find the last name. Three ports read "COM5, COM6
            // and COM7"; a single one gets no separator.
            gone += (gone.empty() ? "" : (&name == &names.back() ? " and " : ", ")) + name;
        }
        story.Line() << "The modem is unplugged: " << gone << " are gone.\n";
        story.Debug();
    }

    // Read before the explicit Unload, after which it could no longer tell whether the driver had
    // already gone with its last device.
    bool unloadedBySystem = !driver->Loaded();
    driver->Unload();
    yk::usbbus::ReleaseDriver();
    // Counted after Unload and ReleaseDriver, so that blocks freed by either are not reported as
    // left behind.
    size_t leaks = yk::platform::OutstandingPool().size();
    story.Line() << "The driver unloads" << (unloadedBySystem ? " with its last device" : "") << " (it served "
                 << ServedPorts() << "); " << (leaks == 0 ? "no" : std::to_string(leaks))
                 << " pool blocks left behind.\n";
    story.Debug();
    ok = ok && leaks == 0;
    if (!ok) {
        story.Line() << "The demo did not go as it should: see the lines above.\n";
    }
    return ok ? 0 : 1;
}

int DemoCommand(const std::vector<std::string> &args)
{
    bool verbose = false;
    // Arguments are taken in order and the first help or unknown one ends the command: 0 for help,
    // 2 for a usage error, which keeps it apart from the 1 of a failed demo.
    for (const std::string &arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::cout << "usage: ykmodem demo [--verbose]\n\n"
                         "The project in a few seconds: the driver loads, the built-in 3G modem is\n"
                         "plugged in and its ports appear (COM5 the modem, COM6 and COM7); an\n"
                         "application opens COM5 with the Win32 serial API, dials with AT commands,\n"
                         "exchanges data in the call, sees the carrier come and go as serial events\n"
                         "and hangs up; left idle, the port's modem is suspended after 3 s and\n"
                         "the application's next write wakes it; the modem is unplugged and the\n"
                         "driver unloads.\n\n"
                         "options:\n"
                         "  --verbose   also show the driver's debug output, the serial device map\n"
                         "              and the device interfaces at each step\n";
            return 0;
        }
        if (arg == "--verbose" || arg == "-v") {
            verbose = true;
        } else {
            std::cerr << "ykmodem demo: unknown argument " << arg << " (see ykmodem demo --help)\n";
            return 2;
        }
    }
    DemoOptions options;
    options.verbose = verbose;
    return RunDemo(std::cout, options);
}

}  // namespace ykmodem
