// The Comm functions against documented Win32 behaviour: DCB round trips and
// the DCBs Windows refuses, the mode strings of BuildCommDCB, control lines
// and break at the device, ClearCommError after an overrun, PurgeComm and
// the port's properties.
#include <gtest/gtest.h>

#include <winbase.h>

#include <cstring>
#include <vector>

#include "modem_system.hpp"
#include "yk/sim/modem_model.hpp"
#include "yk/threads.hpp"

namespace ykapps {
namespace {

// Settings, strings and requests go in through the Comm API, and the results are judged by what
// the API gives back and, for COM5, also by the state of the simulated modem. Dcb builds the
// settings and SameDcb compares them whole. Apart from the mode-string test, which needs no port,
// each test makes its own ModemSystem, brings it up before opening a port and closes the handle at
// the end, so no setting carries over. Bytes read back are the test's own, looped by the port. The
// purge test alone opens its handle overlapped, because it needs a read left pending.
HANDLE Open(const char *name)
{
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Starts from a zeroed DCB, so every field not named here is 0 and the result can be compared byte
// by byte. The last three arguments are Win32 codes passed through unchecked, which lets the
// refusal test build invalid DCBs. fParity follows from the parity code: NOPARITY gives 0,
// EVENPARITY gives 1.
DCB Dcb(DWORD baud, BYTE size, BYTE parity, BYTE stop)
{
    DCB dcb{};
    // GetCommState has to fill this in too: the tests hand it a zeroed DCB, so a length left at 0
    // fails SameDcb.
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = baud;
    // Win32 has no non-binary mode, so this flag must be set in a valid DCB.
    dcb.fBinary = 1;
    dcb.fParity = parity != NOPARITY;
    dcb.ByteSize = size;
    dcb.Parity = parity;
    dcb.StopBits = stop;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // The usual DC1 and DC3. They must differ, which one row of the refusal test breaks on
    // purpose.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    return dcb;
}

// Covers the flag bits and reserved fields along with the named ones, so a bit that was dropped or
// added counts as a difference. It holds only if both sides started zeroed, as Dcb() and `DCB
// got{}` do.
bool SameDcb(const DCB &a, const DCB &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(SerialApiComm, SetCommStateThenGetCommStateGivesTheSameDcbOnBothKindsOfPort)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    // The rows are applied in this order to each port. The last one stays in force, and the line
    // coding check at the end of the test depends on it.
    std::vector<DCB> table;
    table.push_back(Dcb(9600, 8, NOPARITY, ONESTOPBIT));
    table.push_back(Dcb(115200, 7, EVENPARITY, TWOSTOPBITS));
    table.push_back(Dcb(460800, 8, ODDPARITY, ONESTOPBIT));
    table.push_back(Dcb(300, 7, MARKPARITY, ONESTOPBIT));
    table.push_back(Dcb(1200, 8, SPACEPARITY, TWOSTOPBITS));
    // Hardware flow control in both directions: output held by CTS and DSR, input governed through
    // RTS and DTR.
    DCB flow = Dcb(57600, 8, NOPARITY, ONESTOPBIT);
    flow.fOutxCtsFlow = 1;
    flow.fRtsControl = RTS_CONTROL_HANDSHAKE;
    flow.fOutxDsrFlow = 1;
    flow.fDtrControl = DTR_CONTROL_HANDSHAKE;
    flow.fDsrSensitivity = 1;
    flow.fAbortOnError = 1;
    table.push_back(flow);
    // XON/XOFF in both directions with non-zero special characters, each different, so that two
    // swapped fields would show. RTS toggle and DTR disable are modes no other row uses.
    DCB soft = Dcb(19200, 8, NOPARITY, ONESTOPBIT);
    soft.fOutX = 1;
    soft.fInX = 1;
    soft.fTXContinueOnXoff = 1;
    soft.fNull = 1;
    soft.fErrorChar = 1;
    soft.ErrorChar = '?';
    soft.EofChar = 0x1A;
    soft.EvtChar = '\n';
    soft.fRtsControl = RTS_CONTROL_TOGGLE;
    soft.fDtrControl = DTR_CONTROL_DISABLE;
    table.push_back(soft);

    for (const char *name : {"COM5", "COM6"}) {
        HANDLE port = Open(name);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        for (size_t i = 0; i < table.size(); i++) {
            SCOPED_TRACE(std::string(name) + " row " + std::to_string(i));
            // SetCommState takes a non-const pointer. Giving it a copy keeps the row untouched for
            // the comparison below.
            DCB set = table[i];
            ASSERT_TRUE(SetCommState(port, &set)) << GetLastError();
            // Zeroed so that a field GetCommState leaves out reads as 0 instead of holding the
            // previous row's value.
            DCB got{};
            ASSERT_TRUE(GetCommState(port, &got)) << GetLastError();
            EXPECT_TRUE(SameDcb(got, table[i]))
                << "baud " << got.BaudRate << " size " << int(got.ByteSize) << " parity " << int(got.Parity)
                << " stop " << int(got.StopBits) << " dtr " << got.fDtrControl << " rts " << got.fRtsControl;
        }
        EXPECT_TRUE(CloseHandle(port));
    }
    // The modem function's settings reached the device as its line coding:
    // the last row, 19200 8N1.
    auto modem = system.ModelOf<yk::sim::ModemModel>("COM5");
    ASSERT_NE(modem, nullptr);
    // The seven bytes of a USB CDC line coding: the rate in four bytes, low byte first, then stop
    // bits, parity and data bits. They are read after the handle was closed, so the device is
    // expected to keep them past the close.
    auto coding = modem->State()->GetPort(0).lineCoding;
    // 19200 is 0x4B00, so the bytes are 00 4B 00 00 and the sum is 0x4B << 8. The shifts bind
    // tighter than the ORs. In the checks that follow, 0 stands for one stop bit, 0 for no parity
    // and 8 for the data bits.
    EXPECT_EQ(coding[0] | coding[1] << 8 | coding[2] << 16 | coding[3] << 24, 19200);
    EXPECT_EQ(coding[4], 0);
    EXPECT_EQ(coding[5], 0);
    EXPECT_EQ(coding[6], 8);
}

TEST(SerialApiComm, SetCommStateRefusesTheDcbsWindowsRefusesAndKeepsTheSettings)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    HANDLE port = Open("COM5");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // The settings every refusal has to leave in place. No case below uses 38400, so a rate that
    // slipped through can be told apart.
    DCB good = Dcb(38400, 8, NOPARITY, ONESTOPBIT);
    ASSERT_TRUE(SetCommState(port, &good));

    struct Case {
        const char *why;
        DCB dcb;
    };
    std::vector<Case> cases;
    cases.push_back({"4 data bits", Dcb(9600, 4, NOPARITY, ONESTOPBIT)});
    cases.push_back({"9 data bits", Dcb(9600, 9, NOPARITY, ONESTOPBIT)});
    // This row and the next pair a valid size with a valid stop code that do not go together: 2
    // stop bits are not for 5 data bits, and 1.5 are for 5 data bits alone.
    cases.push_back({"5 data bits with 2 stop bits", Dcb(9600, 5, NOPARITY, TWOSTOPBITS)});
    cases.push_back({"8 data bits with 1.5 stop bits", Dcb(9600, 8, NOPARITY, ONE5STOPBITS)});
    // Parity codes run from NOPARITY, 0, to SPACEPARITY, 4, and stop codes from 0 to 2. The 5 here
    // and the 3 in the next row are the first values past each range.
    cases.push_back({"parity code 5", Dcb(9600, 8, 5, ONESTOPBIT)});
    cases.push_back({"stop bits code 3", Dcb(9600, 8, NOPARITY, 3)});
    cases.push_back({"baud rate 0", Dcb(0, 8, NOPARITY, ONESTOPBIT)});
    DCB same = Dcb(9600, 8, NOPARITY, ONESTOPBIT);
    // Rate, size, parity and stop bits are valid in this row, so the refusal has to come from the
    // clashing characters.
    same.fOutX = 1;
    same.XonChar = same.XoffChar = 0x11;
    cases.push_back({"XON and XOFF the same character", same});
    // Valid for Windows, but this port carries only 7 or 8 data bits.
    cases.push_back({"6 data bits (the port refuses)", Dcb(9600, 6, NOPARITY, ONESTOPBIT)});
    for (Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Clears the code left by the case before. Without this, a refusal that set no error would
        // still seem to report ERROR_INVALID_PARAMETER.
        SetLastError(0);
        EXPECT_FALSE(SetCommState(port, &c.dcb));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // Read back after each refusal, so a setting that leaked is reported under the case that
        // caused it. The rows with 4, 9, 5 and 6 data bits would show in ByteSize, for instance.
        DCB got{};
        ASSERT_TRUE(GetCommState(port, &got));
        EXPECT_EQ(got.ByteSize, 8);
        EXPECT_EQ(got.StopBits, ONESTOPBIT);
        EXPECT_EQ(got.Parity, NOPARITY);
    }
    // One look at the rate after the loop covers all the cases: they carry 9600 or 0, and nothing
    // in between sets 38400 again.
    DCB got{};
    ASSERT_TRUE(GetCommState(port, &got));
    EXPECT_EQ(got.BaudRate, 38400u) << "a refused DCB changes nothing before the port sees it";
    // A null DCB is answered with FALSE by both calls; the port is still open and valid here.
    EXPECT_FALSE(SetCommState(port, nullptr));
    EXPECT_FALSE(GetCommState(port, nullptr));
    EXPECT_TRUE(CloseHandle(port));
}

TEST(SerialApiComm, BuildCommDcbParsesTheModeStrings)
{
    // The refused rows give just the text and false. Aggregate initialisation zeroes the rest, and
    // the loop skips those fields. outX is the expected value of both fOutX and fInX.
    struct Case {
        const char *text;
        bool ok;
        DWORD baud;
        BYTE size, parity, stop;
        int outX, ctsFlow, dtr, rts;
    };
    // Both syntaxes are here: positional, as in "96,n,8,1", and name=value, each with an optional
    // port prefix. Short rates expand: 11 is 110, 96 is 9600, 19 is 19200. With no stop bits
    // named, 110 baud gets two and the others one. A trailing x turns on XON/XOFF, and p turns on
    // CTS flow with DTR and RTS handshaking. In the refused rows, 99999999999 does not fit the
    // 32-bit rate and must fail, not wrap around.
    const Case cases[] = {
        {"96,n,8,1", true, 9600, 8, NOPARITY, ONESTOPBIT, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {"COM1:9600,e,7,2,x", true, 9600, 7, EVENPARITY, TWOSTOPBITS, 1, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {"com3: 19,o,8,1,p", true, 19200, 8, ODDPARITY, ONESTOPBIT, 0, 1, DTR_CONTROL_HANDSHAKE,
         RTS_CONTROL_HANDSHAKE},
        {"11,n,8", true, 110, 8, NOPARITY, TWOSTOPBITS, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {"115200,m,8,1.5", true, 115200, 8, MARKPARITY, ONE5STOPBITS, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {"baud=1200 parity=N data=7 stop=2", true, 1200, 7, NOPARITY, TWOSTOPBITS, 0, 0, DTR_CONTROL_ENABLE,
         RTS_CONTROL_ENABLE},
        {"COM2: baud=57600 parity=s data=8 stop=1 xon=on octs=on dtr=hs rts=tg", true, 57600, 8, SPACEPARITY,
         ONESTOPBIT, 1, 1, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE},
        {"baud=110", true, 110, 8, NOPARITY, TWOSTOPBITS, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {"baud=9600 dtr=off rts=off", true, 9600, 8, NOPARITY, ONESTOPBIT, 0, 0, DTR_CONTROL_DISABLE,
         RTS_CONTROL_DISABLE},
        {"", false},
        {"fast", false},
        {"96,q,8,1", false},
        {"96,n,9,1", false},
        {"96,n,8,3", false},
        {"96,n,8,1,z", false},
        {"96,n,8,1,x,extra", false},
        {"baud=", false},
        {"baud=9600 parity=x", false},
        {"baud=9600 colour=blue", false},
        {"baud=99999999999", false},
        {"xon=maybe", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // No accepted row expects 2400, so a parser that returned TRUE without storing the rate
        // would be noticed.
        DCB dcb = Dcb(2400, 8, NOPARITY, ONESTOPBIT);
        const DCB before = dcb;
        SetLastError(0);
        EXPECT_EQ(BuildCommDCBA(c.text, &dcb), c.ok ? TRUE : FALSE);
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            // The whole DCB is compared because a string can go wrong late: in "96,n,8,1,z" four
            // good fields come first, and none of them may have been stored.
            EXPECT_TRUE(SameDcb(dcb, before)) << "a refused string changes nothing";
            continue;
        }
        EXPECT_EQ(dcb.BaudRate, c.baud);
        EXPECT_EQ(dcb.ByteSize, c.size);
        EXPECT_EQ(dcb.Parity, c.parity);
        EXPECT_EQ(dcb.StopBits, c.stop);
        EXPECT_EQ(static_cast<int>(dcb.fOutX), c.outX);
        // XON/XOFF in a mode string is one switch for both directions, so fInX is held to the same
        // expectation as fOutX.
        EXPECT_EQ(static_cast<int>(dcb.fInX), c.outX);
        EXPECT_EQ(static_cast<int>(dcb.fOutxCtsFlow), c.ctsFlow);
        EXPECT_EQ(static_cast<int>(dcb.fDtrControl), c.dtr);
        EXPECT_EQ(static_cast<int>(dcb.fRtsControl), c.rts);
        EXPECT_EQ(dcb.XonChar, before.XonChar) << "what the string does not name stays";
    }
    // The wide form is tried once, on a zeroed DCB this time, and just its rate is checked.
    DCB dcb{};
    EXPECT_TRUE(BuildCommDCBW(u"96,n,8,1", &dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
}

TEST(SerialApiComm, ControlLinesAndBreakReachTheModem)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    auto modem = system.ModelOf<yk::sim::ModemModel>("COM5");
    ASSERT_NE(modem, nullptr);
    HANDLE port = Open("COM5");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // One escape function and what the device must show right after it.
    struct Step {
        DWORD function;
        uint16_t lines;      // DTR bit 0, RTS bit 1 at the device afterwards
        uint16_t breakValue;
    };
    // The steps build on each other: DTR on gives 1, RTS as well gives 3, DTR off leaves 2, the
    // break pair does not touch the lines, and RTS off ends at 0. The first row also expects RTS
    // to be off after the open. A break value of 0xFFFF is the CDC request for a break that lasts
    // until it is cleared.
    const Step steps[] = {
        {SETDTR, 1, 0}, {SETRTS, 3, 0}, {CLRDTR, 2, 0}, {SETBREAK, 2, 0xFFFF}, {CLRBREAK, 2, 0}, {CLRRTS, 0, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.function);
        ASSERT_TRUE(EscapeCommFunction(port, s.function)) << GetLastError();
        EXPECT_EQ(modem->State()->GetPort(0).controlLines, s.lines);
        EXPECT_EQ(modem->State()->GetPort(0).breakState, s.breakValue);
    }
    // The two named functions must have the same effect at the device as SETBREAK and CLRBREAK.
    ASSERT_TRUE(SetCommBreak(port));
    EXPECT_EQ(modem->State()->GetPort(0).breakState, 0xFFFF);
    ASSERT_TRUE(ClearCommBreak(port));
    EXPECT_EQ(modem->State()->GetPort(0).breakState, 0);
    // XON/XOFF by hand is not something this port does.
    EXPECT_FALSE(EscapeCommFunction(port, SETXOFF));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // 42 is no function code at all, while SETXOFF is a real one this port does not carry out.
    // Both end in the same error.
    EXPECT_FALSE(EscapeCommFunction(port, 42));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(EscapeCommFunction(port, RESETDEV));

    // A DCB the port refuses leaves the lines where the application put
    // them since the last DCB it took.
    DCB taken = Dcb(9600, 8, NOPARITY, ONESTOPBIT);  // DTR and RTS on
    // Both control modes are ENABLE, so taking this DCB raises DTR and RTS: 1 + 2 = 3. CLRDTR then
    // moves the lines away from what the DCB says, which is the state the refusal must keep.
    ASSERT_TRUE(SetCommState(port, &taken));
    EXPECT_EQ(modem->State()->GetPort(0).controlLines, 3);
    ASSERT_TRUE(EscapeCommFunction(port, CLRDTR));
    // Six data bits satisfy the Win32 rules, so it is the port that turns this DCB down. Going
    // back to the modes of the last accepted DCB would raise DTR again and give 3; the expected 2
    // is RTS alone.
    DCB refused = Dcb(9600, 6, NOPARITY, ONESTOPBIT);
    refused.fDtrControl = DTR_CONTROL_DISABLE;
    EXPECT_FALSE(SetCommState(port, &refused));
    EXPECT_EQ(modem->State()->GetPort(0).controlLines, 2) << "DTR stays off, RTS on";
    EXPECT_TRUE(CloseHandle(port));
}

// With ContinueOnOverflow the port drops what its ring cannot hold: the
// application learns of it once, as CE_RXOVER, with the input level.
TEST(SerialApiComm, ClearCommErrorReportsAnOverrunOnceWithTheQueueLevels)
{
    // The driver's configuration is handed over when the system is constructed, so it has to be
    // filled in first.
    SystemOptions options;
    options.driverConfig = 0x1 | 0x4000 | 0x8000;
    ModemSystem system(options);
    ASSERT_TRUE(system.Up());
    HANDLE port = Open("COM5");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMPROP prop{};
    // The test takes the ring size from the port itself; everything below is measured against
    // dwMaxRxQueue.
    ASSERT_TRUE(GetCommProperties(port, &prop));
    ASSERT_GT(prop.dwMaxRxQueue, 0u);

    // 99 is no expected result, so the 0 checked below must have been written by the call.
    DWORD errors = 99;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(stat.cbInQue, 0u);

    // More than the ring holds comes back while nobody reads.
    const std::vector<uint8_t> sent = RandomBytes(prop.dwMaxRxQueue + 64 * 1024, 9);
    DWORD written = 0;
    // The write succeeds in full although not all of it can be kept on the way back. Whatever the
    // ring size, at least 64 KB more return than fit.
    ASSERT_TRUE(WriteFile(port, sent.data(), static_cast<DWORD>(sent.size()), &written, nullptr));
    ASSERT_EQ(written, sent.size());
    // Asking would clear the error: give the data time to arrive instead.
    yk::platform::Sleep(2000);
    // Error and queue level come from the same call, because a second one would find the error
    // already cleared.
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(errors, static_cast<DWORD>(CE_RXOVER));
    // Allows for a ring not filled to its last byte. The division comes first and rounds down: a
    // ring of 4096 gives 409 * 9 = 3681.
    EXPECT_GT(stat.cbInQue, prop.dwMaxRxQueue / 10 * 9);
    EXPECT_LE(stat.cbInQue, prop.dwMaxRxQueue);
    EXPECT_EQ(stat.cbOutQue, 0u);
    EXPECT_FALSE(stat.fEof);
    ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
    EXPECT_EQ(errors, 0u) << "reported once";

    // What was kept is the start of the stream.
    const DWORD kept = stat.cbInQue;
    // MAXDWORD with both totals 0 makes a read return at once with whatever is queued, so a read
    // of 0 bytes below means the ring is empty.
    COMMTIMEOUTS quick{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &quick));
    std::vector<uint8_t> back;
    // Takes the ring in pieces of up to 8192 bytes. Each piece is cut to the count actually read
    // before it is appended.
    for (;;) {
        std::vector<uint8_t> chunk(8192);
        DWORD read = 0;
        ASSERT_TRUE(ReadFile(port, chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr));
        if (read == 0) {
            break;
        }
        back.insert(back.end(), chunk.begin(), chunk.begin() + read);
    }
    ASSERT_EQ(back.size(), kept);
    // Compares the first `kept` bytes of the stream. sent is longer than the ring and therefore
    // longer than back, so the comparison stays inside it.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), sent.begin()));
    EXPECT_TRUE(CloseHandle(port));
}

TEST(SerialApiComm, PurgeCommEmptiesTheInputAndAbortsWaitingReads)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    HANDLE port = CreateFileA("COM6", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                              nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const std::vector<uint8_t> sent = RandomBytes(700, 2);
    OVERLAPPED w{};
    DWORD n = 0;
    if (!WriteFile(port, sent.data(), static_cast<DWORD>(sent.size()), &n, &w)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    // Waits for the write in both cases, finished or pending, and puts the final count in n.
    ASSERT_TRUE(GetOverlappedResult(port, &w, &n, TRUE));
    COMSTAT stat{};
    // The bytes take time to loop back. Purging before all 700 have arrived would let late ones
    // turn up in the queue that must read 0 afterwards. The loop gives up after 1000 tries and
    // leaves the verdict to the assertion.
    for (int i = 0; i < 1000 && stat.cbInQue < sent.size(); i++) {
        ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
        yk::platform::Sleep(1);
    }
    ASSERT_EQ(stat.cbInQue, sent.size());
    ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR));
    ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);

    // All zero means no time-outs: a read waits until its buffer is full. With the queue just
    // emptied, the read below can end only through the purge.
    COMMTIMEOUTS none{};
    ASSERT_TRUE(SetCommTimeouts(port, &none));
    uint8_t buffer[32];
    OVERLAPPED r{};
    ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, &n, &r));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // The abort flags act on requests, whereas the clear flags used above act on queued bytes. The
    // waiting GetOverlappedResult then returns because the read has been ended.
    ASSERT_TRUE(PurgeComm(port, PURGE_RXABORT | PURGE_TXABORT));
    EXPECT_FALSE(GetOverlappedResult(port, &r, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // The four purge flags occupy bits 0x1 to 0x8, so 0x10 is the first one that means nothing.
    EXPECT_FALSE(PurgeComm(port, 0x10));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The port goes on working after the purges.
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    if (!WriteFile(port, ping, sizeof ping, &n, &w)) {
        ASSERT_TRUE(GetOverlappedResult(port, &w, &n, TRUE));
    }
    // A total limit of one second replaces the endless wait, so a lost "ping" shows as a short
    // count and not as a hang.
    COMMTIMEOUTS total{0, 0, 1000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &total));
    if (!ReadFile(port, buffer, sizeof ping, &n, &r)) {
        ASSERT_TRUE(GetOverlappedResult(port, &r, &n, TRUE));
    }
    EXPECT_EQ(n, sizeof ping);
    EXPECT_EQ(std::memcmp(buffer, ping, sizeof ping), 0);
    EXPECT_TRUE(CloseHandle(port));
}

TEST(SerialApiComm, PropertiesQueueSizesAndImmediateCharacters)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    HANDLE port = Open("COM5");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMPROP prop{};
    ASSERT_TRUE(GetCommProperties(port, &prop));
    // 64 is the size of a COMMPROP in bytes.
    EXPECT_EQ(prop.wPacketLength, 64);
    EXPECT_EQ(prop.wPacketVersion, 2);
    EXPECT_EQ(prop.dwServiceMask, static_cast<DWORD>(SP_SERIALCOMM));
    EXPECT_EQ(prop.dwProvSubType, static_cast<DWORD>(PST_RS232));
    // BAUD_USER says that the rate is programmable and not limited to a list of fixed ones.
    EXPECT_EQ(prop.dwMaxBaud, static_cast<DWORD>(BAUD_USER));
    EXPECT_EQ(prop.dwCurrentRxQueue, prop.dwMaxRxQueue);
    // Win32 treats the sizes as a recommendation. The success is what counts here; the queue is
    // not measured again.
    EXPECT_TRUE(SetupComm(port, 4096, 4096));

    COMMTIMEOUTS total{0, 0, 1000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &total));
    // The character loops back like written data, and the one-second limit set above keeps the
    // read from waiting forever if it does not.
    ASSERT_TRUE(TransmitCommChar(port, 'Z'));
    uint8_t back = 0;
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(port, &back, 1, &n, nullptr));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(back, 'Z');
    EXPECT_TRUE(FlushFileBuffers(port));
    EXPECT_TRUE(CloseHandle(port));
    // The handle value is still in the variable but no longer names an open port, so the call must
    // fail with the handle error.
    EXPECT_FALSE(GetCommProperties(port, &prop));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace ykapps
