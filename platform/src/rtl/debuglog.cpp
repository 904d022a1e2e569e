// DbgPrint, DbgPrintEx, vDbgPrintEx and the debug log behind them.
//
// One call sends at most 512 bytes of text, as on Windows; the rest of a
// longer message is dropped. Every component and level is captured (no
// DbgPrintEx filtering), so that tests see all the output a driver makes.
// Callable at any IRQL and from any thread: the text is formatted on the
// caller's stack and the log's lock is held only to append.
#include "internal/verifier.h"
#include "rtl/format.h"

#include <yk/debuglog.hpp>

#include <wdm.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr size_t kMaxPrint = 512;

struct DebugLog {
    std::mutex lock;
    std::deque<std::string> lines;
    std::map<std::thread::id, std::string> partial;
    size_t dropped = 0;
    bool echo = false;
};

DebugLog &Log()
{
    static DebugLog &log = [] () -> DebugLog & {
        auto *l = new DebugLog;  // never destroyed: threads may print at exit
        const char *env = std::getenv("YK_DEBUG_ECHO");
        l->echo = env != nullptr && env[0] != 0 && !(env[0] == '0' && env[1] == 0);
        return *l;
    }();
    return log;
}

void Append(const char *text, size_t length)
{
    DebugLog &log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    auto id = std::this_thread::get_id();
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '\n') continue;
        std::string line;
        auto it = log.partial.find(id);
        if (it != log.partial.end()) {
            line = std::move(it->second);
            log.partial.erase(it);
        }
        line.append(text + start, i - start);
        if (log.echo) {
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fputc('\n', stderr);
        }
        log.lines.push_back(std::move(line));
        if (log.lines.size() > yk::platform::kMaxDebugLines) {
            log.lines.pop_front();
            ++log.dropped;
        }
        start = i + 1;
    }
    if (start < length) log.partial[id].append(text + start, length - start);
}

ULONG Print(const char *routine, const void *site, const char *format, va_list args)
{
    if (format == nullptr) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, site, "%s: Format is NULL", routine);
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    char buffer[kMaxPrint];
    yk::rtl::FormatSink sink{buffer, sizeof(buffer)};
    yk::rtl::FormatV(sink, format, args);
    // A NUL produced by %c ends the message, as it would in the kernel's
    // NUL-terminated buffer.
    size_t length = 0;
    while (length < sink.stored && buffer[length] != 0) ++length;
    Append(buffer, length);
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG status = Print("DbgPrint", YK_CALLER(), Format, args);
    va_end(args);
    return status;
}

extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG status = Print("DbgPrintEx", YK_CALLER(), Format, args);
    va_end(args);
    return status;
}

extern "C" ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCCH Format, va_list arglist)
{
    return Print("vDbgPrintEx", YK_CALLER(), Format, arglist);
}

namespace yk::platform {

std::vector<std::string> DebugLines()
{
    DebugLog &log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    return {log.lines.begin(), log.lines.end()};
}

void ClearDebugLog()
{
    DebugLog &log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    log.lines.clear();
    log.partial.clear();
    log.dropped = 0;
}

void SetDebugEcho(bool echo)
{
    DebugLog &log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    log.echo = echo;
}

size_t CountDebugLines(std::string_view substring)
{
    DebugLog &log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    size_t n = 0;
    for (const auto &line : log.lines) {
        if (line.find(substring) != std::string::npos) ++n;
    }
    return n;
}

size_t DroppedDebugLines()
{
    DebugLog &log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.dropped;
}

}  // namespace yk::platform
