/*
 * banners.cpp - the banner printed when the port has been classified: its
 * type, the driver version, the port name, the interfaces and endpoints.
 */
#include "usb/usb_requests.h"
#include "core/driver.h"

// Yields 0 when PipeAt finds no pipe, so a banner shows 0x0 for a missing endpoint instead of
// reading through a null pointer.
static ULONG EndpointAddress(PDEVICE_EXTENSION Ext, ULONG InterfaceNumber, ULONG PipeIndex)
{
    PUSBD_PIPE_INFORMATION pipe = PipeAt(Ext, InterfaceNumber, PipeIndex);

    return pipe != NULL ? pipe->EndpointAddress : 0;
}

// The two bulk endpoints are looked up in the data interface and the interrupt endpoint in the
// communications interface, because a pipe index counts only within its own interface.
static VOID PrintCdcBanner(PDEVICE_EXTENSION Ext)
{
    DbgPrint("\n   ============ Loaded ==========\n");
    DbgPrint("   | Device Type: CDC-TYPE      |\n");
    // %-10s pads to ten characters but does not cut: a longer string is printed whole and pushes
    // the right border out.
    DbgPrint("   |   Version: %-10s      |\n", ZR_DRIVER_VERSION);
    DbgPrint("   |   Device:  %-10s      |\n", Ext->PortNameAnsi);
    // The first number is a constant 0, not a value of the port. The casts give %02d the int it
    // takes from a variable argument list; interface 5 prints as 05.
    DbgPrint("   |   IF: CT%02d-CC%02d-DA%02d       |\n", 0, (int)Ext->CommInterfaceNumber,
             (int)Ext->DataInterfaceNumber);
    DbgPrint("   |============================|\n");
    DbgPrint("      EP(0x%x, 0x%x, 0x%x)\n", EndpointAddress(Ext, Ext->DataInterfaceNumber, Ext->BulkInPipeIndex),
             EndpointAddress(Ext, Ext->DataInterfaceNumber, Ext->BulkOutPipeIndex),
             EndpointAddress(Ext, Ext->CommInterfaceNumber, Ext->InterruptPipeIndex));
}

static VOID PrintSerialBanner(PDEVICE_EXTENSION Ext)
{
    DbgPrint("\n   ============== Loaded ===========\n");
    DbgPrint("   | DeviceType: SERIAL            |\n");
    DbgPrint("   |   Version: %-10s         |\n", ZR_DRIVER_VERSION);
    DbgPrint("   |   Device:  %-10s         |\n", Ext->PortNameAnsi);
    DbgPrint("   |   IF: CT%02d-CC%02d-DA%02d          |\n", 0, (int)Ext->CommInterfaceNumber,
             (int)Ext->DataInterfaceNumber);
    DbgPrint("   |===============================|\n");
    DbgPrint("      EP(0x%x, 0x%x)\n", EndpointAddress(Ext, Ext->DataInterfaceNumber, Ext->BulkInPipeIndex),
             EndpointAddress(Ext, Ext->DataInterfaceNumber, Ext->BulkOutPipeIndex));
}

static VOID PrintControlBanner(PDEVICE_EXTENSION Ext)
{
    DbgPrint("\n   ============== Loaded ===========\n");
    DbgPrint("   | DeviceType: CONTROL           |\n");
    DbgPrint("   |   Version: %-10s         |\n", ZR_DRIVER_VERSION);
    DbgPrint("   |   Device:  %-10s         |\n", Ext->PortNameAnsi);
    DbgPrint("   |   IF: CT%02d-CC%02d-DA%02d          |\n", 0, (int)Ext->CommInterfaceNumber,
             (int)Ext->DataInterfaceNumber);
    DbgPrint("   |===============================|\n\n");
}

// Takes no extension, since nothing about the port is printed.
static VOID PrintNoneBanner(VOID)
{
    DbgPrint("\n   ==============================\n");
    DbgPrint("   | Device Type: NONE          |\n");
    DbgPrint("   |============================|\n\n");
}

// Reads the port type and the interface and pipe numbers as they stand in the extension, so they
// must be settled before the call.
VOID PrintConfigurationBanner(PDEVICE_EXTENSION Ext)
{
    switch (Ext->DeviceType) {
    case PORT_TYPE_CDC:
        PrintCdcBanner(Ext);
        break;
    case PORT_TYPE_SERIAL:
        PrintSerialBanner(Ext);
        break;
    case PORT_TYPE_CONTROL:
        PrintControlBanner(Ext);
        break;
    // Takes every value without a case of its own, so an unexpected type is also printed as NONE.
    default:
        PrintNoneBanner();
        break;
    }
}
