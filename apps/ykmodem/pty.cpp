// `ykmodem pty`: each COM port of the modem as a Linux pseudo-terminal, so
// that unmodified serial programs (picocom, minicom, pyserial, pppd) use the
// driver. One relay per port moves bytes between the pty and the port through
// the serial API; the program's termios settings become the port's line
// settings; the program opening the pty raises DTR and closing it drops DTR,
// as closing a serial device does.
#include "commands.hpp"
#include "start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <winbase.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "yk/host/loader.hpp"
#include "yk/host/pnp.hpp"
#include "yk/sim/device_file.hpp"
#include "yk/threads.hpp"
#include "yk/usbbus.hpp"


namespace ykmodem {
namespace {

const char *const kPtyUsage =
    "usage: ykmodem pty [--device FILE] [--dir DIR]\n\n"
    "Loads the driver, plugs in the built-in 3G modem (or the device FILE\n"
    "describes) and exposes each of its COM ports as a pseudo-terminal, linked\n"
    "as DIR/COMn (default /tmp/ykmodem-UID/COMn), for Linux serial programs:\n"
    "the program's speed, data bits, parity, stop bits, RTS/CTS and XON/XOFF\n"
    "become the port's line settings; opening the pty raises DTR, closing it\n"
    "drops DTR (the modem port hangs up). Runs until interrupted (Ctrl-C or\n"
    "SIGTERM), then closes the ports and unloads the driver.\n\n"
    "example: ykmodem pty &  picocom -q /tmp/ykmodem-$(id -u)/COM5\n";

// Every line the relays print goes out whole, whichever thread prints it.
std::mutex printLock;
void Say(const std::string &line)
{
    std::lock_guard<std::mutex> hold(printLock);
    std::cout << line << std::endl;
}

DWORD BaudOf(speed_t speed)
{
    static const struct {
        speed_t speed;
        DWORD baud;
    } table[] = {{B50, 50},         {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
                 {B200, 200},       {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
                 {B2400, 2400},     {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
                 {B57600, 57600},   {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
                 {B576000, 576000}, {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
                 {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
                 {B4000000, 4000000}};
    for (const auto &entry : table) {
        if (entry.speed == speed) {
            return entry.baud;
        }
    }
    return 0;
}

// The port's DCB for the program's termios; DTR follows `dtrOn`.
void DcbFromTermios(const termios &t, bool dtrOn, DCB &dcb)
{
    DWORD baud = BaudOf(cfgetospeed(&t));
    if (baud != 0) {
        dcb.BaudRate = baud;
    }
    switch (t.c_cflag & CSIZE) {
    case CS5: dcb.ByteSize = 5; break;
    case CS6: dcb.ByteSize = 6; break;
    case CS7: dcb.ByteSize = 7; break;
    default: dcb.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB)) {
        dcb.Parity = NOPARITY;
    } else if (t.c_cflag & CMSPAR) {
        dcb.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    dcb.fParity = dcb.Parity != NOPARITY;
    // Two stop bits with five data bits are one and a half on a UART.
    dcb.StopBits = !(t.c_cflag & CSTOPB) ? ONESTOPBIT : dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    const bool rtscts = (t.c_cflag & CRTSCTS) != 0;
    dcb.fOutxCtsFlow = rtscts;
    dcb.fRtsControl = rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = dtrOn ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fOutX = (t.c_iflag & IXON) != 0;
    dcb.fInX = (t.c_iflag & IXOFF) != 0;
    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    if (dcb.XonChar == dcb.XoffChar) {  // the driver refuses equal characters
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
    }
}

std::string LineText(const DCB &dcb)
{
    static const char parity[] = "NOEMS";
    std::string text = std::to_string(dcb.BaudRate) + " baud " + std::to_string(dcb.ByteSize) +
                       parity[dcb.Parity <= SPACEPARITY ? dcb.Parity : 0] +
                       (dcb.StopBits == ONESTOPBIT ? "1" : dcb.StopBits == ONE5STOPBITS ? "1.5" : "2");
    text += dcb.fOutxCtsFlow ? ", RTS/CTS" : "";
    text += dcb.fOutX || dcb.fInX ? ", XON/XOFF" : "";
    return text;
}

bool SameLine(const termios &a, const termios &b)
{
    return a.c_cflag == b.c_cflag && (a.c_iflag & (IXON | IXOFF)) == (b.c_iflag & (IXON | IXOFF)) &&
           cfgetospeed(&a) == cfgetospeed(&b) && a.c_cc[VSTART] == b.c_cc[VSTART] && a.c_cc[VSTOP] == b.c_cc[VSTOP];
}

// Waits until `fd` is ready for `events`, in slices so that `stop` is seen.
bool WaitFd(int fd, short events, const std::atomic<bool> &stop)
{
    while (!stop.load()) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, 100);
        if (n > 0) {
            return (p.revents & events) != 0;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

// One COM port and its pseudo-terminal.
class PortRelay {
public:
    PortRelay(std::string comName, HANDLE port, int master, std::string link)
        : comName_(std::move(comName)), port_(port), master_(master), link_(std::move(link))
    {
    }

    void Start()
    {
        toPort_ = std::make_unique<yk::platform::HostThread>([this] { ProgramToPort(); });
        toProgram_ = std::make_unique<yk::platform::HostThread>([this] { PortToProgram(); });
    }

    // Stops both directions, drops DTR, closes the port and the pty.
    void Stop()
    {
        stop_ = true;
        if (toPort_) {
            toPort_->Join();
        }
        if (toProgram_) {
            toProgram_->Join();
        }
        EscapeCommFunction(port_, CLRDTR);
        CloseHandle(port_);
        close(master_);
        unlink(link_.c_str());
    }

private:
    // The program's side: bytes, its settings, its opening and closing. A
    // pty master reports a hang-up while no program has the pty open.
    // Bytes a program wrote just before it closed come with the hang-up:
    // they belong to its session and go to the port before DTR drops, never
    // into the next program's session.
    void ProgramToPort()
    {
        termios applied{};
        while (!stop_.load()) {
            pollfd p{master_, POLLIN, 0};
            poll(&p, 1, 50);
            const bool open = !(p.revents & POLLHUP);
            const bool input = (p.revents & POLLIN) != 0;
            if ((open || input) && !connected_.load()) {
                // Opened, or opened, written and closed between two looks.
                Connect(applied, true);
            }
            if (connected_.load()) {
                termios now{};
                if (tcgetattr(master_, &now) == 0 && !SameLine(now, applied)) {
                    ApplyLine(now, true);
                    applied = now;
                    Say(comName_ + ": line " + LineNow());
                }
            }
            if (input) {
                ForwardInput(open);
            }
            if (!open) {
                if (connected_.load()) {
                    Connect(applied, false);
                }
                // The hang-up is reported at once, every time: look again
                // in a while rather than spin.
                usleep(50 * 1000);
            }
        }
    }

    // The port's data goes to the program from the moment it opens (a
    // modem's answer to DTR rising included) until it closes.
    void Connect(termios &applied, bool open)
    {
        connected_ = open;
        termios now{};
        tcgetattr(master_, &now);
        ApplyLine(now, open);
        applied = now;
        Say(comName_ + (open ? ": opened by a program, DTR on, " + LineNow() : ": closed by the program, DTR off"));
    }

    // Sends what the program wrote to the port: one read while the program
    // has the pty open, everything left once it has closed it.
    void ForwardInput(bool open)
    {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            DWORD written = 0;
            if (!WriteFile(port_, buffer, static_cast<DWORD>(n), &written, nullptr) ||
                written != static_cast<DWORD>(n)) {
                Say(comName_ + ": a write to the port failed (error " + std::to_string(GetLastError()) + ")");
            }
            if (open) {
                return;
            }
        }
    }

    // The port's side: what the port receives goes to the program; while no
    // program has the pty open it is dropped, as a closed serial port does.
    void PortToProgram()
    {
        char buffer[4096];
        while (!stop_.load()) {
            DWORD got = 0;
            if (!ReadFile(port_, buffer, sizeof buffer, &got, nullptr)) {
                if (GetLastError() != ERROR_OPERATION_ABORTED) {
                    // COM7, a function without data pipes, ends up here.
                    Say(comName_ + ": the port gives no data (error " + std::to_string(GetLastError()) + ")");
                    return;
                }
                continue;
            }
            size_t done = 0;
            while (done < got && connected_.load() && WaitFd(master_, POLLOUT, stop_)) {
                ssize_t n = write(master_, buffer + done, got - done);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    break;
                }
            }
        }
    }

    // A speed of 0 asks for a hang-up: DTR drops and the speed stays.
    void ApplyLine(const termios &t, bool open)
    {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(port_, &dcb)) {
            return;
        }
        DcbFromTermios(t, open && cfgetospeed(&t) != B0, dcb);
        if (!SetCommState(port_, &dcb)) {
            Say(comName_ + ": the port refused the line settings " + LineText(dcb) + " (error " +
                std::to_string(GetLastError()) + ")");
        }
    }

    // The line settings as the driver now holds them.
    std::string LineNow()
    {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        return GetCommState(port_, &dcb) ? LineText(dcb) : "line settings unknown";
    }

    const std::string comName_;
    const HANDLE port_;
    const int master_;
    const std::string link_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::unique_ptr<yk::platform::HostThread> toPort_;
    std::unique_ptr<yk::platform::HostThread> toProgram_;
};

// The directory of the links: created private to us, or an existing one
// that is ours, a real directory and not writable by others - the links in
// it are what programs open as the modem.
bool PrepareLinkDir(const std::string &dir, std::string &error)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        error = dir + " is not a directory of this user that only this user may write";
        return false;
    }
    return true;
}

// A pty master for a port; its slave has been opened and closed once so
// that the master reports a hang-up until a program opens it.
int OpenPty(std::string &slavePath)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) {
        return -1;
    }
    const char *name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
        close(master);
        return -1;
    }
    slavePath = name;
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) {
        // Raw by default: a program that sets nothing gets the bytes as sent.
        termios t{};
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            cfsetspeed(&t, B115200);
            tcsetattr(slave, TCSANOW, &t);
        }
        close(slave);
    }
    return master;
}

}  // namespace

