// The loader.
#include "yk/host/loader.hpp"

#include "yk/iokernel.hpp"
#include "yk/registry.hpp"
#include "yk/verifier.hpp"

namespace yk::host {
namespace {

std::u16string Wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

}  // namespace

std::shared_ptr<Driver> Driver::Load(PDRIVER_INITIALIZE entry, const std::string &service, NTSTATUS *status)
{
    NTSTATUS ignored;
    if (status == nullptr) {
        status = &ignored;
    }
    if (entry == nullptr || service.empty() || service.find('\\') != std::string::npos) {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    std::shared_ptr<Driver> driver(new Driver);
    driver->entry_ = entry;
    driver->service_ = service;
    driver->registryPath_ = Wide(std::string(kServicesKey) + "\\" + service);
    yk::platform::CreateKey(driver->RegistryPath());
    *status = driver->CallEntry();
    return NT_SUCCESS(*status) ? driver : nullptr;
}

NTSTATUS Driver::Reload()
{
    if (object_ != nullptr) {
        return STATUS_SUCCESS;
    }
    return CallEntry();
}

NTSTATUS Driver::CallEntry()
{
    object_ = yk::io::CreateDriverObject(Wide(service_));
    if (object_ == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object_->DriverInit = entry_;
    UNICODE_STRING path;
    path.Buffer = reinterpret_cast<PWCH>(registryPath_.data());
    path.Length = static_cast<USHORT>(registryPath_.size() * sizeof(WCHAR));
    path.MaximumLength = path.Length;
    NTSTATUS status = entry_(object_, &path);
    if (!NT_SUCCESS(status)) {
        // A driver whose DriverEntry fails is not unloaded: its object goes.
        yk::io::DeleteDriverObject(object_);
        object_ = nullptr;
        return status;
    }
    // The devices DriverEntry made are ready once it returns; those made
    // later are the driver's to mark ready.
    for (PDEVICE_OBJECT device = object_->DeviceObject; device != nullptr; device = device->NextDevice) {
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

Driver::~Driver()
{
    if (object_ != nullptr) {
        Unload();
    }
}

std::string Driver::RegistryPath() const { return std::string(registryPath_.begin(), registryPath_.end()); }

PDRIVER_ADD_DEVICE Driver::AddDevice() const
{
    return object_ != nullptr && object_->DriverExtension != nullptr ? object_->DriverExtension->AddDevice
                                                                      : nullptr;
}

size_t Driver::Unload()
{
    if (object_ == nullptr) {
        return 0;
    }
    if (object_->DriverUnload != nullptr) {
        object_->DriverUnload(object_);
    }
    yk::io::DeleteDriverObject(object_);
    object_ = nullptr;
    yk::io::WaitForPowerRequestsFreed();
    return yk::platform::CheckPoolLeaks("driver unload");
}

bool Driver::UnloadIfUnused()
{
    // The Plug and Play manager calls this, one action at a time; a device
    // object leaves the chain when its last open ends, on any thread.
    if (object_ == nullptr || yk::io::HasDeviceObjects(object_)) {
        return false;
    }
    Unload();
    return true;
}

}  // namespace yk::host
