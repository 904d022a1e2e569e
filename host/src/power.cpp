// The power manager.
#include "yk/host/power.hpp"

#include "yk/iokernel.hpp"

namespace yk::host {
namespace {

// Carries a change of system power state to the started devices in two passes. SetSystemState
// first queries each device when the target is not the working state, and stops at the first
// refusal; otherwise it sends the set to all of them and records the new state. SendSystemPower
// builds each request and waits for its result, with ActionFor supplying the shutdown type for the
// target state.
POWER_ACTION ActionFor(SYSTEM_POWER_STATE state)
{
    switch (state) {
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
    case PowerSystemSleeping3: return PowerActionSleep;
    case PowerSystemHibernate: return PowerActionHibernate;
    case PowerSystemShutdown: return PowerActionShutdownOff;
    default: return PowerActionNone;
    }
}

}  // namespace

NTSTATUS PowerManager::SendSystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state)
{
    // The request enters at the top of the stack above pdo. The reference keeps that device object
    // alive until the wait is over.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = yk::io::AllocateIrp(top->StackSize);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_POWER;
    sp->MinorFunction = minor;
    sp->Parameters.Power.Type = SystemPowerState;
    sp->Parameters.Power.State.SystemState = state;
    sp->Parameters.Power.ShutdownType = ActionFor(state);
    IO_STATUS_BLOCK result = yk::io::CallDriverAndWait(top, irp);
    ObDereferenceObject(top);
    return result.Status;
}

NTSTATUS PowerManager::SetSystemState(SYSTEM_POWER_STATE state)
{
    // Both passes use this one list, so a device that starts after it is built gets neither the
    // query nor the set.
    std::vector<DevNodePtr> started;
    for (const DevNodePtr &node : pnp_.Nodes()) {
        if (node->state == DevState::Started && node->pdo != nullptr) {
            started.push_back(node);
        }
    }
    if (state != PowerSystemWorking) {
        std::vector<DevNodePtr> agreed;
        for (const DevNodePtr &node : started) {
            NTSTATUS status = SendSystemPower(node->pdo, IRP_MN_QUERY_POWER, state);
            if (!NT_SUCCESS(status)) {
                // Vetoed: the system stays where it is, and the devices that
                // agreed are told so with a set to the current state.
                for (const DevNodePtr &ok : agreed) {
                    SendSystemPower(ok->pdo, IRP_MN_SET_POWER, state_);
                }
                return status;
            }
            agreed.push_back(node);
        }
    }
    for (const DevNodePtr &node : started) {
        SendSystemPower(node->pdo, IRP_MN_SET_POWER, state);
    }
    // Written only after the sets, so the veto path above still finds the old state here.
    state_ = state;
    return STATUS_SUCCESS;
}

}  // namespace yk::host