int PtyCommand(const std::vector<std::string> &args)
{
    std::string devicePath;
    std::string dir = "/tmp/ykmodem-" + std::to_string(geteuid());
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kPtyUsage;
            return 0;
        }
        if ((arg == "--device" || arg == "--dir") && i + 1 < args.size()) {
            (arg == "--device" ? devicePath : dir) = args[++i];
        } else if (arg == "--device" || arg == "--dir") {
            std::cerr << "ykmodem pty: " << arg << " needs a value (see ykmodem pty --help)\n";
            return 2;
        } else {
            std::cerr << "ykmodem pty: unknown argument " << arg << " (see ykmodem pty --help)\n";
            return 2;
        }
    }
    yk::sim::DeviceFile file;
    if (devicePath.empty()) {
        file = yk::sim::BuiltinModemFile();  // its modem port answers AT commands
    } else {
        try {
            file = yk::sim::LoadDeviceFile(devicePath);
        } catch (const std::exception &e) {
            std::cerr << "ykmodem pty: " << e.what() << "\n";
            return 1;
        }
    }
    std::string error;
    if (!PrepareLinkDir(dir, error)) {
        std::cerr << "ykmodem pty: " << error << "\n";
        return 1;
    }

    // SIGINT, SIGTERM and SIGHUP (the terminal closed) are taken by sigwait
    // below, so that the links are always removed; every thread started
    // from here on inherits the mask. Output to a closed pipe is an error
    // to report, not a reason to die.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::shared_ptr<yk::host::Driver> driver = StartDriver("pty", true, std::cerr);
    if (!driver) {
        return 1;
    }
    int result = 0;
    {
        yk::host::PnpManager pnp(driver);
        std::vector<yk::host::DevNodePtr> nodes = pnp.Plug(yk::sim::BuildDevice(file));
        std::vector<std::unique_ptr<PortRelay>> relays;
        for (const yk::host::DevNodePtr &node : nodes) {
            if (node->comName.empty() || node->state != yk::host::DevState::Started) {
                continue;
            }
            HANDLE port = CreateFileA(node->comName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            if (port == INVALID_HANDLE_VALUE) {
                std::cerr << "ykmodem pty: " << node->comName << " could not be opened (error " << GetLastError()
                          << ")\n";
                result = 1;
                continue;
            }
            // Reads return the first bytes to come, or nothing after 100 ms,
            // so that the relay sees a stop; DTR stays off until a program
            // opens the pty.
            COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, 100, 0, 0};
            SetCommTimeouts(port, &timeouts);
            EscapeCommFunction(port, CLRDTR);
            std::string slave;
            int master = OpenPty(slave);
            const std::string link = dir + "/" + node->comName;
            unlink(link.c_str());
            if (master < 0 || symlink(slave.c_str(), link.c_str()) != 0) {
                std::cerr << "ykmodem pty: no pseudo-terminal for " << node->comName << ": " << std::strerror(errno)
                          << "\n";
                if (master >= 0) {
                    close(master);
                }
                CloseHandle(port);
                result = 1;
                continue;
            }
            relays.push_back(std::make_unique<PortRelay>(node->comName, port, master, link));
            Say(node->comName + ": " + link + " -> " + slave);
        }
        if (relays.empty()) {
            std::cerr << "ykmodem pty: the device has no port to expose\n";
            result = 1;
        } else {
            for (auto &relay : relays) {
                relay->Start();
            }
            Say("ready; Ctrl-C ends");
            int signal = 0;
            sigwait(&stopSignals, &signal);
            const char *name = signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
            Say(std::string("stopping (") + name + ")");
        }
        for (auto &relay : relays) {
            relay->Stop();
        }
        nodes.clear();
    }
    driver->Unload();
    yk::usbbus::ReleaseDriver();
    Say("driver unloaded");
    return result;
}

}  // namespace ykmodem
