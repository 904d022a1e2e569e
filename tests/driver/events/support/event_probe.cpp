/*
 * Gives user-style test code a window into a port's device extension: it copies event state out as
 * plain types, forwards to the driver's notification parser, and drives the registry-poll stop
 * handshake. Port-specific calls start from the port device object, while the Resident switch
 * lives in one global shared by all ports.
 */
#include "event_probe.h"

#include "core/atomic.h"
#include "core/engines.h"
#include "device/vendor_config.h"
#include "events/notification.h"

static PDEVICE_EXTENSION PortExt(PDEVICE_OBJECT portDO)
{
    return (PDEVICE_EXTENSION)portDO->DeviceExtension;
}

void YkEventViewOf(PDEVICE_OBJECT portDO, YkEventView *view)
{
    PDEVICE_EXTENSION ext = PortExt(portDO);
    KIRQL oldIrql;

    // These four fields are copied under one hold of the lock, so they agree with each other;
    // those read after the release may belong to a later moment.
    oldIrql = KeAcquireSpinLockRaiseToDpc(&ext->EventLock);
    view->EventState = ext->EventState;
    view->ModemStatus = ext->ModemStatus;
    view->WaitHeld = ext->PendingWaitIrp != NULL;
    view->NotifyHeld = ext->PendingNotifyIrp != NULL;
    KeReleaseSpinLock(&ext->EventLock, oldIrql);
    view->DeviceState = ReadUShortNoFence(&ext->DeviceState);
    view->WaitMask = ReadULongNoFence(&ext->WaitMask);
    // Exchanging 0 for 0 never changes the counter, so this is just an atomic read.
    view->DroppedNotifications = InterlockedCompareExchange(&ext->DroppedNotifications, 0, 0);
    view->InterruptPipeIndex = ReadUCharNoFence(&ext->InterruptPipeIndex);
    view->NotifyThread = ReadPointerNoFence((PVOID const volatile *)&ext->NotifyThreadObject) != NULL ||
                         ReadPointerNoFence((PVOID const volatile *)&ext->NotifyThreadHandle) != NULL;
    view->Resident = ReadULongNoFence(&gVendorConfig.Resident);
    view->DebugMask = ReadULongNoFence(&ext->DebugMask);
    view->SelectiveSuspendIdleTime = ReadULongNoFence(&ext->SelectiveSuspendIdleTime);
}

int YkParseNotification(const uint8_t *bytes, uint32_t length, uint16_t *serialState, uint32_t *downstream,
                        uint32_t *upstream)
{
    CDC_NOTIFICATION n;
    // The fields are copied out whatever the kind, so the parser has to fill all three even for
    // empty or malformed input.
    NOTIFICATION_KIND kind = ParseNotification(bytes, length, &n);

    *serialState = n.SerialState;
    *downstream = n.DownstreamRate;
    *upstream = n.UpstreamRate;
    return (int)kind;
}

uint16_t YkSerialStateLines(uint16_t bitmap)
{
    return SerialStateLines(bitmap);
}

bool YkStopRegistryPoll(PDEVICE_OBJECT portDO)
{
    PDEVICE_EXTENSION ext = PortExt(portDO);
    LARGE_INTEGER timeout;

    // Cleared before the request, or an acknowledgement left from an earlier stop would end the
    // wait at once.
    KeClearEvent(&ext->RegistryPollStopDoneEvent);
    KeSetEvent(&ext->RegistryPollStopEvent, IO_NO_INCREMENT, FALSE);
    // Negative means relative, in 100 ns units: 200,000,000 of them is 20 seconds.
    timeout.QuadPart = -200000000LL;
    // STATUS_TIMEOUT also passes NT_SUCCESS, hence the exact comparison.
    return KeWaitForSingleObject(&ext->RegistryPollStopDoneEvent, Executive, KernelMode, FALSE, &timeout) ==
           STATUS_SUCCESS;
}

void YkSetResident(uint32_t value)
{
    // Changes the value in memory only; the registry keeps its own.
    WriteULongNoFence(&gVendorConfig.Resident, value);
}
