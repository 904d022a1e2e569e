// RtlCompareMemory and RtlAssert.
#include "internal/verifier.h"

#include <wdm.h>

extern "C" SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length)
{
    if (Length == 0) return 0;
    if (Source1 == nullptr || Source2 == nullptr) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, YK_CALLER(), "RtlCompareMemory: %s is NULL",
                             Source1 == nullptr ? "Source1" : "Source2");
        return 0;
    }
    auto *a = static_cast<const unsigned char *>(Source1);
    auto *b = static_cast<const unsigned char *>(Source2);
    SIZE_T n = 0;
    while (n < Length && a[n] == b[n]) ++n;
    return n;
}

// A failed assertion prints the usual debugger banner and is reported like a
// bug check: the verifier stops the process unless a test records it.
extern "C" VOID RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PSTR MutableMessage)
{
    const char *assertion = VoidFailedAssertion ? static_cast<const char *>(VoidFailedAssertion) : "(null)";
    const char *file = VoidFileName ? static_cast<const char *>(VoidFileName) : "(null)";
    const char *message = MutableMessage ? MutableMessage : "";
    DbgPrint("\n*** Assertion failed: %s%s\n***   Source File: %s, line %lu\n\n", message, assertion, file,
             LineNumber);
    yk::verifier::Report(yk::verifier::Rule::BugCheck, YK_CALLER(), "Assertion failed: %s%s (%s, line %lu)",
                         message, assertion, file, static_cast<unsigned long>(LineNumber));
}
