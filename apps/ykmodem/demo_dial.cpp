// The application in `ykmodem demo`: a program opens the modem port with
// the Win32 serial API, dials with AT commands, exchanges data in the call,
// sees the carrier come and go as events it waited for, and hangs up by
// dropping DTR (quicker than the +++ escape, whose guard times are a second
// each on the real clock). It then leaves the port idle: the driver suspends
// the modem, and the program's next write brings it back.
#include "commands.hpp"

#include <winbase.h>

#include "yk/threads.hpp"

#include <algorithm>
#include <random>
#include <vector>

namespace ykmodem {
namespace {

// The modem port opened for overlapped I/O, so that a WaitCommEvent can be
// pending while the program talks to the modem.
class ModemPort {
public:
    explicit ModemPort(const std::string &name)
        : handle_(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr))
    {
    }
    ~ModemPort() { Close(); }
    ModemPort(const ModemPort &) = delete;
    ModemPort &operator=(const ModemPort &) = delete;

    bool Open() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return handle_; }
    bool Close()
    {
        bool closed = Open() && CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

    bool Write(const void *data, DWORD size)
    {
        OVERLAPPED o{};
        DWORD done = 0;
        if (!WriteFile(handle_, data, size, &done, &o) &&
            (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(handle_, &o, &done, TRUE))) {
            return false;
        }
        return done == size;
    }
    bool Write(const std::string &text) { return Write(text.data(), static_cast<DWORD>(text.size())); }

    // What arrives within the read time-outs (nothing: empty).
    std::vector<uint8_t> Read(DWORD max)
    {
        std::vector<uint8_t> buffer(max);
        OVERLAPPED o{};
        DWORD done = 0;
        if (!ReadFile(handle_, buffer.data(), max, &done, &o) &&
            (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(handle_, &o, &done, TRUE))) {
            done = 0;
        }
        buffer.resize(done);
        return buffer;
    }

    // The modem's answer, up to and with `end` (or what came in ten reads).
    std::string Until(const std::string &end)
    {
        std::string got;
        for (int i = 0; i < 10 && got.find(end) == std::string::npos; i++) {
            std::vector<uint8_t> bytes = Read(256);
            got.append(bytes.begin(), bytes.end());
        }
        return got;
    }

    // Starts an overlapped WaitCommEvent.
    bool BeginWait()
    {
        wait_ = OVERLAPPED{};
        events_ = 0;
        return !WaitCommEvent(handle_, &events_, &wait_) && GetLastError() == ERROR_IO_PENDING;
    }
    // The events that ended the wait; 0 when it did not end within 5 s.
    DWORD EndWait()
    {
        DWORD bytes = 0;
        for (int ms = 0; ms < 5000; ms++) {
            if (GetOverlappedResult(handle_, &wait_, &bytes, FALSE)) {
                return events_;
            }
            if (GetLastError() != ERROR_IO_INCOMPLETE) {
                return 0;
            }
            yk::platform::Sleep(1);
        }
        CancelIo(handle_);
        GetOverlappedResult(handle_, &wait_, &bytes, TRUE);
        return 0;
    }

    bool Carrier()
    {
        DWORD status = 0;
        return GetCommModemStatus(handle_, &status) && (status & MS_RLSD_ON) != 0;
    }

private:
    HANDLE handle_;
    OVERLAPPED wait_{};
    DWORD events_ = 0;
};

// "ATZ\r\r\nOK\r\n" after "ATZ\r": "OK" (the echo and blank lines dropped,
// the lines of a longer answer joined with " | ").
std::string Answer(const std::string &command, std::string reply)
{
    if (reply.rfind(command, 0) == 0) {
        reply.erase(0, command.size());
    }
    std::string text;
    size_t start = 0;
    while (start < reply.size()) {
        size_t end = reply.find("\r\n", start);
        std::string line = reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) {
            text += (text.empty() ? "" : " | ") + line;
        }
        start = end == std::string::npos ? reply.size() : end + 2;
    }
    return text.empty() ? "(nothing)" : text;
}

void Step(std::ostream &out, const std::string &sent, const std::string &answer)
{
    std::string line = "  > " + sent;
    line.resize(std::max<size_t>(line.size() + 1, 16), ' ');
    out << line << "< " << answer << "\n";
    out.flush();
}

}  // namespace

