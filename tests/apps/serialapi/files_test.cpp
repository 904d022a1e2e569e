// The file functions on the modem's ports: opening by the names Windows
// accepts, bytes through the looping modem, overlapped requests with
// GetOverlappedResult, and CancelIo on reads and writes in flight.
#include <gtest/gtest.h>

#include <winbase.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "modem_system.hpp"
#include "yk/sim/scripted_model.hpp"
#include "yk/threads.hpp"

namespace ykapps {
namespace {

// Ports are opened by name and driven with ReadFile and WriteFile, first synchronously and then
// overlapped. Most tests send known bytes, let the port loop them back and compare, while the last
// one scripts the device so that a write stays stuck. Each test makes its own ModemSystem and
// brings it up before opening a port. The time-outs set on a handle decide how its reads end, so
// they are set before a read that has to wait: a total limit where a read may come up short, none
// where it must stay pending.
HANDLE Open(const char *name, DWORD flags = 0)
{
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// The limit on a read is multiplier times size plus constant. The multiplier is 0, so a read of
// any size ends after constantMs at the latest. Zeros in the last two fields leave writes without
// a limit.
void SetTotalTimeout(HANDLE port, DWORD constantMs)
{
    COMMTIMEOUTS timeouts{0, 0, constantMs, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts)) << GetLastError();
}

TEST(SerialApiFiles, CreateFileTakesThePortNamesWindowsTakesAndReportsFailuresAsWin32Errors)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    struct Case {
        const char *name;
        DWORD error;  // ERROR_SUCCESS: opens
    };
    const Case cases[] = {
        {"COM5", ERROR_SUCCESS},
        {"\\\\.\\COM6", ERROR_SUCCESS},
        {"\\\\.\\COM7", ERROR_SUCCESS},
        {"COM9", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\COM12", ERROR_FILE_NOT_FOUND},
        {"", ERROR_PATH_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An odd value to start from: a successful open must set the last error to ERROR_SUCCESS
        // too, not leave it alone.
        SetLastError(12345);
        HANDLE port = Open(c.name);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.error == ERROR_SUCCESS) {
            ASSERT_NE(port, INVALID_HANDLE_VALUE);
            // A port is opened by one application at a time: the port
            // answers a second open with STATUS_DEVICE_BUSY.
            EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
            EXPECT_TRUE(CloseHandle(port));
            // The first close has to make the handle value invalid, so the second fails with
            // ERROR_INVALID_HANDLE.
            EXPECT_FALSE(CloseHandle(port)) << "closed twice";
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        } else {
            EXPECT_EQ(port, INVALID_HANDLE_VALUE);
        }
    }
    // The wide form, and a disposition that would create a file.
    HANDLE wide = CreateFileW(u"COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(wide, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(wide));
    // COM5 is closed again by now, so this refusal comes from the disposition and not from a busy
    // port.
    EXPECT_EQ(CreateFileA("COM5", GENERIC_READ, 0, nullptr, 2 /* CREATE_ALWAYS */, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    DWORD moved = 7;
    uint8_t byte = 0;
    // A value that no open returned. Read and write must both reject it before touching the port.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xBAD));
    EXPECT_FALSE(ReadFile(bogus, &byte, 1, &moved, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(WriteFile(bogus, &byte, 1, &moved, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Random sizes, written and read back through each looping port, byte-exact
// and in order.
TEST(SerialApiFiles, BytesComeBackExactlyThroughTheLoopingPorts)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    // A fixed seed gives the same lengths in every run, so a failing round can be repeated.
    std::mt19937 random(15);
    for (const char *name : {"COM5", "COM6"}) {
        SCOPED_TRACE(name);
        HANDLE port = Open(name);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        SetTotalTimeout(port, 5000);
        for (int round = 0; round < 12; round++) {
            // Between 1 and 6000 bytes. The round number seeds the content, so bytes left over
            // from an earlier round would not pass for this one's.
            std::vector<uint8_t> sent = RandomBytes(1 + random() % 6000, static_cast<uint32_t>(round));
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(port, sent.data(), static_cast<DWORD>(sent.size()), &written, nullptr));
            ASSERT_EQ(written, sent.size());
            // Sixteen bytes of room beyond what was sent: the read cannot fill up, and surplus
            // bytes from the port would show in the count.
            std::vector<uint8_t> back(sent.size() + 16);
            DWORD read = 0;
            // More asked than there is: the total time-out ends the read
            // with what came, and that is success.
            ASSERT_TRUE(ReadFile(port, back.data(), static_cast<DWORD>(back.size()), &read, nullptr))
                << GetLastError();
            ASSERT_EQ(read, sent.size());
            back.resize(read);
            ASSERT_TRUE(back == sent) << "round " << round;
        }
        EXPECT_TRUE(CloseHandle(port));
    }
}

// A writer thread and a reader thread on one overlapped handle: every byte
// back, in order.
TEST(SerialApiFiles, AWriterAndAReaderOnOneOverlappedHandleLoseNothing)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    HANDLE port = Open("COM6", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    SetTotalTimeout(port, 5000);
    const std::vector<uint8_t> sent = RandomBytes(96 * 1024, 7);
    // Written by the writer thread and read by the main thread, hence atomic. The thread reports
    // through this flag and the test judges it after the join.
    std::atomic<bool> writeFailed{false};
    yk::platform::HostThread writer([&] {
        std::mt19937 random(3);
        for (size_t offset = 0; offset < sent.size();) {
            // Cuts the last piece to what is left: at offset 98000 of the 98304 bytes, at most 304
            // are written.
            size_t size = std::min<size_t>(1 + random() % 3000, sent.size() - offset);
            OVERLAPPED o{};
            DWORD written = 0;
            if (!WriteFile(port, sent.data() + offset, static_cast<DWORD>(size), &written, &o) &&
                GetLastError() != ERROR_IO_PENDING) {
                writeFailed = true;
                return;
            }
            // Waits for each write before the next starts. This keeps the pieces in order and lets
            // the OVERLAPPED go out of scope after its request has ended. A short write counts as
            // a failure.
            if (!GetOverlappedResult(port, &o, &written, TRUE) || written != size) {
                writeFailed = true;
                return;
            }
            offset += size;
        }
    });
    std::vector<uint8_t> received;
    std::mt19937 random(4);
    while (received.size() < sent.size()) {
        // Read sizes come from a different seed and range than the write sizes, so the two sides'
        // request borders do not line up.
        std::vector<uint8_t> buffer(1 + random() % 4000);
        OVERLAPPED o{};
        DWORD read = 0;
        if (!ReadFile(port, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &o)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_TRUE(GetOverlappedResult(port, &o, &read, TRUE)) << GetLastError();
        }
        if (read == 0) {
            break;  // five seconds without data
        }
        received.insert(received.end(), buffer.begin(), buffer.begin() + read);
    }
    // The flag and the totals are looked at after the writer has finished, also when the loop
    // above stopped early.
    writer.Join();
    EXPECT_FALSE(writeFailed.load());
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_TRUE(CloseHandle(port));
}

TEST(SerialApiFiles, AnOverlappedReadPendsUntilDataAndGetOverlappedResultReportsIt)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    // The diagnostic port loops the bytes back.
    HANDLE port = Open("COM6", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS none{};  // a read waits until it is full
    ASSERT_TRUE(SetCommTimeouts(port, &none));

    uint8_t buffer[8] = {};
    OVERLAPPED read{};
    DWORD count = 99;
    ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, &count, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // While a request runs, Internal holds STATUS_PENDING; on success it becomes 0 and
    // InternalHigh holds the byte count, as checked further down.
    EXPECT_EQ(read.Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING)));
    yk::platform::Sleep(1000);
    // FALSE returns at once. A second has passed without data, and the read must still be pending
    // with no time-out set.
    EXPECT_FALSE(GetOverlappedResult(port, &read, &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    // An overlapped handle needs an OVERLAPPED.
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, &count, nullptr));
    // The refused call must not disturb the read already pending on the same buffer, which still
    // completes below.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A carriage return, a zero and 0xFF are included to show that bytes pass unaltered. Eight
    // bytes are exactly what the pending read asks for, so their arrival ends it.
    const uint8_t data[8] = {'A', 'T', '\r', 0, 0xFF, 1, 2, 3};
    OVERLAPPED write{};
    DWORD written = 0;
    if (!WriteFile(port, data, sizeof data, &written, &write)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_TRUE(GetOverlappedResult(port, &write, &written, TRUE));
    EXPECT_EQ(written, sizeof data);
    ASSERT_TRUE(GetOverlappedResult(port, &read, &count, TRUE)) << GetLastError();
    EXPECT_EQ(count, sizeof data);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), std::vector<uint8_t>(data, data + 8));
    EXPECT_EQ(read.Internal, 0u);
    EXPECT_EQ(read.InternalHigh, sizeof data);
    // Asked again, the same result.
    count = 0;
    EXPECT_TRUE(GetOverlappedResult(port, &read, &count, FALSE));
    EXPECT_EQ(count, sizeof data);
    EXPECT_TRUE(CloseHandle(port));
}

// Closing a handle ends its overlapped requests and their OVERLAPPEDs say
// so; an OVERLAPPED used again on another handle reports the new request.
TEST(SerialApiFiles, ClosingAHandleEndsItsOverlappedRequestsAndLeavesNothingBehind)
{
    ModemSystem system;
    ASSERT_TRUE(system.Up());
    HANDLE first = Open("COM6", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS none{};
    ASSERT_TRUE(SetCommTimeouts(first, &none));
    uint8_t buffer[4] = {};
    OVERLAPPED ov{};
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(first, buffer, sizeof buffer, &count, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // The read is still pending when the handle goes. No wait follows, so the OVERLAPPED must
    // already carry its final status when CloseHandle returns.
    ASSERT_TRUE(CloseHandle(first));
    // Cast to ULONG first because the status is a signed 32-bit value with its top bit set:
    // 0xC0000120 widened directly to 64 bits would become 0xFFFFFFFFC0000120.
    EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_CANCELLED)));

    HANDLE second = Open("COM6", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    const uint8_t data[4] = {'p', 'o', 'n', 'g'};
    OVERLAPPED write{};
    if (!WriteFile(second, data, sizeof data, &count, &write)) {
        ASSERT_TRUE(GetOverlappedResult(second, &write, &count, TRUE));
    }
    COMSTAT stat{};
    // Once all four bytes are queued, the read below can be met in full at once. It does not
    // depend on time-outs, which this test did not set on the second handle.
    for (int i = 0; i < 1000 && stat.cbInQue < sizeof data; i++) {
        ASSERT_TRUE(ClearCommError(second, nullptr, &stat));
        yk::platform::Sleep(1);
    }
    ASSERT_EQ(stat.cbInQue, sizeof data);
    // The same OVERLAPPED that ended as cancelled. Its result must now be looked up on the second
    // handle and show the new read.
    ov = OVERLAPPED{};
    if (!ReadFile(second, buffer, sizeof buffer, &count, &ov)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_TRUE(GetOverlappedResult(second, &ov, &count, TRUE)) << GetLastError();
    EXPECT_EQ(count, sizeof data);
    EXPECT_EQ(std::memcmp(buffer, data, sizeof data), 0);
    EXPECT_TRUE(CloseHandle(second));
}

// Requests in flight end with ERROR_OPERATION_ABORTED: an overlapped read,
// a synchronous read in another thread, and a write the device never takes.
TEST(SerialApiFiles, CancelIoAbortsReadsAndWritesInFlight)
{
    SystemOptions options;
    options.models = {"", "scripted"};  // COM6 under the test's control
    ModemSystem system(options);
    ASSERT_TRUE(system.Up());
    auto device = system.ModelOf<yk::sim::ScriptedModel>("COM6");
    ASSERT_NE(device, nullptr);

    HANDLE port = Open("COM6", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS none{};
    ASSERT_TRUE(SetCommTimeouts(port, &none));
    uint8_t buffer[16];
    OVERLAPPED read{};
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, &count, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    // Queued before the write is issued, so that the device holds the transfer open and the write
    // cannot finish by itself.
    device->QueueTransfer(0x03, yk::sim::ScriptedModel::Response::NeverComplete());
    const std::vector<uint8_t> data = RandomBytes(300, 1);
    OVERLAPPED write{};
    DWORD written = 0;
    ASSERT_FALSE(WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &written, &write));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Waits until the device really has the transfer; otherwise the cancel might meet a write that
    // had not got that far.
    for (int i = 0; i < 1000 && device->NeverPending() == 0; i++) {
        yk::platform::Sleep(1);
    }
    ASSERT_EQ(device->NeverPending(), 1u) << "the write is on the bus";

    // One call ends both requests pending on the handle, the read with no data and the write stuck
    // at the device.
    ASSERT_TRUE(CancelIo(port));
    EXPECT_FALSE(GetOverlappedResult(port, &read, &count, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(GetOverlappedResult(port, &write, &written, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_TRUE(CloseHandle(port));

    // A synchronous handle: the reader thread blocks in ReadFile until the
    // main thread cancels.
    HANDLE sync = Open("COM6");
    ASSERT_NE(sync, INVALID_HANDLE_VALUE);
    // Without time-outs and with nothing sent, the reader's four-byte read has no end of its own.
    ASSERT_TRUE(SetCommTimeouts(sync, &none));
    // -1 is neither TRUE nor FALSE and marks a read that has not returned yet.
    std::atomic<int> result{-1};
    std::atomic<DWORD> error{0};
    yk::platform::HostThread reader([&] {
        uint8_t b[4];
        DWORD n = 0;
        result = ReadFile(sync, b, sizeof b, &n, nullptr);
        // The last error belongs to the thread that made the call, so the reader has to fetch it
        // itself.
        error = GetLastError();
    });
    yk::platform::Sleep(2000);
    EXPECT_EQ(result.load(), -1) << "still reading";
    // The blocked request was issued by the reader thread, so the cancel has to reach across
    // threads. The join below would hang if it did not.
    ASSERT_TRUE(CancelIo(sync));
    reader.Join();
    EXPECT_EQ(result.load(), FALSE);
    EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_TRUE(CloseHandle(sync));
}

}  // namespace
}  // namespace ykapps
