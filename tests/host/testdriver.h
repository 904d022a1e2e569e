// A minimal WDM function driver for the host managers' tests: an FDO over
// each PDO, named and linked under the PortName the Plug and Play manager
// wrote; writes are looped back to reads (reads wait for data, cancellable);
// a remove lock guards every request; Plug and Play and power requests go
// down the stack as a real function driver sends them.
#pragma once

#include <wdm.h>

#include <atomic>
#include <string>
#include <vector>

namespace hosttest {

// METHOD_BUFFERED control returning Stats.
inline constexpr ULONG kIoctlGetStats = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct Stats {
    ULONG bytesWritten;
    ULONG readsPending;
    ULONG opens;
};

// What the driver did, for the tests (reset by Reset()).
struct Record {
    std::atomic<int> entries{0};
    std::atomic<int> unloads{0};
    std::atomic<int> addDevices{0};
    std::atomic<int> starts{0};
    std::atomic<int> surpriseRemovals{0};
    std::atomic<int> removes{0};
    std::atomic<int> queryRemoves{0};
    std::atomic<int> cancelRemoves{0};
    std::atomic<int> stops{0};
    std::atomic<int> creates{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> closes{0};
    std::vector<std::string> powerSeen;  // "Q S4", "S S0", ...
    std::string registryPath;
    std::string className;   // from IoGetDeviceProperty
    std::string portName;    // from the hardware key
    // Test switches.
    bool failEntry = false;
    bool failAddDevice = false;
    bool directIo = false;
    bool vetoHibernate = false;
    // When set, a cleanup signals `cleanupEntered` and waits for
    // `cleanupRelease` before it ends.
    PKEVENT cleanupEntered = nullptr;
    PKEVENT cleanupRelease = nullptr;
    // Closes seen when the last REMOVE_DEVICE came.
    std::atomic<int> closesAtRemove{-1};
};

Record &Recorded();
void Reset();

extern "C" NTSTATUS HostTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

}  // namespace hosttest
