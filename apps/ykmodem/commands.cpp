// The command table of the ykmodem tool.
#include "commands.hpp"

namespace ykmodem {

// Maps each subcommand name to its help texts and a plain function pointer, so adding a command
// takes one row here and a function declared in commands.hpp.
const std::vector<Command> &Commands()
{
    // Built on the first call and kept until exit, so the returned reference stays valid.
    static const std::vector<Command> commands = {
        {"demo", "[--verbose]", "the driver, the built-in 3G modem and an application dialing on it, as a short story",
         DemoCommand},
        {"probe", "FILE", "plug in the device a device file describes and show what the driver decided for it",
         ProbeCommand},
        {"term", "[PORT]", "a terminal on a port of the built-in 3G modem (its modem port answers AT commands)",
         TermCommand},
        {"pty", "[--device FILE]", "each COM port of the modem as a pseudo-terminal for Linux serial programs",
         PtyCommand},
        {"bench", "[--quick]", "the data path through the whole stack, side by side with a Linux pty pair",
         BenchCommand},
    };
    return commands;
}

}  // namespace ykmodem
