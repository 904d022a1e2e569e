/*
 * speed_change.cpp - CONNECTION_SPEED_CHANGE: the device tells the port
 * that a direction of its network link stopped (rate 0) or runs again.
 * The read and write engines pause and resume themselves; this only asks
 * them, and waits for the write engine to have taken back what it had in
 * flight. The notification thread blocks meanwhile.
 */
#include "events/events.h"
#include "core/atomic.h"

/* How long the write engine may take to acknowledge an upstream pause:
 * 10 s in 100-ns units. */
#define UPLINK_PAUSE_TIMEOUT (-100000000LL)

VOID HandleSpeedChange(PDEVICE_EXTENSION Ext, ULONG DownstreamRate, ULONG UpstreamRate)
{
    LARGE_INTEGER timeout;
    NTSTATUS status;

    if (ReadUCharNoFence(&Ext->PortOpen) == 0) {
        return;
    }
    if (DownstreamRate == 0) {
        PauseReading(Ext);
    } else if (Ext->ReadL2ThreadObject != NULL || Ext->ReadL2Thread != NULL) {
        KeSetEvent(&Ext->ReadL2ResumeEvent, IO_NO_INCREMENT, FALSE);
    }
    if (UpstreamRate != 0) {
        KeSetEvent(&Ext->UplinkResumeEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    KeClearEvent(&Ext->UplinkPauseDoneEvent);
    KeSetEvent(&Ext->UplinkPauseEvent, IO_NO_INCREMENT, FALSE);
    timeout.QuadPart = UPLINK_PAUSE_TIMEOUT;
    status = KeWaitForSingleObject(&Ext->UplinkPauseDoneEvent, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT) {
        /* A write engine that does not pause upstream: the request is
         * taken back. */
        KeClearEvent(&Ext->UplinkPauseEvent);
    }
}
