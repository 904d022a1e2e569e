// The read time-out classes of COMMTIMEOUTS as Windows documents them, on
// the virtual clock: how many bytes a ReadFile returns and when, with some
// bytes already waiting and more arriving later or not at all. A time-out is
// success with fewer bytes.
#include <gtest/gtest.h>

#include <winbase.h>

#include <vector>

#include "modem_system.hpp"
#include "yk/clock.hpp"
#include "yk/threads.hpp"

namespace ykapps {
namespace {

// Dividing by 10000 turns the interrupt time's 100 ns units into whole milliseconds, the unit of
// the time-outs and of afterMs.
uint64_t NowMs()
{
    return yk::platform::InterruptTime() / 10000;
}


// One port stays open for the whole table, so each case first clears what the previous one left,
// sets its time-outs, fills the input queue, and only then starts the timed read. Every byte read
// is one that the case itself wrote, since the port loops its output back.
TEST(SerialApiTimeouts, EachClassReturnsWhatAndWhenWindowsSays)
{
    struct Case {
        const char *what;
        COMMTIMEOUTS timeouts;
        DWORD waiting;     // bytes in the input queue when the read starts
        DWORD later;       // bytes written 100 ms into the read (0: none)
        DWORD asked;
        DWORD got;
        uint64_t afterMs;  // when the read returns
    };
    const DWORD M = MAXDWORD;
    // The time-outs stand in the order interval, read multiplier, read constant, then the two for
    // writes, which stay 0. With {0, 10, 300} and 20 bytes asked the read ends after 10 x 20 + 300
    // = 500 ms: the multiplier counts the bytes asked for, not the 2 that wait. With an interval
    // of 50 and an empty queue the first bytes come at 100 ms, and only then does the interval
    // start, which gives 150.
    const Case cases[] = {
        {"interval MAX, totals 0: at once with what is there", {M, 0, 0, 0, 0}, 5, 0, 20, 5, 0},
        {"interval MAX, totals 0: at once, nothing there", {M, 0, 0, 0, 0}, 0, 0, 20, 0, 0},
        {"interval and multiplier MAX, constant 500: at once with data", {M, M, 500, 0, 0}, 3, 0, 20, 3, 0},
        {"... no data: the first bytes to come", {M, M, 500, 0, 0}, 0, 4, 20, 4, 100},
        {"... nothing comes: empty after the constant", {M, M, 500, 0, 0}, 0, 0, 20, 0, 500},
        {"total: constant + multiplier x asked", {0, 10, 300, 0, 0}, 2, 0, 20, 2, 500},
        {"total: a full read ends at once", {0, 10, 300, 0, 0}, 20, 0, 20, 20, 0},
        {"total: bytes coming later count", {0, 0, 400, 0, 0}, 2, 6, 20, 8, 400},
        {"interval: ends 50 ms after the last byte", {50, 0, 0, 0, 0}, 4, 0, 20, 4, 50},
        {"interval: later bytes restart it", {50, 0, 0, 0, 0}, 0, 3, 20, 3, 150},
        {"interval and total, nothing comes: the total", {200, 0, 120, 0, 0}, 0, 0, 20, 0, 120},
        // Where this port differs from a UART's driver: once a read holds
        // bytes, only the interval times it, even past the total time.
        {"interval and total, bytes there: the interval alone", {200, 0, 120, 0, 0}, 3, 0, 20, 3, 200},
    };
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    // The open must be overlapped: a case with later bytes writes them from this same thread while
    // its read is still pending.
    HANDLE port =
        CreateFileA("COM6", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR));
        // SetCommTimeouts takes a pointer to non-const, so the const table row is copied first.
        COMMTIMEOUTS timeouts = c.timeouts;
        ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
        COMMTIMEOUTS back{};
        ASSERT_TRUE(GetCommTimeouts(port, &back));
        EXPECT_EQ(back.ReadIntervalTimeout, c.timeouts.ReadIntervalTimeout);
        EXPECT_EQ(back.ReadTotalTimeoutConstant, c.timeouts.ReadTotalTimeoutConstant);

