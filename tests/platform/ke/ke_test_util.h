// Small helpers shared by the kernel-core tests.
#pragma once

#include <wdm.h>

inline LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

inline NTSTATUS WaitMs(PVOID object, LONGLONG ms)
{
    LARGE_INTEGER t = RelativeMs(ms);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &t);
}
