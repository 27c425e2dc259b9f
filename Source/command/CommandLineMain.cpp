#include "process/StandardDescriptors.h"
#include "command/UpdateCommand.h"

#include <cstring>

/*  velmir-tw38-update: the firmware update of the window application, from a terminal.
    No argument updates every TW38 connected; --serial-number updates one; --list, --help and
    --version answer and end; anything else is refused.
*/
namespace
{
    constexpr const char* commandName = "velmir-tw38-update";

    void printUsage (std::FILE* stream)
    {
        std::fprintf (stream, "Usage: %s [--serial-number SERIAL | --list | --help | --version]\n", commandName);
    }

    void printHelp()
    {
        printUsage (stdout);
        std::printf ("\n"
                     "Updates the firmware of every %s connected to this computer, one after another,\n"
                     "as the window of velmir-tw38-updater does when START is pressed, without a desktop:\n"
                     "it finds the devices, downloads and checks the current firmware once, then copies\n"
                     "it onto each device in turn and waits for it to restart. No question is asked.\n"
                     "A device already in its boot loader (an RPI-RP2 drive) is updated only when no\n"
                     "device is connected in its normal mode, and only when it is the one such drive.\n"
                     "\n"
                     "  --serial-number SERIAL  update only the device with this USB serial number\n"
                     "                          (as --list shows it); Error 1 (status 1) when it is not\n"
                     "                          connected, and when several devices have it: none of\n"
                     "                          them is updated, and their USB ports are named\n"
                     "  --list                  print one line for each device connected: its serial\n"
                     "                          number, USB port and serial port, or its boot drive\n"
                     "                          when it is in its boot loader; status 0 when one or\n"
                     "                          more were found, 1 when none\n"
                     "\n"
                     "Exit status: 0 every device updated; otherwise that of the first failure: 1 to 6\n"
                     "Error 1 to Error 6; 7 copied, but a device did not restart (turn it off and on\n"
                     "again); 64 wrong argument; 75 another update is running; 130 stopped by Ctrl-C\n"
                     "before a device was changed (131 Ctrl-\\, 143 SIGTERM, 129 SIGHUP).\n"
                     "\n"
                     "See %s(1).\n",
                     FirmwareUpdater::deviceName, commandName);
    }

    int refuseArgument (const char* argument)
    {
        std::fprintf (stderr, "%s: unknown argument '%s'\n", commandName, argument);
        printUsage (stderr);
        return UpdateCommand::wrongArgument;
    }

    /** The first option given more than once, or nullptr: such a line is refused by naming the
        repetition, since calling an option that the command knows "unknown" would mislead.
    */
    const char* repeatedOption (int argc, char* argv[])
    {
        for (int i = 1; i < argc; ++i)
            for (int j = 1; j < i; ++j)
                if (std::strncmp (argv[i], "--", 2) == 0 && std::strcmp (argv[i], argv[j]) == 0)
                    return argv[i];

        return nullptr;
    }

    int refuseRepetition (const char* option)
    {
        std::fprintf (stderr, "%s: '%s' is given twice; give it once\n", commandName, option);
        printUsage (stderr);
        return UpdateCommand::wrongArgument;
    }
}

int main (int argc, char* argv[])
{
    if (! StandardDescriptors::openMissing())
        return StandardDescriptors::cannotOpenStatus;

    const auto isOnly = [argc, argv] (const char* option) { return argc == 2 && std::strcmp (argv[1], option) == 0; };

    if (const auto* repeated = repeatedOption (argc, argv))
        return refuseRepetition (repeated);

    if (isOnly ("--help"))
    {
        printHelp();
        return 0;
    }

    if (isOnly ("--version"))
    {
        std::printf ("%s %s\n", commandName, JUCE_APPLICATION_VERSION_STRING);
        return 0;
    }

    if (isOnly ("--list"))
        return UpdateCommand::listDevices (stdout, stderr);

    if (argc > 1 && std::strcmp (argv[1], "--serial-number") == 0)
    {
        if (argc != 3 || argv[2][0] == '\0')
        {
            std::fprintf (stderr, "%s: --serial-number needs one serial number (--list shows them)\n", commandName);
            printUsage (stderr);
            return UpdateCommand::wrongArgument;
        }

        return UpdateCommand::runOnce (stdout, stderr, argv[2]);
    }

    if (argc > 1)
        return refuseArgument (argv[1]);

    return UpdateCommand::runOnce (stdout, stderr);
}