        const std::vector<uint8_t> first = RandomBytes(c.waiting, 1);
        const std::vector<uint8_t> second = RandomBytes(c.later, 2);
        if (!first.empty()) {
            OVERLAPPED w{};
            DWORD n = 0;
            // FALSE from an overlapped write normally means that it is pending. The wait keeps w
            // and the data alive until the write has finished with them.
            if (!WriteFile(port, first.data(), static_cast<DWORD>(first.size()), &n, &w)) {
                ASSERT_TRUE(GetOverlappedResult(port, &w, &n, TRUE));
            }
            COMSTAT stat{};
            // A finished write does not mean that the bytes have come back, so the queue is polled
            // until they have. This happens before the start time is taken and does not count
            // towards the read.
            for (int i = 0; i < 1000 && stat.cbInQue < c.waiting; i++) {
                ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
                yk::platform::Sleep(1);
            }
            ASSERT_EQ(stat.cbInQue, c.waiting);
        }
        std::vector<uint8_t> buffer(c.asked);
        OVERLAPPED r{};
        DWORD got = 0;
        const uint64_t start = NowMs();
        // A read that ends at once has already filled in got. Only a pending one goes through
        // GetOverlappedResult, and only then are the later bytes written.
        bool pending = !ReadFile(port, buffer.data(), c.asked, &got, &r);
        if (pending) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            if (!second.empty()) {
                yk::platform::Sleep(100);
                OVERLAPPED w{};
                DWORD n = 0;
                if (!WriteFile(port, second.data(), static_cast<DWORD>(second.size()), &n, &w)) {
                    ASSERT_TRUE(GetOverlappedResult(port, &w, &n, TRUE));
                }
            }
            ASSERT_TRUE(GetOverlappedResult(port, &r, &got, TRUE)) << GetLastError();
        }
        const uint64_t elapsed = NowMs() - start;
        EXPECT_EQ(got, c.got);
        // The tolerance is 20 ms either way, less than the gaps between the outcomes to be told
        // apart, such as 100 and 150.
        EXPECT_NEAR(static_cast<double>(elapsed), static_cast<double>(c.afterMs), 20.0);
        std::vector<uint8_t> expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        // Both sides are cut to the count returned, so this check is about content and order; the
        // count has its own check above.
        expected.resize(got);
        buffer.resize(got);
        EXPECT_TRUE(buffer == expected);
    }
    EXPECT_TRUE(CloseHandle(port));
}

// No time-outs at all: a read waits for as long as it takes.
TEST(SerialApiTimeouts, WithoutTimeoutsAReadWaitsUntilItIsFull)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    HANDLE port =
        CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS none{};
    ASSERT_TRUE(SetCommTimeouts(port, &none));
    std::vector<uint8_t> buffer(10);
    OVERLAPPED r{};
    DWORD got = 0;
    // The read has to pend here, as nothing has been written yet; the rest of the test relies on r
    // being in flight.
    ASSERT_FALSE(ReadFile(port, buffer.data(), 10, &got, &r));
    const uint8_t part[] = {1, 2, 3, 4};
    OVERLAPPED w{};
    DWORD n = 0;
    if (!WriteFile(port, part, sizeof part, &n, &w)) {
        ASSERT_TRUE(GetOverlappedResult(port, &w, &n, TRUE));
    }
    // Five minutes is far beyond the 500 ms of the longest case in the table, so a default
    // time-out applied by mistake would show.
    yk::platform::Sleep(5 * 60 * 1000);
    // With FALSE the call does not wait. ERROR_IO_INCOMPLETE tells a read still pending with 4 of
    // its 10 bytes from one that has failed.
    EXPECT_FALSE(GetOverlappedResult(port, &r, &got, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    const uint8_t rest[] = {5, 6, 7, 8, 9, 10};
    // Using w and n again is allowed because the first write has completed by now, either at once
    // or in the wait above.
    if (!WriteFile(port, rest, sizeof rest, &n, &w)) {
        ASSERT_TRUE(GetOverlappedResult(port, &w, &n, TRUE));
    }
    ASSERT_TRUE(GetOverlappedResult(port, &r, &got, TRUE));
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(CloseHandle(port));
}

}  // namespace
}  // namespace ykapps
