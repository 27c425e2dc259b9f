#include "process/StandardDescriptors.h"
#include "command/UpdateCommand.h"

#include <cstring>

/*  velmir-tw38-update: the firmware update of the window application, from a terminal.
    No argument runs one update; --help and --version answer and end; anything else is refused.
*/
namespace
{
    constexpr const char* commandName = "velmir-tw38-update";

    void printUsage (std::FILE* stream)
    {
        std::fprintf (stream, "Usage: %s [--help | --version]\n", commandName);
    }

    void printHelp()
    {
        printUsage (stdout);
        std::printf ("\n"
                     "Updates the firmware of the %s connected to this computer, as the window of\n"
                     "velmir-tw38-updater does when START is pressed, without a desktop: it finds the\n"
                     "device, downloads and checks the current firmware, copies it onto the device and\n"
                     "waits for the device to restart. No question is asked.\n"
                     "\n"
                     "Exit status: 0 updated; 1 to 6 Error 1 to Error 6; 7 copied, but the device did\n"
                     "not restart (turn it off and on again); 64 wrong argument; 75 another update is\n"
                     "running; 130 stopped by Ctrl-C before the device was changed (131 Ctrl-\\,\n"
                     "143 SIGTERM, 129 SIGHUP).\n"
                     "\n"
                     "See %s(1).\n",
                     FirmwareUpdater::deviceName, commandName);
    }
}

int main (int argc, char* argv[])
{
    if (! StandardDescriptors::openMissing())
        return StandardDescriptors::cannotOpenStatus;

    if (argc == 2 && std::strcmp (argv[1], "--help") == 0)
    {
        printHelp();
        return 0;
    }

    if (argc == 2 && std::strcmp (argv[1], "--version") == 0)
    {
        std::printf ("%s %s\n", commandName, JUCE_APPLICATION_VERSION_STRING);
        return 0;
    }

    if (argc > 1)
    {
        std::fprintf (stderr, "%s: unknown argument '%s'\n", commandName, argv[1]);
        printUsage (stderr);
        return UpdateCommand::wrongArgument;
    }

    return UpdateCommand::runOnce (stdout, stderr);
}
