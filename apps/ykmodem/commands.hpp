// The commands of the ykmodem tool.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ykmodem {

struct Command {
    const char *name;
    const char *usage;    // arguments, e.g. "FILE"
    const char *summary;  // one line
    int (*run)(const std::vector<std::string> &args);
};

// Every command, in the order the help lists them.
const std::vector<Command> &Commands();

// The project's default registry (config/ykmodem.reg), as text.
std::string_view DefaultRegistryText();

// `ykmodem demo`: the driver, the built-in modem and an application dialing
// on its modem port, as a short story.
struct DemoOptions {
    bool realClock = true;  // false: leave the clock as the caller set it
    bool verbose = false;   // the driver's debug output and the system's records too
};
int RunDemo(std::ostream &out, const DemoOptions &options);
int DemoCommand(const std::vector<std::string> &args);
// Seconds of idleness after which the demo's driver suspends a port's
// modem, open ports included (the shortest idle time the driver takes).
constexpr uint32_t kDemoIdleSeconds = 3;
// The demo's application: opens `comName`, dials, exchanges data, waits for
// the carrier's events and hangs up, then leaves the port idle until the
// modem is suspended and wakes it with a write. `modemPowerState` reads the
// modem function's device power state from the bus (1 = D0 ... 4 = D3).
// True when every step went as it should.
bool DemoDial(std::ostream &out, const std::string &comName, const std::function<int()> &modemPowerState);

// A status as the tool prints it: 0x%08X.
std::string StatusText(int32_t status);

// `ykmodem probe FILE`: what the driver decides for each function of the
// device a device file describes.
// `realClock` false leaves the clock as the caller set it.
int RunProbe(std::ostream &out, std::ostream &err, const std::string &path, bool realClock);
int ProbeCommand(const std::vector<std::string> &args);

// `ykmodem term [PORT]`: a terminal on a port of the built-in 3G modem.
int TermCommand(const std::vector<std::string> &args);

// `ykmodem pty`: each COM port of the modem as a pseudo-terminal.
int PtyCommand(const std::vector<std::string> &args);

// `ykmodem bench`: the data path through the whole stack beside a pty pair.
int BenchCommand(const std::vector<std::string> &args);

}  // namespace ykmodem
