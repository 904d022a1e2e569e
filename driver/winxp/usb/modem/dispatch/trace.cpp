/*
 * trace.cpp - the one-line description of a request in the debug output:
 * where it arrived, at which IRQL, and its name spelled out.
 */
#include "dispatch/dispatch.h"
#include "core/atomic.h"
#include "core/driver.h"
#include "device/vendor_config.h"

// Builds one line of debug text for a request in a fixed-size buffer and prints it. TraceRequest
// applies the debug level and lends a stack buffer to FormatRequestTrace, which writes the prefix
// and then has AppendRequestName choose a name by major function and, for some majors, by minor
// function or control code. The text goes through Append, which moves a shared TRACE_TEXT cursor
// and cuts what does not fit, so its callers check no lengths. Codes without a name are printed as
// hex numbers.
#define TRACE_LINE_SIZE 256
/* A request that maps to no port is traced from this debug level on. */
#define TRACE_NO_PORT_LEVEL 4

// The position is the function number less one, so the entries must keep the order of the
// IOCTL_SERIAL_ codes without gaps: SET_WAIT_MASK, function 17, is entry 16. The range test in
// AppendDeviceControlName ends at SET_FIFO_CONTROL, the last entry here; the two must change
// together.
static const char *const SerialControlNames[] = {
    "SET_BAUD_RATE",   "SET_QUEUE_SIZE",  "SET_LINE_CONTROL",  "SET_BREAK_ON",      "SET_BREAK_OFF",
    "IMMEDIATE_CHAR",  "SET_TIMEOUTS",    "GET_TIMEOUTS",      "SET_DTR",           "CLR_DTR",
    "RESET_DEVICE",    "SET_RTS",         "CLR_RTS",           "SET_XOFF",          "SET_XON",
    "GET_WAIT_MASK",   "SET_WAIT_MASK",   "WAIT_ON_MASK",      "PURGE",             "GET_BAUD_RATE",
    "GET_LINE_CONTROL", "GET_CHARS",      "SET_CHARS",         "GET_HANDFLOW",      "SET_HANDFLOW",
    "GET_MODEMSTATUS", "GET_COMMSTATUS",  "XOFF_COUNTER",      "GET_PROPERTIES",    "GET_DTRRTS",
    "LSRMST_INSERT",   "CONFIG_SIZE",     "GET_COMMCONFIG",    "SET_COMMCONFIG",    "GET_STATS",
    "CLEAR_STATS",     "GET_MODEM_CONTROL", "SET_MODEM_CONTROL", "SET_FIFO_CONTROL",
};

// Looked up by value, so the order of a table does not matter. Name is the whole text to print,
// major function included, unlike the bare suffixes in SerialControlNames.
typedef struct _CODE_NAME {
    ULONG Code;
    const char *Name;
} CODE_NAME;

static const CODE_NAME OtherControlNames[] = {
    {WIN2K_DUN_IOCTL, "IRP_MJ_DEVICE_CONTROL/WIN2K_DUN_IOCTL"},
    {IOCTL_WENXSER_WAIT_NOTIFY, "IRP_MJ_DEVICE_CONTROL/IOCTL_WENXSER_WAIT_NOTIFY"},
    {IOCTL_WENXSER_DRIVER_ID, "IRP_MJ_DEVICE_CONTROL/IOCTL_WENXSER_DRIVER_ID"},
    {IOCTL_ZRSER_GET_SERVICE_KEY, "IRP_MJ_DEVICE_CONTROL/IOCTL_ZRSER_GET_SERVICE_KEY"},
    {IOCTL_SERENUM_EXPOSE_HARDWARE, "IRP_MJ_DEVICE_CONTROL/IOCTL_SERENUM_EXPOSE_HARDWARE"},
    {IOCTL_SERENUM_REMOVE_HARDWARE, "IRP_MJ_DEVICE_CONTROL/IOCTL_SERENUM_REMOVE_HARDWARE"},
    {IOCTL_SERENUM_PORT_DESC, "IRP_MJ_DEVICE_CONTROL/IOCTL_SERENUM_PORT_DESC"},
    {IOCTL_SERENUM_GET_PORT_NAME, "IRP_MJ_DEVICE_CONTROL/IOCTL_SERENUM_GET_PORT_NAME"},
};

