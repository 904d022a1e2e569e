// The kernel debug output (DbgPrint and friends) as the host side sees it:
// every completed line is kept in an inspectable log and may be echoed to
// stderr. A DbgPrint that does not end its text with '\n' leaves a partial
// line that is kept, per calling thread, until a later print completes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace yk::platform {

// Completed lines, oldest first, without their '\n'. The log keeps the most
// recent kMaxDebugLines lines.
inline constexpr size_t kMaxDebugLines = 100000;
std::vector<std::string> DebugLines();
// Forgets every line and every partial line.
void ClearDebugLog();
// Echo each completed line to stderr (default: off, or on when the
// environment variable YK_DEBUG_ECHO is set to a non-empty value other
// than "0").
void SetDebugEcho(bool echo);
// Number of kept lines that contain `substring`.
size_t CountDebugLines(std::string_view substring);
// Lines dropped because the log was full.
size_t DroppedDebugLines();

}  // namespace yk::platform
