/*
 * file_info.cpp - file information requests on a port: a serial port is a
 * file of no size at position 0, whose size cannot be changed.
 */
#include "dispatch/processor.h"

// Both functions answer from constants alone and read no port state, so the result is the same
// whether or not a device is attached. Each stores its status in the IRP as well as returning it,
// and leaves completing the request to its caller.
#define STANDARD_INFORMATION_SIZE 24
#define POSITION_INFORMATION_SIZE 8

NTSTATUS QueryFileInformation(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    ULONG length = Stack->Parameters.QueryFile.Length;
    NTSTATUS status;

    // Cleared first so that the failing cases report no bytes; a successful case replaces it with
    // the count to copy back.
    Irp->IoStatus.Information = 0;
    switch (Stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation:
        // The fields take 8 + 8 + 4 + 1 + 1 = 22 bytes, padded to 24 for 64-bit alignment, so a
        // length of 22 is refused.
        if (length < STANDARD_INFORMATION_SIZE || buffer == NULL) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        {
            PFILE_STANDARD_INFORMATION info = (PFILE_STANDARD_INFORMATION)buffer;
            info->AllocationSize.QuadPart = 0;
            info->EndOfFile.QuadPart = 0;
            info->NumberOfLinks = 0;
            info->DeletePending = FALSE;
            info->Directory = FALSE;
        }
        Irp->IoStatus.Information = STANDARD_INFORMATION_SIZE;
        status = STATUS_SUCCESS;
        break;
    case FilePositionInformation:
        if (length < POSITION_INFORMATION_SIZE || buffer == NULL) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        ((PFILE_POSITION_INFORMATION)buffer)->CurrentByteOffset.QuadPart = 0;
        Irp->IoStatus.Information = POSITION_INFORMATION_SIZE;
        status = STATUS_SUCCESS;
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    Irp->IoStatus.Status = status;
    return status;
}

NTSTATUS SetFileInformation(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    NTSTATUS status;

    Irp->IoStatus.Information = 0;
    switch (Stack->Parameters.SetFile.FileInformationClass) {
    // The requested size is never read: 4096 succeeds just as 0 does.
    case FileAllocationInformation:
    case FileEndOfFileInformation:
        status = STATUS_SUCCESS;
        break;
    // FilePositionInformation lands here too: the position can be queried but not set.
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    Irp->IoStatus.Status = status;
    return status;
}
