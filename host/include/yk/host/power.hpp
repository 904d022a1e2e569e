// The power manager: system power transitions sent to every started device
// as the system sends them - a QUERY_POWER system request to each stack
// first (any refusal vetoes the transition), then SET_POWER to each.
// Returning to S0 needs no query.
#pragma once

#include <wdm.h>

#include "yk/host/pnp.hpp"

namespace yk::host {

class PowerManager {
public:
    explicit PowerManager(PnpManager &pnp) : pnp_(pnp) {}

    // Moves the system to `state` (PowerSystemWorking, PowerSystemSleeping3,
    // PowerSystemHibernate, ...). Returns the first refusal of a query (no
    // device is set then) or STATUS_SUCCESS.
    NTSTATUS SetSystemState(SYSTEM_POWER_STATE state);
    SYSTEM_POWER_STATE SystemState() const { return state_; }

    // One system power request to the top of a device's stack, waited for.
    static NTSTATUS SendSystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state);

private:
    PnpManager &pnp_;
    SYSTEM_POWER_STATE state_ = PowerSystemWorking;
};

}  // namespace yk::host
