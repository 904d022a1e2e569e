// What the driver decided for a port, read from the port itself. Built as
// kernel code next to the driver; this header uses plain types only.
#pragma once

#include <wdm.h>

#include <cstdint>

extern "C" {

struct YkProbePortView {
    bool found;
    uint8_t deviceType;  // 1 CDC-TYPE, 3 SERIAL, 4 CONTROL, 0xFF NONE, 0 not configured
    uint16_t deviceState;
    uint16_t commInterface;
    uint8_t dataInterface;
    uint8_t bulkInEndpoint, bulkOutEndpoint, interruptEndpoint;  // 0: none
    uint16_t selectedInterfaces;                                 // bit n: interface n
    uint8_t configurationValue, configurationAttributes;
    uint8_t mdlmSignature, framingQuerySent, writeFraming;
    uint8_t remoteWakeupEnabled;
};

// The port of the stack whose top is `top` (the FDO the driver attached).
void YkProbePort(PDEVICE_OBJECT top, YkProbePortView *view);
}
