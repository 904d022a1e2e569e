// Driver objects.
#include <cstring>
#include <new>

#include "internal/object.h"
#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

namespace yk::io {
namespace {

// Layout of one allocation: the driver object, its extension and the two
// names' buffers.
struct DriverBlock {
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
};

// Fails a request at once with nothing transferred. The status is returned as a constant, not read
// back from the IRP, because the IRP may already be gone once IofCompleteRequest has run.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

PDRIVER_OBJECT CreateDriverObject(std::u16string_view serviceName)
{
    std::u16string driverName = u"\\Driver\\" + std::u16string(serviceName);
    // Both sizes count a terminating zero. For the service name u"foo" the driver name has 11
    // characters, so nameBytes is 24 and serviceBytes is 8.
    SIZE_T nameBytes = (driverName.size() + 1) * sizeof(WCHAR);
    SIZE_T serviceBytes = (serviceName.size() + 1) * sizeof(WCHAR);
    SIZE_T bytes = sizeof(DriverBlock) + nameBytes + serviceBytes;
    // A system object, not a driver's allocation: it stays out of the pool
    // (and of the pool leak check run when a driver unloads).
    auto *memory = new UCHAR[bytes];
    // The zero fill supplies both terminators, since the copies below leave them out, and starts
    // DeviceObject as null, which DeleteDriverObject tests.
    std::memset(memory, 0, bytes);
    auto *block = reinterpret_cast<DriverBlock *>(memory);
    auto *nameBuffer = reinterpret_cast<PWCH>(memory + sizeof(DriverBlock));
    auto *serviceBuffer = reinterpret_cast<PWCH>(memory + sizeof(DriverBlock) + nameBytes);
    std::memcpy(nameBuffer, driverName.data(), driverName.size() * sizeof(WCHAR));
    std::memcpy(serviceBuffer, serviceName.data(), serviceName.size() * sizeof(WCHAR));

    PDRIVER_OBJECT driver = &block->object;
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &block->extension;
    block->extension.DriverObject = driver;
    // Length leaves the terminator out and MaximumLength includes it: 6 and 8 for u"foo".
    block->extension.ServiceKeyName = {static_cast<USHORT>(serviceName.size() * sizeof(WCHAR)),
                                       static_cast<USHORT>(serviceBytes), serviceBuffer};
    driver->DriverName = {static_cast<USHORT>(driverName.size() * sizeof(WCHAR)), static_cast<USHORT>(nameBytes),
                          nameBuffer};
    // Every major function gets a handler, so a request the driver sets no routine for is failed
    // instead of called through null.
    for (PDRIVER_DISPATCH &entry : driver->MajorFunction) {
        entry = InvalidDeviceRequest;
    }
    // The callback frees the whole block through the pointer that new[] returned, so the extension
    // and both name buffers last exactly as long as the object.
    ob::Register(driver, ob::Kind::Driver, 1, [memory] { delete[] memory; });
    return driver;
}

void DeleteDriverObject(PDRIVER_OBJECT driver)
{
    if (driver == nullptr) {
        return;
    }
    if (driver->DeviceObject != nullptr) {
        yk::verifier::Report(yk::verifier::Rule::InvalidParameter, YK_CALLER(),
                             "driver object %p deleted while it still has device %p",
                             static_cast<void *>(driver), static_cast<void *>(driver->DeviceObject));
        return;  // its devices still point at it: keep it
    }
    // This must come before the dereference, which may free the block; the driver is not touched
    // afterwards.
    driver->Type = 0;
    ob::Dereference(driver, YK_CALLER());
}

}  // namespace yk::io
