// Bounded descriptor walking shared by the USBD library routines.
#pragma once

#include <usbspec.h>

namespace yk::usbd {

// True when the descriptor at pos has a readable header and all of its
// bLength (at least 2) bytes lie before end.
bool DescriptorFits(const UCHAR *pos, const UCHAR *end);

// The descriptor after the one at pos, or nullptr when the one at pos does
// not fit (its successor may itself not fit: check with DescriptorFits).
const UCHAR *NextDescriptor(const UCHAR *pos, const UCHAR *end);

// One past the last byte of the configuration (wTotalLength, never less than
// the configuration descriptor itself).
const UCHAR *ConfigurationEnd(const USB_CONFIGURATION_DESCRIPTOR *config);

}  // namespace yk::usbd