static const CODE_NAME InternalControlNames[] = {
    {IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, "IRP_MJ_INTERNAL_DEVICE_CONTROL/IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE"},
    {IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, "IRP_MJ_INTERNAL_DEVICE_CONTROL/IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE"},
    {IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, "IRP_MJ_INTERNAL_DEVICE_CONTROL/IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS"},
    {IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, "IRP_MJ_INTERNAL_DEVICE_CONTROL/IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS"},
};

// Indexed by minor function, 0 to 3. AppendRequestName checks only the bound here, so an entry
// must not be NULL.
static const char *const PowerNames[] = {
    "IRP_MJ_POWER/IRP_MN_WAIT_WAKE",
    "IRP_MJ_POWER/IRP_MN_POWER_SEQUENCE",
    "IRP_MJ_POWER/IRP_MN_SET_POWER",
    "IRP_MJ_POWER/IRP_MN_QUERY_POWER",
};

/* Indexed by minor function; NULL where the minor has no name of its own. */
static const char *const SystemControlNames[] = {
    "IRP_MJ_SYSTEM_CONTROL/IRP_MN_QUERY_ALL_DATA",
    "IRP_MJ_SYSTEM_CONTROL/IRP_MN_QUERY_SINGLE_INSTANCE",
    "IRP_MJ_SYSTEM_CONTROL/IRP_MN_CHANGE_SINGLE_INSTANCE",
    "IRP_MJ_SYSTEM_CONTROL/IRP_MN_CHANGE_SINGLE_ITEM",
    "IRP_MJ_SYSTEM_CONTROL/IRP_MN_ENABLE_EVENTS",
    "IRP_MJ_SYSTEM_CONTROL/IRP_MN_DISABLE_EVENTS",
    "IRP_MJ_SYSTEM_CONTROL/IRP_MN_ENABLE_COLLECTION",
    "IRP_MJ_SYSTEM_CONTROL/IRP_MN_DISABLE_COLLECTION",
    "IRP_MJ_SYSTEM_CONTROL/IRP_MN_REGINFO",
    "IRP_MJ_SYSTEM_CONTROL/IRP_MN_EXECUTE_METHOD",
};

// Indexed by minor function. The NULL entries hold places so that later names stay at their
// number: IRP_MN_QUERY_ID is 0x13, entry 19. Apart from the relations, a NULL entry is printed as
// a number, minor 10 as MINOR_FUNCTION_0xa.
static const char *const PnpNames[] = {
    "IRP_MJ_PNP/IRP_MN_START_DEVICE",
    "IRP_MJ_PNP/IRP_MN_QUERY_REMOVE_DEVICE",
    "IRP_MJ_PNP/IRP_MN_REMOVE_DEVICE",
    "IRP_MJ_PNP/IRP_MN_CANCEL_REMOVE_DEVICE",
    "IRP_MJ_PNP/IRP_MN_STOP_DEVICE",
    "IRP_MJ_PNP/IRP_MN_QUERY_STOP_DEVICE",
    "IRP_MJ_PNP/IRP_MN_CANCEL_STOP_DEVICE",
    NULL, /* relations: formatted with the relation type */
    "IRP_MJ_PNP/IRP_MN_QUERY_INTERFACE",
    "IRP_MJ_PNP/IRP_MN_QUERY_CAPABILITIES",
    NULL,
    "IRP_MJ_PNP/IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
    "IRP_MJ_PNP/IRP_MN_QUERY_DEVICE_TEXT",
    "IRP_MJ_PNP/IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    "IRP_MJ_PNP/IRP_MN_QUERY_ID",
    "IRP_MJ_PNP/IRP_MN_QUERY_PNP_DEVICE_STATE",
    NULL,
    NULL,
    "IRP_MJ_PNP/IRP_MN_SURPRISE_REMOVAL",
    "IRP_MJ_PNP/IRP_MN_QUERY_LEGACY_BUS_INFORMATION",
};

// Between calls Length, which leaves out the terminator, is below Size, which includes it, and
// Buffer[Length] is the terminator. The buffer stays the caller's.
typedef struct _TRACE_TEXT {
    char *Buffer;
    ULONG Size;
    ULONG Length;
} TRACE_TEXT;

