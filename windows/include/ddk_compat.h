/*
 * ddk_compat.h - what mingw-w64's DDK headers lack for this driver, and
 * nothing else. The Windows build puts it in front of every driver source
 * (-include), so the driver's own #include lines stay those of a WDK build.
 *
 * It includes no DDK header itself: a source that defines INITGUID before
 * its first #include must still be the first to pull in guiddef.h, and the
 * macros below expand only where the driver uses them, after wdm.h.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>

/* intrin.h (pulled in by ddk/wdm.h) and ddk/wdm.h both define
 * InterlockedBitTestAndSet/Reset; C++ rejects the second definition. Mark
 * intrin.h's as present so that wdm.h's own are the ones compiled. */
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#ifdef __cplusplus
extern "C" {
#endif

/* Formatted output exported by ntoskrnl.exe. A WDK build declares these
 * through the kernel's C headers; the DDK headers here declare none. */
__declspec(dllimport) int __cdecl sprintf(char *Buffer, const char *Format, ...);
__declspec(dllimport) int __cdecl _vsnprintf(char *Buffer, size_t Count, const char *Format, va_list ArgList);

/* ddk/usbdlib.h declares the USBD routines without C linkage, so C++ callers
 * would import mangled names USBD.SYS does not export. A first declaration
 * with C linkage fixes the linkage of the header's later ones. */
struct _USB_CONFIGURATION_DESCRIPTOR;
struct _USB_INTERFACE_DESCRIPTOR;
struct _USBD_INTERFACE_LIST_ENTRY;
struct _URB;
__declspec(dllimport) struct _USB_INTERFACE_DESCRIPTOR *__stdcall USBD_ParseConfigurationDescriptorEx(
    struct _USB_CONFIGURATION_DESCRIPTOR *ConfigurationDescriptor, void *StartPosition, long InterfaceNumber,
    long AlternateSetting, long InterfaceClass, long InterfaceSubClass, long InterfaceProtocol);
__declspec(dllimport) struct _URB *__stdcall USBD_CreateConfigurationRequestEx(
    struct _USB_CONFIGURATION_DESCRIPTOR *ConfigurationDescriptor, struct _USBD_INTERFACE_LIST_ENTRY *InterfaceList);

#ifdef __cplusplus
}
#endif

/* The registration flag a WMI provider returns from its QueryWmiRegInfo
 * routine when its instance names come from its PDO: the WDK's wmistr.h
 * defines it, mingw-w64 ships no wmistr.h. */
#define WMIREG_FLAG_INSTANCE_PDO 0x00000020

/* Serial enumerator controls: ntddser.h of the WDK defines them, mingw-w64
 * has them only in the user-mode winioctl.h. */
#define IOCTL_SERENUM_EXPOSE_HARDWARE CTL_CODE(FILE_DEVICE_SERENUM, 128, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERENUM_REMOVE_HARDWARE CTL_CODE(FILE_DEVICE_SERENUM, 129, METHOD_BUFFERED, FILE_ANY_ACCESS)

/* The 16550 modem status bits of IOCTL_SERIAL_GET_MODEMSTATUS: ntddser.h of
 * the WDK defines them, mingw-w64's does not. */
#define SERIAL_MSR_DCTS 0x01
#define SERIAL_MSR_DDSR 0x02
#define SERIAL_MSR_TERI 0x04
#define SERIAL_MSR_DDCD 0x08
#define SERIAL_MSR_CTS 0x10
#define SERIAL_MSR_DSR 0x20
#define SERIAL_MSR_RI 0x40
#define SERIAL_MSR_DCD 0x80
