// Plug and Play entries a driver calls: version query and the two
// invalidation calls, which go to the Plug and Play manager's hook.
#include "internal/verifier.h"
#include "io/io_internal.h"
#include "yk/iokernel.hpp"

using yk::verifier::CheckIrql;
using yk::verifier::Report;
using yk::verifier::Rule;

namespace yk::io {
namespace {

struct Hook {
    std::mutex lock;
    std::function<void(const PnpNotification &)> hook;
};

Hook &H()
{
    static Hook &h = *new Hook;
    return h;
}

void Notify(const PnpNotification &n)
{
    std::function<void(const PnpNotification &)> hook;
    {
        std::lock_guard<std::mutex> guard(H().lock);
        hook = H().hook;
    }
    if (hook) {
        hook(n);
    }
}

}  // namespace

void SetPnpNotificationHook(std::function<void(const PnpNotification &)> hook)
{
    std::lock_guard<std::mutex> guard(H().lock);
    H().hook = std::move(hook);
}

}  // namespace yk::io

using namespace yk::io;

// This system offers the WDM level of Windows XP: 1.20 (minor versions are
// 0x00, 0x05, 0x10 and 0x20 along the way).
extern "C" BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion)
{
    if (MajorVersion < 1) {
        return TRUE;
    }
    return MajorVersion == 1 && MinorVersion <= 0x20;
}

extern "C" VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    CheckIrql(DISPATCH_LEVEL, "IoInvalidateDeviceRelations", YK_CALLER());
    if (DeviceObject == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "IoInvalidateDeviceRelations(NULL)");
        return;
    }
    Notify(PnpNotification{PnpNotification::Kind::DeviceRelations, DeviceObject, Type});
}

extern "C" VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
    CheckIrql(DISPATCH_LEVEL, "IoInvalidateDeviceState", YK_CALLER());
    if (PhysicalDeviceObject == nullptr) {
        Report(Rule::NullParameter, YK_CALLER(), "IoInvalidateDeviceState(NULL)");
        return;
    }
    if (!IsPdo(PhysicalDeviceObject)) {
        Report(Rule::InvalidParameter, YK_CALLER(), "IoInvalidateDeviceState on %p, which is not a PDO",
               static_cast<void *>(PhysicalDeviceObject));
        return;
    }
    Notify(PnpNotification{PnpNotification::Kind::DeviceState, PhysicalDeviceObject, BusRelations});
}
