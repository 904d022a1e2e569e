// How each command of the tool starts the simulated system.
#include "start.hpp"

#include "commands.hpp"
#include "yk/clock.hpp"
#include "yk/debuglog.hpp"
#include "yk/host/loader.hpp"
#include "yk/registry.hpp"

// Declared by hand with C linkage so that it can be passed to Driver::Load as the entry point.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace ykmodem {

// Has to succeed before the driver is loaded. A false realClock leaves the clock mode as it was
// rather than choosing another one.
bool PrepareSystem(const char *command, bool realClock, std::ostream &err)
{
    if (realClock) {
        yk::platform::SetClockMode(yk::platform::ClockMode::Real);
    }
    // Keeps debug lines out of the command's own output; the probe reads them back through
    // DebugLines.
    yk::platform::SetDebugEcho(false);
    yk::platform::RegFileResult registry = yk::platform::LoadRegText(DefaultRegistryText(), "config/ykmodem.reg");
    if (!registry) {
        err << "ykmodem " << command << ": the default registry could not be loaded: " << registry.error << "\n";
        return false;
    }
    return true;
}

// A null result means the reason has already been written to err, so callers just return their
// exit code.
std::shared_ptr<yk::host::Driver> StartDriver(const char *command, bool realClock, std::ostream &err,
                                              NTSTATUS *entryStatus)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Set early so that a caller sees a failure status even when the registry does not load and
    // DriverEntry is never run.
    if (entryStatus != nullptr) {
        *entryStatus = status;
    }
    if (!PrepareSystem(command, realClock, err)) {
        return nullptr;
    }
    std::shared_ptr<yk::host::Driver> driver = yk::host::Driver::Load(DriverEntry, "ykmodem", &status);
    if (entryStatus != nullptr) {
        *entryStatus = status;
    }
    if (!driver) {
        err << "ykmodem " << command << ": the driver did not load (DriverEntry returned " << StatusText(status)
            << ")\n";
    }
    return driver;
}

}  // namespace ykmodem