bool DemoDial(std::ostream &out, const std::string &comName, const std::function<int()> &modemPowerState)
{
    ModemPort port(comName);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    bool configured = port.Open() && GetCommState(port.Handle(), &dcb) && BuildCommDCBA("115200,n,8,1", &dcb);
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    // A read returns 50 ms after the last byte that came, or after 2 s.
    COMMTIMEOUTS timeouts{50, 0, 2000, 0, 0};
    configured = configured && SetCommState(port.Handle(), &dcb) && SetCommTimeouts(port.Handle(), &timeouts) &&
                 SetCommMask(port.Handle(), EV_RLSD);
    if (!configured) {
        out << "An application could not open and set up " << comName << " (error " << GetLastError() << ").\n";
        return false;
    }
    out << "An application opens " << comName
        << " with the Win32 serial API: 115200 8N1, DTR on, waiting for carrier changes (EV_RLSD).\n";
    out << "It talks to the modem with AT commands:\n";

    bool ok = true;
    for (const char *command : {"ATZ", "ATE0", "ATI"}) {
        std::string line = std::string(command) + "\r";
        std::string answer = port.Write(line) ? Answer(line, port.Until("OK\r\n")) : "(write failed)";
        Step(out, command, answer);
        ok = ok && answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "OK") == 0;
    }

    bool waiting = port.BeginWait();
    std::string answer = port.Write("ATD*99#\r") ? Answer("ATD*99#\r", port.Until("CONNECT\r\n")) : "(write failed)";
    Step(out, "ATD*99#", answer);
    ok = ok && answer == "CONNECT";
    if (waiting && port.EndWait() == EV_RLSD && port.Carrier()) {
        out << "  event: carrier (RLSD) up - WaitCommEvent ended with EV_RLSD, GetCommModemStatus shows MS_RLSD_ON\n";
    } else {
        out << "  no carrier event came\n";
        ok = false;
    }

    // Data in the call goes to the network, whose peer sends it back.
    std::mt19937 random(15);
    std::vector<uint8_t> sent(8192);
    for (uint8_t &b : sent) {
        b = static_cast<uint8_t>(random());
    }
    std::vector<uint8_t> back;
    for (size_t offset = 0; offset < sent.size(); offset += 4096) {
        if (!port.Write(sent.data() + offset, 4096)) {
            break;
        }
        while (back.size() < offset + 4096) {
            std::vector<uint8_t> bytes = port.Read(4096);
            if (bytes.empty()) {
                break;
            }
            back.insert(back.end(), bytes.begin(), bytes.end());
        }
    }
    bool exact = back == sent;
    out << "  data: " << sent.size() << " random bytes sent in the call, " << back.size()
        << " came back from the network peer" << (exact ? ", byte-exact" : ", NOT the bytes sent") << "\n";
    ok = ok && exact;

    waiting = port.BeginWait();
    answer = EscapeCommFunction(port.Handle(), CLRDTR) ? Answer("", port.Until("NO CARRIER\r\n")) : "(failed)";
    Step(out, "(DTR dropped)", answer);
    ok = ok && answer == "NO CARRIER";
    if (waiting && port.EndWait() == EV_RLSD && !port.Carrier()) {
        out << "  event: carrier (RLSD) down - WaitCommEvent ended with EV_RLSD, MS_RLSD_ON is gone\n";
    } else {
        out << "  the carrier did not go\n";
        ok = false;
    }

    // Nothing moves now: after the idle time the driver asks the hub for a
    // selective suspend and the modem goes to a low-power state.
    out << "The application leaves " << comName << " open and idle.\n";
    for (int ms = 0; ms < 4000 * static_cast<int>(kDemoIdleSeconds) && modemPowerState() == 1; ms += 10) {
        yk::platform::Sleep(10);
    }
    int idleState = modemPowerState();
    if (idleState > 1) {
        out << "  idle: nothing sent for " << kDemoIdleSeconds << " s - the driver suspended the modem (D"
            << idleState - 1 << ")\n";
    } else {
        out << "  the modem was not suspended\n";
        ok = false;
    }
    answer = port.Write("AT\r") ? Answer("AT\r", port.Until("OK\r\n")) : "(write failed)";
    Step(out, "AT", answer);
    ok = ok && answer == "OK";
    if (modemPowerState() == 1) {
        out << "  the write woke the modem (D0) and went through\n";
    } else {
        out << "  the modem is still suspended\n";
        ok = false;
    }
    bool closed = port.Close();
    out << "The application closes " << comName << (closed ? "" : " (the close failed)") << ".\n";
    return ok && closed;
}

}  // namespace ykmodem
