// The commands of the ykmodem tool.
#pragma once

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

// `ykmodem demo`: the driver on the simulated system with the built-in modem.
struct DemoOptions {
    bool realClock = true;  // false: leave the clock as the caller set it
};
int RunDemo(std::ostream &out, const DemoOptions &options);
int DemoCommand(const std::vector<std::string> &args);

}  // namespace ykmodem
