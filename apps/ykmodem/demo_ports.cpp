// The port part of `ykmodem demo`: each port opened and closed as an
// application would, then an open port through a surprise removal and the
// same modem plugged in again, which binds the kept port anew.
#include "commands.hpp"

#include "yk/host/iomanager.hpp"
#include "yk/host/pnp.hpp"
#include "yk/iokernel.hpp"
#include "yk/sim/device_file.hpp"

#include <cstdio>

namespace ykmodem {

// Exercises the ports through file handles and reports each status as text, without judging it.
// DemoPorts first opens and closes each started port, and remembers the first one that opened. It
// then holds that port open while the modem is unplugged and plugged in again, and compares the
// port's link target before and after. The caller gets the nodes of the second plug-in, or its own
// list back if no port could be opened.
std::string StatusText(int32_t status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

namespace {

// Gives a printable placeholder for a missing link, so the result can go straight into the output.
std::string LinkTarget(const std::string &comName)
{
    auto target = yk::io::SymbolicLinkTarget(u"\\??\\" + std::u16string(comName.begin(), comName.end()));
    if (!target) {
        return "(no link)";
    }
    std::string text;
    for (char16_t c : *target) {
        text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return text;
}

}  // namespace

std::vector<yk::host::DevNodePtr> DemoPorts(std::ostream &out, yk::host::PnpManager &pnp,
                                            const std::vector<yk::host::DevNodePtr> &nodes)
{
    out << "\nOpening and closing each port:\n";
    yk::host::DevNodePtr kept;
    for (const yk::host::DevNodePtr &node : nodes) {
        if (node->state != yk::host::DevState::Started) {
            continue;
        }
        yk::host::FileHandle handle = 0;
        NTSTATUS opened = yk::host::OpenFile("\\\\.\\" + node->comName, &handle);
        out << "  \\\\.\\" << node->comName << ": open " << StatusText(opened);
        if (NT_SUCCESS(opened)) {
            yk::host::FileHandle second = 0;
            // Tried while the first handle is still open, so the status shows how the port answers
            // another opener.
            out << ", second open " << StatusText(yk::host::OpenFile("\\\\.\\" + node->comName, &second))
                << " (exclusive)";
            out << ", close " << StatusText(yk::host::CloseFile(handle));
            if (kept == nullptr) {
                kept = node;
            }
        }
        out << "\n";
    }
    if (kept == nullptr) {
        return nodes;
    }

    std::string name = kept->comName;
    out << "\nSurprise removal while " << name << " is open:\n";
    yk::host::FileHandle handle = 0;
    NTSTATUS opened = yk::host::OpenFile("\\\\.\\" + name, &handle);
    out << "  open " << StatusText(opened) << "\n";
    if (!NT_SUCCESS(opened)) {
        return nodes;
    }
    // Taken before the unplug, as the reference for the comparison after the modem returns.
    std::string before = LinkTarget(name);
    // The handle stays open across this call; that is what makes the removal a surprise for an
    // application.
    pnp.Unplug(kept->deviceId);
    out << "  modem pulled out: its " << name << " function is " << yk::host::DevStateName(kept->state)
        << ", the open port is kept (" << name << " -> " << LinkTarget(name) << ")\n";

    out << "  the same modem is plugged in again...\n";
    std::vector<yk::host::DevNodePtr> again = pnp.Plug(yk::sim::MakeBuiltinModem());
    for (const yk::host::DevNodePtr &node : again) {
        if (node->comName == name) {
            out << "  " << name << ": START " << StatusText(node->startStatus) << ", bound to "
                << LinkTarget(name) << (LinkTarget(name) == before ? " again, the same port device" : "") << "\n";
        }
    }
    // This is the handle from before the removal, closed only now so that the port stays in use
    // throughout.
    out << "  close " << StatusText(yk::host::CloseFile(handle)) << "\n";
    return again;
}

}  // namespace ykmodem
