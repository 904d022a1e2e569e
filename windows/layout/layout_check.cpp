/*
 * layout_check.cpp - compiled by the Windows build against mingw-w64's DDK
 * headers: every record the driver shares with the system must have the
 * size, and each listed field the offset and size, that the platform
 * headers give it (platform_layout.inc, written by platform_layout). A
 * difference stops the build and names the record, the field and both
 * values. It is compiled as the driver is and once more as a checked build
 * (DBG=1), for the records whose layout depends on it. Nothing of this file
 * ends up in the driver.
 */
#include <wdm.h>
#include <ntddser.h>
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <wmilib.h>
#include <wmistr.h>

namespace {

/* A difference fails inside the instantiation, whose context shows both
 * figures ("In instantiation of Same<208, 216>") and the line of
 * platform_layout.inc naming the record and field. */
template <unsigned long long Windows, unsigned long long Platform>
struct Same {
    static_assert(Windows == Platform, "mingw-w64 and the platform headers lay this out differently");
    static constexpr bool value = true;
};

} // namespace

#define YK_EXPECT_SIZE(Type, Bytes) static_assert(Same<sizeof(Type), Bytes>::value, "sizeof(" #Type ")");
#define YK_EXPECT_FIELD(Type, Member, Offset, Bytes)                                                     \
    static_assert(Same<offsetof(Type, Member), Offset>::value, "offset of " #Type "." #Member);          \
    static_assert(Same<sizeof(((Type *)nullptr)->Member), Bytes>::value, "size of " #Type "." #Member);
#define YK_EXPECT_OFFSET(Type, Member, Offset) \
    static_assert(Same<offsetof(Type, Member), Offset>::value, "offset of " #Type "." #Member);

#include "platform_layout.inc"