static VOID Append(TRACE_TEXT *Text, const char *Format, ...)
{
    va_list args;
    int written;

    // Only the terminator's place is left: further text is dropped.
    if (Text->Length + 1 >= Text->Size) {
        return;
    }
    va_start(args, Format);
    written = _vsnprintf(Text->Buffer + Text->Length, Text->Size - Text->Length, Format, args);
    va_end(args);
    // _vsnprintf writes no terminator when the text fills or exceeds the room, so the last byte is
    // forced to one before strlen may run.
    Text->Buffer[Text->Size - 1] = '\0';
    // A negative result means the text was cut, a result equal to the room that its terminator was
    // missing. With Size 8 and Length 5, appending "abcd" returns -1, two characters remain and
    // Length becomes 7, which marks the buffer full.
    if (written < 0 || (ULONG)written >= Text->Size - Text->Length) {
        Text->Length = (ULONG)strlen(Text->Buffer);
    } else {
        Text->Length += (ULONG)written;
    }
}

static const char *FindCodeName(const CODE_NAME *Table, ULONG Count, ULONG Code)
{
    ULONG i;

    for (i = 0; i < Count; i++) {
        if (Table[i].Code == Code) {
            return Table[i].Name;
        }
    }
    return NULL;
}

static VOID AppendDeviceControlName(TRACE_TEXT *Text, ULONG Code)
{
    const char *name;
    // Wraps to a meaningless value for a code below the first one, and is used only after the
    // range test. For function 17 the difference is 64, and 64 / 4 + 1 gives 17.
    ULONG function = (Code - IOCTL_SERIAL_SET_BAUD_RATE) / 4 + 1;

    // Codes of consecutive functions lie 4 apart because the low two bits hold the transfer
    // method. The remainder test keeps a code with another method from taking a serial name.
    if (Code >= IOCTL_SERIAL_SET_BAUD_RATE && Code <= IOCTL_SERIAL_SET_FIFO_CONTROL &&
        (Code - IOCTL_SERIAL_SET_BAUD_RATE) % 4 == 0) {
        Append(Text, "IRP_MJ_DEVICE_CONTROL/IOCTL_SERIAL_%s", SerialControlNames[function - 1]);
    } else if ((name = FindCodeName(OtherControlNames, RTL_NUMBER_OF(OtherControlNames), Code)) != NULL) {
        Append(Text, "%s", name);
    } else {
        // The cast matches %llx, which takes 64 bits from the argument list where a ULONG supplies
        // 32.
        Append(Text, "IRP_MJ_DEVICE_CONTROL/ControlCode_0x%llx", (ULONGLONG)Code);
    }
    // The transfer method: 0 buffered, 1 in direct, 2 out direct, 3 neither. Internal controls are
    // printed without it.
    Append(Text, " m%u", Code & 3);
}

