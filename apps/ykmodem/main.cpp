// ykmodem: the project's command-line tool.
#include "commands.hpp"

#include <cstring>
#include <iostream>

#include "yk/clock.hpp"

namespace {

// Lists the commands from the same table main searches, so an entry added there appears in the
// help without a change here.
void Usage(std::ostream &out)
{
    out << "usage: ykmodem [--clock-tick] COMMAND [ARGUMENTS]\n\n"
           "options:\n"
           "  --clock-tick         timers and timed waits expire on the 15.625 ms clock tick, as on Windows\n\n"
           "commands:\n";
    for (const ykmodem::Command &command : ykmodem::Commands()) {
        // An empty usage text adds no space after the name; the pointer itself must not be null,
        // as it is dereferenced.
        std::string line = std::string(command.name) + (*command.usage ? std::string(" ") + command.usage : "");
        out << "  " << line;
        // Pads to 20 columns so the summaries line up; a longer line gets just the single space
        // below.
        for (size_t i = line.size(); i < 20; i++) {
            out << ' ';
        }
        out << ' ' << command.summary << "\n";
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--clock-tick") == 0) {
        yk::platform::SetTimerResolution(yk::platform::TimerResolution::Tick);
        // Moves the program name over the option: {ykmodem, --clock-tick, probe, x} becomes
        // {ykmodem, probe, x} with argc 3, so the code below finds the command in argv[1] either
        // way.
        argv[1] = argv[0];
        argv++;
        argc--;
    }
    if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0 ||
        std::strcmp(argv[1], "-h") == 0) {
        Usage(argc < 2 ? std::cerr : std::cout);
        return argc < 2 ? 2 : 0;
    }
    for (const ykmodem::Command &command : ykmodem::Commands()) {
        if (std::strcmp(argv[1], command.name) == 0) {
            return command.run(std::vector<std::string>(argv + 2, argv + argc));
        }
    }
    std::cerr << "ykmodem: unknown command \"" << argv[1] << "\" (see ykmodem --help)\n";
    return 2;
}
