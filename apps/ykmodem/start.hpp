// How each command of the tool starts the simulated system.
#pragma once

#include <memory>
#include <ostream>

#include "ntdef.h"

namespace yk::host {
class Driver;
}

namespace ykmodem {

// The clock (the real one, unless `realClock` is false: then it stays as
// the caller set it), the driver's debug output kept for the command instead
// of echoed to the terminal, and the default registry. False, with one line
// naming the command on `err`, when the registry does not load.
bool PrepareSystem(const char *command, bool realClock, std::ostream &err);

// PrepareSystem, then the driver loaded. Null, with one line on `err`, when
// either fails; `entryStatus` (if given) receives DriverEntry's result.
std::shared_ptr<yk::host::Driver> StartDriver(const char *command, bool realClock, std::ostream &err,
                                              NTSTATUS *entryStatus = nullptr);

}  // namespace ykmodem
