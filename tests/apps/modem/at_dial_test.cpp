// An application dials the built-in modem's AT interpreter through the
// driver with the Win32 serial API: commands and answers, ATD*99# and data
// through the network peer byte-exact, the +++ escape on the virtual clock,
// ATH, DTR dropped and an incoming call.
#include <gtest/gtest.h>

#include <winbase.h>

#include <string>
#include <vector>

#include "modem_system.hpp"
#include "yk/sim/at_modem_model.hpp"
#include "yk/threads.hpp"

namespace ykapps {
namespace {

class Dialer {
public:
    explicit Dialer(ModemSystem &system) : modem(system.ModelOf<yk::sim::AtModemModel>("COM5"))
    {
        port = CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DCB dcb{};
        if (port == INVALID_HANDLE_VALUE || !GetCommState(port, &dcb) || !BuildCommDCBA("115200,n,8,1", &dcb) ||
            !SetCommState(port, &dcb)) {
            ADD_FAILURE() << "the port did not open: " << GetLastError();
        }
        // A read returns what has come within 200 ms of the last byte.
        COMMTIMEOUTS timeouts{200, 0, 2000, 0, 0};
        SetCommTimeouts(port, &timeouts);
    }
    ~Dialer()
    {
        if (port != INVALID_HANDLE_VALUE) {
            CloseHandle(port);
        }
    }

    void Send(const std::string &text)
    {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(port, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        ASSERT_EQ(written, text.size());
    }
    // What the modem answers until `end` has come (or 10 s pass).
    std::string Until(const std::string &end)
    {
        std::string got;
        for (int i = 0; i < 20 && got.find(end) == std::string::npos; i++) {
            char buffer[256];
            DWORD read = 0;
            if (!ReadFile(port, buffer, sizeof buffer, &read, nullptr)) {
                ADD_FAILURE() << "ReadFile: " << GetLastError();
                break;
            }
            got.append(buffer, read);
        }
        return got;
    }
    std::string Command(const std::string &line, const std::string &end = "OK\r\n")
    {
        Send(line);
        return Until(end);
    }

    std::shared_ptr<yk::sim::AtModemModel> modem;
    HANDLE port = INVALID_HANDLE_VALUE;
};

TEST(AtModemThroughTheDriver, DialsExchangesDataEscapesAndHangsUp)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    Dialer d(system);
    ASSERT_NE(d.modem, nullptr);
    EXPECT_EQ(d.Command("AT\r"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(d.Command("ATE0\r"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(d.Command("AT+CGDCONT=1,\"IP\",\"internet\"\r"), "\r\nOK\r\n");
    EXPECT_EQ(d.Command("AT+CPIN?;+CSQ\r"), "\r\n+CPIN: READY\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    EXPECT_EQ(d.Command("ATD*99#\r", "CONNECT\r\n"), "\r\nCONNECT\r\n");
    EXPECT_TRUE(d.modem->Interpreter().Online());

    // Binary data through the network peer, in pieces, byte-exact.
    const std::vector<uint8_t> sent = RandomBytes(48 * 1024, 99);
    std::vector<uint8_t> back;
    for (size_t offset = 0; offset < sent.size(); offset += 4096) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(d.port, sent.data() + offset, 4096, &written, nullptr));
        std::vector<uint8_t> buffer(4096);
        DWORD read = 0;
        while (back.size() < offset + 4096) {
            ASSERT_TRUE(ReadFile(d.port, buffer.data(), 4096, &read, nullptr));
            ASSERT_GT(read, 0u) << "the data stopped coming at " << back.size();
            back.insert(back.end(), buffer.begin(), buffer.begin() + read);
        }
    }
    ASSERT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent);

    // The escape: a second of silence, +++, a second of silence.
    yk::platform::Sleep(1100);
    d.Send("+++");
    yk::platform::Sleep(1100);
    EXPECT_EQ(d.Until("OK\r\n"), "\r\nOK\r\n");
    EXPECT_FALSE(d.modem->Interpreter().Online());
    EXPECT_TRUE(d.modem->Interpreter().Carrier());
    EXPECT_EQ(d.Command("ATH\r", "CARRIER\r\n"), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(d.modem->Interpreter().Carrier());
    EXPECT_EQ(d.Command("ATJ\r", "ERROR\r\n"), "\r\nERROR\r\n");
}

TEST(AtModemThroughTheDriver, DroppingDtrHangsUpAndACallRings)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    Dialer d(system);
    ASSERT_NE(d.modem, nullptr);
    EXPECT_EQ(d.Command("ATE0\r"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(d.Command("ATD*99***1#\r", "CONNECT\r\n"), "\r\nCONNECT\r\n");
    ASSERT_TRUE(EscapeCommFunction(d.port, CLRDTR));
    EXPECT_EQ(d.Until("CARRIER\r\n"), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(d.modem->Interpreter().Carrier());
    ASSERT_TRUE(EscapeCommFunction(d.port, SETDTR));

    d.modem->IncomingCall();
    EXPECT_EQ(d.Until("RING\r\n"), "\r\nRING\r\n");
    EXPECT_EQ(d.Command("ATA\r", "CONNECT\r\n"), "\r\nCONNECT\r\n");
    d.Send("hello");
    EXPECT_EQ(d.Until("hello"), "hello");
    // Closing the port drops DTR: the call ends.
    CloseHandle(d.port);
    d.port = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 100 && d.modem->Interpreter().Carrier(); i++) {
        yk::platform::Sleep(10);
    }
    EXPECT_FALSE(d.modem->Interpreter().Carrier());
}

}  // namespace
}  // namespace ykapps
