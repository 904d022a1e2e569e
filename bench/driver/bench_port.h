// What the data-path benchmarks need of the driver's records. Kernel code
// next to the driver; plain types for the benchmarks.
#pragma once

#include <wdm.h>

extern "C" {
// The port device object of an FDO of the driver.
PDEVICE_OBJECT YkBenchPortOf(PDEVICE_OBJECT fdo);
// Leaves the closed port `count` of its write slots (as if no more could
// be allocated), or gives it all of them back.
void YkBenchSetWriteSlots(PDEVICE_OBJECT portDO, ULONG count);
ULONG YkBenchWriteSlots(PDEVICE_OBJECT portDO);
// The number of L2 buffers the port of the driver's FDO in the stack of
// `deviceOfStack` ended up with (0 when there is none).
ULONG YkBenchL2Buffers(PDEVICE_OBJECT deviceOfStack);
}
