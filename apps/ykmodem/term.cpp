// `ykmodem term [PORT]`: a terminal on a port of the built-in 3G modem,
// whose modem port answers AT commands. Typed bytes go to the port as they
// are (the terminal is put in raw mode; Ctrl-] leaves); the port's bytes go
// to standard output. With standard input from a pipe or a file, each line
// is sent with a carriage return as its end, and the command ends once the
// input is over and the port has gone quiet - for scripts.
#include "commands.hpp"
#include "start.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <winbase.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "yk/host/loader.hpp"
#include "yk/host/pnp.hpp"
#include "yk/sim/device_file.hpp"
#include "yk/threads.hpp"
#include "yk/usbbus.hpp"


namespace ykmodem {
namespace {

constexpr unsigned char kLeave = 0x1D;  // Ctrl-]

const char *const kTermUsage =
    "usage: ykmodem term [PORT]\n\n"
    "A terminal on a port of the built-in 3G modem (default COM5, the modem port,\n"
    "which answers AT commands; COM6 is the diagnostic port and loops data back).\n"
    "On a terminal, keys go to the port as typed and Ctrl-] leaves. With standard\n"
    "input from a pipe or file, each line is sent ending in a carriage return and\n"
    "the command ends when the input is over and the port has gone quiet.\n\n"
    "example: printf 'ATI\\nAT+CSQ\\n' | ykmodem term COM5\n";

// The terminal in raw mode for the scope, restored however we leave.
class RawTerminal {
public:
    RawTerminal()
    {
        if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            cfmakeraw(&raw);
            raw.c_oflag |= OPOST | ONLCR;  // keep our own messages readable
            active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
    }
    ~RawTerminal()
    {
        if (active_) {
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        }
    }

private:
    termios saved_{};
    bool active_ = false;
};

// "COM5" or "\\.\COM5": the COM name, empty when it is neither.
std::string ComName(const std::string &arg)
{
    std::string name = arg.rfind("\\\\.\\", 0) == 0 ? arg.substr(4) : arg;
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) {
        return "";
    }
    for (size_t i = 3; i < name.size(); i++) {
        if (name[i] < '0' || name[i] > '9') {
            return "";
        }
    }
    return name;
}

bool WriteAll(HANDLE port, const std::string &bytes)
{
    DWORD written = 0;
    return bytes.empty() ||
           (WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size());
}

// Sends standard input to the port; returns false when the port failed.
bool Pump(HANDLE port, bool interactive)
{
    bool lastWasCr = false;
    for (;;) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char buffer[512];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            return true;  // end of input
        }
        std::string out;
        for (ssize_t i = 0; i < n; i++) {
            char c = buffer[i];
            if (interactive) {
                if (static_cast<unsigned char>(c) == kLeave) {
                    return WriteAll(port, out);
                }
                out.push_back(c);
            } else if (c == '\n') {
                // A line of a script ends in a carriage return, as a modem
                // expects; "\r\n" ends one line, not two.
                if (!lastWasCr) {
                    out.push_back('\r');
                }
                lastWasCr = false;
            } else {
                out.push_back(c);
                lastWasCr = c == '\r';
            }
        }
        if (!WriteAll(port, out)) {
            return false;
        }
    }
}

}  // namespace

int TermCommand(const std::vector<std::string> &args)
{
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kTermUsage;
        return 0;
    }
    if (args.size() > 1 || (!args.empty() && !args[0].empty() && args[0][0] == '-')) {
        std::cerr << "ykmodem term: " << (args.size() > 1 ? "too many arguments" : "unknown option " + args[0])
                  << " (see ykmodem term --help)\n";
        return 2;
    }
    std::string comName = args.empty() ? "COM5" : ComName(args[0]);
    if (comName.empty()) {
        std::cerr << "ykmodem term: \"" << args[0] << "\" is not a port name (COM5, COM6 or COM7)\n";
        return 2;
    }

    std::shared_ptr<yk::host::Driver> driver = StartDriver("term", true, std::cerr);
    if (!driver) {
        return 1;
    }
    int result = 0;
    {
        yk::host::PnpManager pnp(driver);
        // The built-in modem: its modem port answers AT commands.
        std::vector<yk::host::DevNodePtr> nodes = pnp.Plug(yk::sim::MakeBuiltinModem());
        std::string names;
        bool known = false;
        for (const yk::host::DevNodePtr &node : nodes) {
            names += (names.empty() ? "" : ", ") + node->comName;
            known = known || node->comName == comName;
        }
        HANDLE port = INVALID_HANDLE_VALUE;
        if (!known) {
            std::cerr << "ykmodem term: no port " << comName << " (the modem's ports are " << names << ")\n";
            result = 2;
        } else {
            port = CreateFileA(comName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            DCB dcb{};
            if (port == INVALID_HANDLE_VALUE || !GetCommState(port, &dcb) || !BuildCommDCBA("115200,n,8,1", &dcb) ||
                !SetCommState(port, &dcb)) {
                std::cerr << "ykmodem term: " << comName << " could not be opened (error " << GetLastError()
                          << ")\n";
                result = 1;
            }
        }
        if (result == 0) {
            // Reads return the first bytes to come, or nothing after 100 ms.
            COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 100, 0, 0};
            SetCommTimeouts(port, &timeouts);
            const bool interactive = isatty(STDIN_FILENO) != 0;
            std::atomic<bool> stop{false};
            std::atomic<int64_t> lastByteMs{0};
            auto nowMs = [] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                    .count();
            };
            lastByteMs = nowMs();
            yk::platform::HostThread reader([&] {
                char buffer[4096];
                while (!stop.load()) {
                    DWORD read = 0;
                    if (!ReadFile(port, buffer, sizeof buffer, &read, nullptr)) {
                        break;
                    }
                    if (read > 0) {
                        lastByteMs = nowMs();
                        std::fwrite(buffer, 1, read, stdout);
                        std::fflush(stdout);
                    }
                }
            });
            bool ok = true;
            if (interactive) {
                std::cerr << "Connected to " << comName << " of the built-in 3G modem; Ctrl-] leaves.\r\n";
                RawTerminal raw;
                ok = Pump(port, true);
            } else {
                ok = Pump(port, false);
                // The answers to the last lines: wait until the port has
                // been quiet for half a second, and at least 2 s after the
                // last line (a modem answers "+++" only after its 1 s guard
                // time); at most 10 seconds.
                const int64_t inputOver = nowMs();
                const int64_t end = inputOver + 10000;
                while (nowMs() < end && (nowMs() - inputOver < 2000 || nowMs() - lastByteMs.load() < 500)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            stop = true;
            reader.Join();
            if (!ok) {
                std::cerr << "ykmodem term: writing to " << comName << " failed (error " << GetLastError() << ")\n";
                result = 1;
            }
            if (interactive) {
                std::cerr << "\nLeft " << comName << ".\n";
            }
        }
        if (port != INVALID_HANDLE_VALUE) {
            CloseHandle(port);
        }
    }
    driver->Unload();
    yk::usbbus::ReleaseDriver();
    return result;
}

}  // namespace ykmodem
