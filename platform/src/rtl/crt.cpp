// The kernel C run-time's sprintf family. _snprintf follows the Microsoft
// contract: when the text fits with room to spare it is NUL-terminated and
// its length returned; when it fills the buffer exactly it is stored without
// a NUL and its length returned; when it does not fit, Count bytes are stored
// without a NUL and -1 is returned. _snprintf(NULL, 0, ...) returns the
// length the text needs.
#include "internal/verifier.h"
#include "rtl/format.h"

#include <wdm.h>

#include <climits>

namespace {

int Finish(const yk::rtl::FormatSink &sink, size_t count)
{
    if (sink.total < count) {
        sink.buffer[sink.total] = 0;
        return static_cast<int>(sink.total);
    }
    if (sink.total == count) return static_cast<int>(sink.total);
    return -1;
}

}  // namespace

extern "C" int _ykcrt_vsnprintf(char *Buffer, size_t Count, const char *Format, va_list ArgList)
{
    if (Format == nullptr) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, YK_CALLER(), "_vsnprintf: Format is NULL");
        return -1;
    }
    if (Buffer == nullptr && Count != 0) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, YK_CALLER(),
                             "_vsnprintf: Buffer is NULL with Count %zu", Count);
        return -1;
    }
    yk::rtl::FormatSink sink{Buffer, Count};
    yk::rtl::FormatV(sink, Format, ArgList);
    if (Buffer == nullptr) return sink.total > INT_MAX ? -1 : static_cast<int>(sink.total);
    return Finish(sink, Count);
}

extern "C" int _ykcrt_snprintf(char *Buffer, size_t Count, const char *Format, ...)
{
    if (Format == nullptr || (Buffer == nullptr && Count != 0)) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, YK_CALLER(), "_snprintf: %s is NULL",
                             Format == nullptr ? "Format" : "Buffer");
        return -1;
    }
    va_list args;
    va_start(args, Format);
    yk::rtl::FormatSink sink{Buffer, Count};
    yk::rtl::FormatV(sink, Format, args);
    va_end(args);
    if (Buffer == nullptr) return sink.total > INT_MAX ? -1 : static_cast<int>(sink.total);
    return Finish(sink, Count);
}

// sprintf has no bound, as in C: the caller sizes the buffer.
extern "C" int _ykcrt_sprintf(char *Buffer, const char *Format, ...)
{
    if (Buffer == nullptr || Format == nullptr) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, YK_CALLER(), "sprintf: %s is NULL",
                             Buffer == nullptr ? "Buffer" : "Format");
        return -1;
    }
    va_list args;
    va_start(args, Format);
    yk::rtl::FormatSink sink{Buffer, SIZE_MAX};
    yk::rtl::FormatV(sink, Format, args);
    va_end(args);
    Buffer[sink.total] = 0;
    return static_cast<int>(sink.total);
}
