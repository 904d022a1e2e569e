// The data part of `ykmodem demo`: an application writes to the modem's
// port - a command line, a block of whole packets, a flush - the demo shows
// what arrived on the device's bulk-out pipe, and the application reads
// back what the modem looped back on its bulk-in pipe.
#include "commands.hpp"

#include <ntddser.h>

#include "yk/host/iomanager.hpp"
#include "yk/host/pnp.hpp"
#include "yk/sim/loopback_model.hpp"
#include "yk/threads.hpp"
#include "yk/usbbus.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace ykmodem {
namespace {

// Printable bytes as they are, the others as \xNN.
std::string Visible(const std::vector<uint8_t> &bytes)
{
    std::string text;
    for (uint8_t b : bytes) {
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            text.push_back(static_cast<char>(b));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", b);
            text += escaped;
        }
    }
    return text;
}

}  // namespace

void DemoWrites(std::ostream &out, const std::vector<std::shared_ptr<yk::host::DevNode>> &nodes)
{
    std::shared_ptr<yk::host::DevNode> node;
    for (const auto &candidate : nodes) {
        if (candidate->state == yk::host::DevState::Started) {
            node = candidate;
            break;
        }
    }
    if (node == nullptr) {
        return;
    }
    auto model = std::dynamic_pointer_cast<yk::sim::LoopbackModel>(yk::usbbus::ModelOf(node->pdo));
    out << "\nWriting to " << node->comName << " as an application does:\n";
    yk::host::FileHandle handle = 0;
    NTSTATUS opened = yk::host::OpenFile("\\\\.\\" + node->comName, &handle);
    out << "  open " << StatusText(opened) << "\n";
    if (!NT_SUCCESS(opened)) {
        return;
    }
    const std::string command = "AT+CGMI\r";
    std::vector<uint8_t> block(1024);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>('a' + i % 26);
    }
    yk::host::IoResult r = yk::host::WriteFile(handle, command.data(), static_cast<ULONG>(command.size()));
    out << "  WriteFile \"AT+CGMI\\r\": " << StatusText(r.status) << ", " << r.information << " bytes written\n";
    r = yk::host::WriteFile(handle, block.data(), static_cast<ULONG>(block.size()));
    out << "  WriteFile of 1024 bytes (a whole number of packets): " << StatusText(r.status) << ", " << r.information
        << " bytes written\n";
    r = yk::host::FlushFile(handle);
    out << "  FlushFileBuffers: " << StatusText(r.status) << "\n";
    // The zero-length packet that ends the block follows once the port
    // has nothing else to send.
    yk::sim::LoopbackModel::Received received;
    for (int waited = 0; model != nullptr && waited < 1000; ++waited) {
        received = model->OutReceived();
        if (received.zeroLength != 0) {
            break;
        }
        yk::platform::Sleep(1);
    }
    // Everything written comes back: read it with a total time-out, so
    // that a modem that sends nothing cannot hold the demo.
    std::vector<uint8_t> written(command.begin(), command.end());
    written.insert(written.end(), block.begin(), block.end());
    SERIAL_TIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = 2000;
    yk::host::DeviceIoControl(handle, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0);
    std::vector<uint8_t> back(written.size());
    size_t got = 0;
    while (got < back.size()) {
        r = yk::host::ReadFile(handle, back.data() + got, static_cast<ULONG>(back.size() - got));
        if (!NT_SUCCESS(r.status) || r.information == 0) {
            break;
        }
        got += r.information;
    }
    back.resize(got);
    out << "  ReadFile: " << got << " bytes back from the modem, "
        << (back == written ? "the same bytes as written" : "NOT the bytes written") << "\n";
    out << "  close " << StatusText(yk::host::CloseFile(handle)) << "\n";
    if (model == nullptr) {
        return;
    }
    out << "  The modem's bulk-out pipe received " << received.bytes << " bytes in " << received.packets
        << " packets, " << received.zeroLength << " of them zero-length (the end of a run of whole packets)\n";
    std::vector<uint8_t> head(received.last.begin(),
                              received.last.begin() + static_cast<long>(std::min<size_t>(received.last.size(), 40)));
    out << "  first bytes: \"" << Visible(head) << "\"...\n";
}

}  // namespace ykmodem
