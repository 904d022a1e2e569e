// Helpers of the processor and Plug and Play tests: opening the port as an
// application does, requests the I/O manager has no call for, and what the
// system shows of a port (COM link, device map).
#pragma once

#include <gtest/gtest.h>

#include "counting_filter.hpp"
#include "usb_descriptors.hpp"
#include "usb_rig.hpp"
#include "yk/host/iomanager.hpp"
#include "yk/iokernel.hpp"
#include "yk/registry.hpp"

#include <memory>
#include <optional>
#include <string>

namespace ykusb {

inline constexpr const char *kSerialComm = "\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The SERIALCOMM value naming `comName`, if any.
inline std::optional<std::string> SerialCommValueFor(const std::string &comName)
{
    for (const std::string &name : yk::platform::ValueNames(kSerialComm)) {
        if (yk::platform::GetString(kSerialComm, name) == comName) {
            return name;
        }
    }
    return std::nullopt;
}

inline bool ComLinkExists(const std::string &comName)
{
    return yk::io::SymbolicLinkTarget(u"\\??\\" + std::u16string(comName.begin(), comName.end())).has_value();
}

// A file-information request on the handle's file object, sent where the
// I/O manager sends the handle's requests.
inline IO_STATUS_BLOCK FileInformation(yk::host::FileHandle handle, UCHAR major, FILE_INFORMATION_CLASS infoClass,
                                       void *buffer, ULONG length)
{
    PFILE_OBJECT file = yk::host::FileObjectOf(handle);
    PDEVICE_OBJECT target = IoGetAttachedDevice(file->DeviceObject);
    PIRP irp = yk::io::AllocateIrp(target->StackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    if (major == IRP_MJ_QUERY_INFORMATION) {
        next->Parameters.QueryFile.Length = length;
        next->Parameters.QueryFile.FileInformationClass = infoClass;
    } else {
        next->Parameters.SetFile.Length = length;
        next->Parameters.SetFile.FileInformationClass = infoClass;
    }
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    return yk::io::CallDriverAndWait(target, irp);
}

// Class requests with bRequest `request` a model has seen, in order.
inline std::vector<ScriptedModel::Seen> ClassRequests(const ScriptedModel &model, uint8_t request)
{
    std::vector<ScriptedModel::Seen> out;
    for (const auto &seen : model.Log()) {
        if (seen.kind == yk::sim::TransferKind::Control && seen.setup.Type() == 1 && seen.setup.bRequest == request) {
            out.push_back(seen);
        }
    }
    return out;
}

}  // namespace ykusb