static VOID AppendRequestName(TRACE_TEXT *Text, PIO_STACK_LOCATION Stack)
{
    UCHAR minor = Stack->MinorFunction;
    const char *name;

    switch (Stack->MajorFunction) {
    case IRP_MJ_CREATE:
        Append(Text, "IRP_MJ_CREATE");
        break;
    case IRP_MJ_CLOSE:
        Append(Text, "IRP_MJ_CLOSE");
        break;
    case IRP_MJ_QUERY_INFORMATION:
        Append(Text, "IRP_MJ_QUERY_INFORMATION");
        break;
    case IRP_MJ_SET_INFORMATION:
        Append(Text, "IRP_MJ_SET_INFORMATION");
        break;
    case IRP_MJ_FLUSH_BUFFERS:
        Append(Text, "IRP_MJ_FLUSH_BUFFERS");
        break;
    case IRP_MJ_DEVICE_CONTROL:
        AppendDeviceControlName(Text, Stack->Parameters.DeviceIoControl.IoControlCode);
        break;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        name = FindCodeName(InternalControlNames, RTL_NUMBER_OF(InternalControlNames),
                            Stack->Parameters.DeviceIoControl.IoControlCode);
        if (name != NULL) {
            Append(Text, "%s", name);
        } else {
            Append(Text, "IRP_MJ_INTERNAL_DEVICE_CONTROL/ControlCode_0x%llx",
                   (ULONGLONG)Stack->Parameters.DeviceIoControl.IoControlCode);
        }
        break;
    case IRP_MJ_CLEANUP:
        Append(Text, "IRP_MJ_CLEANUP");
        break;
    case IRP_MJ_POWER:
        if (minor < RTL_NUMBER_OF(PowerNames)) {
            Append(Text, "%s", PowerNames[minor]);
        } else {
            Append(Text, "IRP_MJ_POWER/MinorFunc_0x%x", (ULONG)minor);
        }
        break;
    case IRP_MJ_SYSTEM_CONTROL:
        if (minor < RTL_NUMBER_OF(SystemControlNames)) {
            Append(Text, "%s", SystemControlNames[minor]);
        } else if (minor == IRP_MN_REGINFO_EX) {
            Append(Text, "IRP_MJ_SYSTEM_CONTROL/IRP_MN_REGINFO_EX: 0x%p", (PVOID)Stack->Parameters.WMI.ProviderId);
        } else {
            Append(Text, "IRP_MJ_SYSTEM_CONTROL/0x%x", (ULONG)minor);
        }
        break;
    case IRP_MJ_PNP:
        // Handled apart from the table because the text includes the relation type from the stack
        // location.
        if (minor == IRP_MN_QUERY_DEVICE_RELATIONS) {
            Append(Text, "IRP_MJ_PNP/IRP_MN_QUERY_DEVICE_RELATIONS(0x%x)",
                   (ULONG)Stack->Parameters.QueryDeviceRelations.Type);
        } else if (minor < RTL_NUMBER_OF(PnpNames) && PnpNames[minor] != NULL) {
            Append(Text, "%s", PnpNames[minor]);
        } else {
            Append(Text, "IRP_MJ_PNP/MINOR_FUNCTION_0x%x", (ULONG)minor);
        }
        break;
    default:
        // Majors without a case end here, reads and writes among them: IRP_MJ_READ is printed as
        // 0x3.
        Append(Text, "MAJOR_FUNCTIN: 0x%x", (ULONG)Stack->MajorFunction);
        break;
    }
}

// Returns the length without the terminator. For a Size of 2 or more the line ends in a newline
// even when cut. PortDO may be NULL, and the driver's name then replaces the port's.
ULONG FormatRequestTrace(char *Buffer, ULONG Size, PIRP Irp, PIO_STACK_LOCATION Stack, PDEVICE_OBJECT DeviceObject,
                         PDEVICE_OBJECT PortDO, KIRQL Irql)
{
    TRACE_TEXT text;
    const char *name = (PortDO != NULL) ? PortExtension(PortDO)->PortNameAnsi : gDriverName;

    // A newline and a terminator need two bytes; with less the result is empty, and with Size 0
    // Buffer is not touched.
    if (Size < 2) {
        if (Size == 1) {
            Buffer[0] = '\0';
        }
        return 0;
    }
    text.Buffer = Buffer;
    text.Size = Size;
    text.Length = 0;
    Buffer[0] = '\0';
    Append(&text, "<%s 0X%p::0x%p:IRQL-%d:0x%p> ", name, (PVOID)DeviceObject, (PVOID)PortDO, (int)Irql, (PVOID)Irp);
    AppendRequestName(&text, Stack);
    Append(&text, "\n");
    // The newline found no room, so it replaces the last character. With Size 256 a full buffer
    // has Length 255; that drops to 254, the newline goes there, the terminator to 255, and 255 is
    // returned.
    if (text.Length > 0 && Buffer[text.Length - 1] != '\n') {
        /* A cut line still ends the debug output's line. */
        if (text.Length + 1 >= Size) {
            text.Length = Size - 2;
        }
        Buffer[text.Length++] = '\n';
        Buffer[text.Length] = '\0';
    }
    return text.Length;
}

VOID TraceRequest(PIRP Irp, PIO_STACK_LOCATION Stack, PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT PortDO, KIRQL Irql)
{
    char line[TRACE_LINE_SIZE];

    // The level holds back only requests without a port; one with a port is printed at any level.
    if (PortDO == NULL && ReadUCharNoFence(&gVendorConfig.DebugLevel) < TRACE_NO_PORT_LEVEL) {
        return;
    }
    FormatRequestTrace(line, sizeof(line), Irp, Stack, DeviceObject, PortDO, Irql);
    // Passed as an argument, not as the format, so a percent sign in a name is printed as it is.
    DbgPrint("%s", line);
}
