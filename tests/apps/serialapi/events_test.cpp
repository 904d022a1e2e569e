// Serial events as an application sees them: WaitCommEvent overlapped,
// ended by the event it waits for or by SetCommMask, and the modem's
// carrier and ring as EV_RLSD, EV_RING and GetCommModemStatus.
#include <gtest/gtest.h>

#include <winbase.h>

#include <string>

#include "modem_system.hpp"
#include "yk/sim/at_modem_model.hpp"
#include "yk/threads.hpp"

namespace ykapps {
namespace {

// Runs one modem through carrier up, mask change, carrier down, ring and cancel, with an
// overlapped WaitCommEvent pending at each stage. Port owns the handle and sends the dial string,
// and Ended polls a wait until it finishes. The stages share the port, the mask and one
// OVERLAPPED, and their order matters: carrier can drop only after the dial has raised it.
class Port {
public:
    // Reports no failure itself; the test checks the handle right after construction. DTR is
    // raised here because dropping it is how the test hangs up later.
    Port()
    {
        handle = CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                             nullptr);
        COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
        SetCommTimeouts(handle, &timeouts);
        EscapeCommFunction(handle, SETDTR);
    }
    ~Port() { CloseHandle(handle); }
    // Waits for the write before returning, since the OVERLAPPED lives on this stack frame and
    // must outlast the request.
    void Send(const std::string &text)
    {
        OVERLAPPED o{};
        DWORD n = 0;
        if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &n, &o)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_TRUE(GetOverlappedResult(handle, &o, &n, TRUE));
        }
    }
    HANDLE handle;
};

// Waits (virtual time) until the overlapped wait has ended.
bool Ended(HANDLE handle, OVERLAPPED *o, DWORD *bytes)
{
    for (int i = 0; i < 2000; i++) {
        // FALSE asks without blocking, so a wait that does not end costs 2000 rounds and not a
        // hang.
        if (GetOverlappedResult(handle, o, bytes, FALSE)) {
            return true;
        }
        // ERROR_IO_INCOMPLETE means still pending. Any other code means the request itself failed,
        // which is recorded here; running out of rounds just returns false for the caller to
        // assert.
        if (GetLastError() != ERROR_IO_INCOMPLETE) {
            ADD_FAILURE() << "the wait failed: " << GetLastError();
            return false;
        }
        yk::platform::Sleep(1);
    }
    return false;
}

TEST(SerialApiEvents, CarrierAndRingEndOverlappedWaitsAndSetCommMaskEndsOne)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    auto modem = system.ModelOf<yk::sim::AtModemModel>("COM5");
    // Declared after the system and so destroyed before it: the handle is closed while the system
    // still exists.
    Port port;
    ASSERT_NE(port.handle, INVALID_HANDLE_VALUE);
    // Only these two events can end a wait, so the modem's reply text arriving as input does not.
    ASSERT_TRUE(SetCommMask(port.handle, EV_RLSD | EV_RING));
    DWORD mask = 0;
    ASSERT_TRUE(GetCommMask(port.handle, &mask));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RLSD | EV_RING));
    DWORD status = 0xFFFF;
    ASSERT_TRUE(GetCommModemStatus(port.handle, &status));
    EXPECT_EQ(status & MS_RLSD_ON, 0u);

    // Carrier comes with CONNECT.
    DWORD events = 0;
    OVERLAPPED wait{};
    DWORD bytes = 0;
    // The wait is in place before the dial, so the change of carrier happens while it is pending.
    ASSERT_FALSE(WaitCommEvent(port.handle, &events, &wait));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    port.Send("ATD*99#\r");
    ASSERT_TRUE(Ended(port.handle, &wait, &bytes));
    EXPECT_EQ(events, static_cast<DWORD>(EV_RLSD));
    ASSERT_TRUE(GetCommModemStatus(port.handle, &status));
    EXPECT_NE(status & MS_RLSD_ON, 0u);

    // A new mask ends the wait in progress with no event.
    events = 0xFFFF;
    // The finished request's status must be wiped before the OVERLAPPED is used again.
    wait = OVERLAPPED{};
    ASSERT_FALSE(WaitCommEvent(port.handle, &events, &wait));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Carrier is already on at this point. A wait is for a change, so it must still be pending
    // after this pause.
    yk::platform::Sleep(100);
    EXPECT_FALSE(GetOverlappedResult(port.handle, &wait, &bytes, FALSE));
    // The mask is the same as before; the call alone ends the wait, with events set to 0.
    ASSERT_TRUE(SetCommMask(port.handle, EV_RLSD | EV_RING));
    ASSERT_TRUE(Ended(port.handle, &wait, &bytes));
    EXPECT_EQ(events, 0u);

    // Carrier goes with the hang-up.
    wait = OVERLAPPED{};
    ASSERT_FALSE(WaitCommEvent(port.handle, &events, &wait));
    ASSERT_TRUE(EscapeCommFunction(port.handle, CLRDTR));
    ASSERT_TRUE(Ended(port.handle, &wait, &bytes));
    // EV_RLSD reports the fall as well as the rise. The status bit read next tells which it was.
    EXPECT_EQ(events, static_cast<DWORD>(EV_RLSD));
    ASSERT_TRUE(GetCommModemStatus(port.handle, &status));
    EXPECT_EQ(status & MS_RLSD_ON, 0u);
    // Raises DTR again after the hang-up, before the call comes in.
    ASSERT_TRUE(EscapeCommFunction(port.handle, SETDTR));

    // A call rings.
    wait = OVERLAPPED{};
    ASSERT_FALSE(WaitCommEvent(port.handle, &events, &wait));
    modem->IncomingCall();
    ASSERT_TRUE(Ended(port.handle, &wait, &bytes));
    EXPECT_EQ(events, static_cast<DWORD>(EV_RING));

    // Cancelled, a wait ends as aborted.
    wait = OVERLAPPED{};
    ASSERT_FALSE(WaitCommEvent(port.handle, &events, &wait));
    // TRUE below makes the result call wait until the cancelled request has really ended.
    ASSERT_TRUE(CancelIo(port.handle));
    EXPECT_FALSE(GetOverlappedResult(port.handle, &wait, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

}  // namespace
}  // namespace ykapps
