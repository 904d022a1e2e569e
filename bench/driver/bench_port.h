// What the write benchmark needs of the driver's port record. Kernel code
// next to the driver; plain types for the benchmark.
#pragma once

#include <wdm.h>

extern "C" {
// The port device object of an FDO of the driver.
PDEVICE_OBJECT YkBenchPortOf(PDEVICE_OBJECT fdo);
// Leaves the closed port `count` of its write slots (as if no more could
// be allocated), or gives it all of them back.
void YkBenchSetWriteSlots(PDEVICE_OBJECT portDO, ULONG count);
ULONG YkBenchWriteSlots(PDEVICE_OBJECT portDO);
}
