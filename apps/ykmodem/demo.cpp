// `ykmodem demo`: loads the driver on the simulated system with the
// project's default registry, plugs in the built-in 3G modem, shows what the
// driver made of it (ports, names, links, the device map, its debug output),
// then unplugs the modem and unloads the driver.
#include "commands.hpp"

#include "yk/clock.hpp"
#include "yk/debuglog.hpp"
#include "yk/host/loader.hpp"
#include "yk/host/pnp.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/sim/device_file.hpp"
#include "yk/usbbus.hpp"
#include "yk/verifier.hpp"

#include <cstdio>
#include <iostream>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace ykmodem {
namespace {

constexpr const char *kSerialComm = "\\Registry\\Machine\\Hardware\\DEVICEMAP\\SERIALCOMM";
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr GUID kModemInterface = {0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}};

std::string Narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::u16string Wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

std::string Status(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

const char *DeviceTypeName(ULONG type)
{
    switch (type) {
    case FILE_DEVICE_SERIAL_PORT:
        return "serial port";
    case FILE_DEVICE_MODEM:
        return "modem";
    default:
        return "unknown";
    }
}

// Prints the debug lines that arrived since `from` and returns the new mark.
size_t ShowDebugOutput(std::ostream &out, size_t from)
{
    std::vector<std::string> lines = yk::platform::DebugLines();
    for (size_t i = from; i < lines.size(); i++) {
        out << "  | " << lines[i] << "\n";
    }
    if (from >= lines.size()) {
        out << "  | (nothing)\n";
    }
    out.flush();
    return lines.size();
}

void ShowPorts(std::ostream &out, const std::vector<yk::host::DevNodePtr> &nodes)
{
    for (const yk::host::DevNodePtr &node : nodes) {
        out << "  " << node->comName << "  " << node->setupClass << " function " << node->instancePath << "\n";
        out << "      AddDevice " << Status(node->addStatus) << ", START " << Status(node->startStatus) << ", "
            << yk::host::DevStateName(node->state) << "\n";
        if (node->state == yk::host::DevState::AddFailed) {
            continue;
        }
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
        out << "      FDO: " << DeviceTypeName(top->DeviceType) << " device object on the function's PDO\n";
        ObDereferenceObject(top);
        auto target = yk::io::SymbolicLinkTarget(Wide("\\??\\" + node->comName));
        if (target) {
            out << "      port: " << Narrow(*target) << ", link \\??\\" << node->comName << "\n";
        } else {
            out << "      port: no \\??\\" << node->comName << " link\n";
        }
    }
}

void ShowDeviceMap(std::ostream &out)
{
    out << "Serial device map (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM):\n";
    std::vector<std::string> names = yk::platform::ValueNames(kSerialComm);
    if (names.empty()) {
        out << "  (empty)\n";
    }
    for (const std::string &name : names) {
        out << "  " << name << " = " << yk::platform::GetString(kSerialComm, name).value_or("?") << "\n";
    }
}

void ShowInterfaces(std::ostream &out)
{
    out << "Device interfaces enabled:\n";
    size_t count = 0;
    for (const auto &[guid, name] : {std::pair{&kComPortInterface, "COM port"}, std::pair{&kModemInterface, "modem"}}) {
        for (const std::u16string &link : yk::io::EnabledInterfaces(*guid)) {
            out << "  " << name << ": " << Narrow(link) << "\n";
            count++;
        }
    }
    if (count == 0) {
        out << "  (none)\n";
    }
}

}  // namespace

int RunDemo(std::ostream &out, const DemoOptions &options)
{
    if (options.realClock) {
        yk::platform::SetClockMode(yk::platform::ClockMode::Real);
    }
    yk::platform::SetDebugEcho(false);

    out << "YK USB 3G modem port driver on the simulated system\n\n";
    yk::platform::RegFileResult registry = yk::platform::LoadRegText(DefaultRegistryText(), "config/ykmodem.reg");
    if (!registry) {
        out << "The default registry could not be loaded: " << registry.error << "\n";
        return 1;
    }
    out << "Registry: config/ykmodem.reg (service key " << yk::host::kServicesKey << "\\ykmodem)\n";

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::shared_ptr<yk::host::Driver> driver = yk::host::Driver::Load(DriverEntry, "ykmodem", &status);
    out << "Driver loaded: DriverEntry returned " << Status(status) << "\n";
    if (!driver) {
        return 1;
    }
    size_t mark = ShowDebugOutput(out, 0);

    bool ok = true;
    {
        yk::host::PnpManager pnp(driver);
        out << "\nPlugging in the built-in 3G modem...\n";
        std::vector<yk::host::DevNodePtr> nodes = pnp.Plug(yk::sim::MakeBuiltinModem());
        for (const yk::host::DevNodePtr &node : nodes) {
            ok = ok && NT_SUCCESS(node->addStatus) && NT_SUCCESS(node->startStatus);
        }
        out << "\nPorts:\n";
        ShowPorts(out, nodes);
        out << "\n";
        ShowDeviceMap(out);
        out << "\n";
        ShowInterfaces(out);
        out << "\nDebug output of the driver (configuration dump, request trace):\n";
        mark = ShowDebugOutput(out, mark);

        DemoWrites(out, nodes);
        nodes = DemoPorts(out, pnp, nodes);
        mark = ShowDebugOutput(out, mark);

        out << "\nUnplugging the modem...\n";
        if (!nodes.empty()) {
            pnp.Unplug(nodes.front()->deviceId);
        }
        // The system unloads a driver once its last device is gone: the
        // unload's lines start with the manager thread's farewell.
        std::vector<std::string> lines = yk::platform::DebugLines();
        size_t unloadLine = lines.size();
        for (size_t i = mark; i < lines.size(); i++) {
            if (lines[i].find("> Mth: OUT") != std::string::npos) {
                unloadLine = i;
                break;
            }
        }
        for (size_t i = mark; i < unloadLine; i++) {
            out << "  | " << lines[i] << "\n";
        }
        mark = unloadLine;
        out << "\n";
        ShowDeviceMap(out);
    }

    out << "\nUnloading the driver";
    if (!driver->Loaded()) {
        out << " (the system did so when its last device was gone)";
    }
    out << "...\n";
    driver->Unload();
    std::vector<std::string> lines = yk::platform::DebugLines();
    ShowDebugOutput(out, mark);
    for (size_t i = mark; i < lines.size(); i++) {
        const std::string label = "       Port:    ";
        if (lines[i].rfind(label, 0) == 0) {
            std::string names = lines[i].substr(label.size());
            names.erase(names.find_last_not_of(' ') + 1);
            out << "\nCOM ports the driver served (PortNames): " << (names.empty() ? "none" : names) << "\n";
        }
    }
    yk::usbbus::ReleaseDriver();
    size_t leaks = yk::platform::OutstandingPool().size();
    out << "\nPool blocks left behind: " << leaks << "\n";
    return (ok && leaks == 0) ? 0 : 1;
}

int DemoCommand(const std::vector<std::string> &args)
{
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << "usage: ykmodem demo\n\n"
                     "Loads the driver with the project's default registry, plugs in the\n"
                     "built-in 3G modem, shows what the driver made of it and the data it\n"
                     "moves, then unplugs the modem and unloads the driver.\n";
        return 0;
    }
    if (!args.empty()) {
        std::cerr << "ykmodem demo: unknown argument " << args[0] << " (see ykmodem demo --help)\n";
        return 2;
    }
    return RunDemo(std::cout, DemoOptions{});
}

}  // namespace ykmodem
