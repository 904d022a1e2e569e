// DbgPrint and the debug log: lines, partial lines, the 512-byte limit,
// threads.
#include <gtest/gtest.h>

#include <wdm.h>

#include <yk/debuglog.hpp>
#include <yk/verifier.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using yk::platform::DebugLines;
using Lines = std::vector<std::string>;

// The log outlives a single test, so it is emptied before each one. The tests then compare its
// entire contents, or exact counts, instead of searching for their own lines.
class DebugLog : public testing::Test {
protected:
    void SetUp() override { yk::platform::ClearDebugLog(); }
};

TEST_F(DebugLog, EachCompletedLineIsKeptFormatted)
{
    DbgPrint("<%s> Vendor Config Info ------ \n", "ykmodem");
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "    MinInPktSize:        %ld\n", 64);
    // A single call can complete several lines. The newline itself is not stored, but the spaces
    // before it are, as the first expected line shows.
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "two\nlines\n");
    EXPECT_EQ(DebugLines(), (Lines{"<ykmodem> Vendor Config Info ------ ", "    MinInPktSize:        64", "two",
                                   "lines"}));
    EXPECT_EQ(yk::platform::CountDebugLines("Config"), 1u);
    // Counts matching lines, not occurrences, and is case-sensitive: "MinInPktSize" holds two of
    // the letter but adds one, and "two" adds none.
    EXPECT_EQ(yk::platform::CountDebugLines("i"), 3u);
    yk::platform::ClearDebugLog();
    EXPECT_TRUE(DebugLines().empty());
}

TEST_F(DebugLog, PartialLineWaitsForItsNewline)
{
    DbgPrint("abc");
    EXPECT_TRUE(DebugLines().empty());
    // One call both finishes the open line and starts the next: "abc" joins "def", and "ghi" stays
    // hidden until a newline arrives. A newline with nothing open gives an empty line.
    DbgPrint("def\nghi");
    EXPECT_EQ(DebugLines(), Lines{"abcdef"});
    DbgPrint("\n");
    EXPECT_EQ(DebugLines(), (Lines{"abcdef", "ghi"}));
    DbgPrint("\n");
    EXPECT_EQ(DebugLines(), (Lines{"abcdef", "ghi", ""}));
}

// Turns ordinary arguments into the va_list that vDbgPrintEx takes. The status is saved first so
// that va_end runs before returning.
ULONG CallV(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    ULONG status = vDbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, format, args);
    va_end(args);
    return status;
}

TEST_F(DebugLog, VariadicListFormsAreCaptured)
{
    EXPECT_EQ(CallV("%s=%u\n", "retries", 500u), STATUS_SUCCESS);
    EXPECT_EQ(DebugLines(), Lines{"retries=500"});
}

TEST_F(DebugLog, OnePrintSendsAtMost512Bytes)
{
    std::string text(600, 'x');
    DbgPrint("%s\n", text.c_str());
    // The newline was past the limit: the 512 bytes are still an open line.
    EXPECT_TRUE(DebugLines().empty());
    DbgPrint("\n");
    ASSERT_EQ(DebugLines().size(), 1u);
    EXPECT_EQ(DebugLines()[0], std::string(512, 'x'));

    yk::platform::ClearDebugLog();
    // 511 characters plus the newline make exactly 512 bytes, so the line is completed by the same
    // call.
    std::string fits(511, 'y');
    DbgPrint("%s\n", fits.c_str());
    EXPECT_EQ(DebugLines(), Lines{fits});
}

TEST_F(DebugLog, PartialLinesOfDifferentThreadsDoNotMix)
{
    // The two promises force the overlap: A leaves its line open, B then writes a whole line, and
    // only afterwards may A finish. Lines are listed in order of completion, so B's comes first
    // although A started earlier.
    std::promise<void> firstHalfDone, otherDone;
    std::thread a([&] {
        DbgPrint("A1 ");
        firstHalfDone.set_value();
        otherDone.get_future().wait();
        DbgPrint("A2\n");
    });
    firstHalfDone.get_future().wait();
    std::thread b([&] {
        DbgPrint("B1 ");
        DbgPrint("B2\n");
        otherDone.set_value();
    });
    b.join();
    a.join();
    EXPECT_EQ(DebugLines(), (Lines{"B1 B2", "A1 A2"}));
}

TEST_F(DebugLog, ConcurrentPrintersLoseNoLine)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) DbgPrint("thread %d line %d\n", t, i);
        });
    }
    for (auto &th : threads) th.join();
    auto lines = DebugLines();
    // Needs kMaxDebugLines to be at least 2000, or the oldest lines would be dropped.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // Lines of different threads may interleave freely, but those of one thread must appear in the
    // order printed. The counter advances only on that thread's lines, so a lost, repeated or
    // swapped line breaks the match.
    for (int t = 0; t < kThreads; ++t) {
        int next = 0;
        std::string prefix = "thread " + std::to_string(t) + " line ";
        for (const auto &l : lines) {
            if (l.rfind(prefix, 0) == 0) {
                EXPECT_EQ(l, prefix + std::to_string(next));
                ++next;
            }
        }
        EXPECT_EQ(next, kLines);
    }
}

TEST_F(DebugLog, KeepsTheMostRecentLinesWhenFull)
{
    // Ten lines more than the log holds push out 0 to 9, which leaves "10" as the oldest.
    const size_t total = yk::platform::kMaxDebugLines + 10;
    for (size_t i = 0; i < total; ++i) DbgPrint("%Iu\n", i);
    auto lines = DebugLines();
    ASSERT_EQ(lines.size(), yk::platform::kMaxDebugLines);
    EXPECT_EQ(lines.front(), "10");
    EXPECT_EQ(lines.back(), std::to_string(total - 1));
    EXPECT_EQ(yk::platform::DroppedDebugLines(), 10u);
}

TEST_F(DebugLog, EchoWritesCompletedLinesToStderr)
{
    yk::platform::SetDebugEcho(true);
    testing::internal::CaptureStderr();
    DbgPrint("echo %d", 1);
    DbgPrint(" done\n");
    std::string err = testing::internal::GetCapturedStderr();
    // Echo is a global switch that the fixture doesn't reset, so it is turned off here to keep
    // later tests from writing to stderr.
    yk::platform::SetDebugEcho(false);
    EXPECT_EQ(err, "echo 1 done\n");
}

TEST_F(DebugLog, AssertionBannerIsPrinted)
{
    yk::platform::ViolationRecorder recorder;
    RtlAssert(const_cast<char *>("Count > 0"), const_cast<char *>("read.c"), 7, nullptr);
    EXPECT_TRUE(recorder.Saw("BUGCHECK"));
    EXPECT_EQ(yk::platform::CountDebugLines("*** Assertion failed: Count > 0"), 1u);
    EXPECT_EQ(yk::platform::CountDebugLines("***   Source File: read.c, line 7"), 1u);
}

TEST_F(DebugLog, NullFormatIsReported)
{
    yk::platform::ViolationRecorder recorder;
    // A null format fails with a status, adds a violation and leaves no line, not even an empty
    // one.
    EXPECT_NE(DbgPrint(nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(recorder.Saw("NULL_PARAMETER"));
    EXPECT_TRUE(DebugLines().empty());
}

}  // namespace
