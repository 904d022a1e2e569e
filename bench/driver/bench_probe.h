// What the read benchmark needs to know of the driver: the number of L2
// buffers a port ended up with. Kernel code; plain types only.
#pragma once

#include <wdm.h>

#include <cstdint>

extern "C" uint32_t YkBenchL2Buffers(PDEVICE_OBJECT deviceOfStack);
