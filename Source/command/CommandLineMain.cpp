#include "process/StandardDescriptors.h"
#include "command/UpdateCommand.h"

#include <cstring>

/*  velmir-tw38-update: the firmware update of the window application, from a terminal.
    No argument updates every TW38 connected; --serial-number updates one; --firmware updates from
    the owner's file instead of the maker's server; --list, --help and --version answer and end;
    anything else is refused.
*/
namespace
{
    constexpr const char* commandName = "velmir-tw38-update";

    void printUsage (std::FILE* stream)
    {
        std::fprintf (stream, "Usage: %s [--serial-number SERIAL] [--firmware FILE]\n"
                              "       %s --list [--serial-number SERIAL] | --help | --version\n", commandName, commandName);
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
                     "  --firmware FILE         update from this firmware file instead of the maker's\n"
                     "                          server, without any request to the network; - reads it\n"
                     "                          from standard input (a pipe, or a file redirected there).\n"
                     "                          Only a regular file (or a link to one) is read, whole,\n"
                     "                          before any device is touched: a file that cannot be read\n"
                     "                          ends with Error 2 (status 2), which says why, and one\n"
                     "                          that is no valid firmware image with Error 3 (status 3)\n"
                     "  --list                  print one line for each device that an update would\n"
                     "                          take now, in its order: its serial number, USB port and\n"
                     "                          serial port, or its boot drive when it is in its boot\n"
                     "                          loader (with --serial-number, only that device); status\n"
                     "                          0 when one or more were found, 1 with the reason when an\n"
                     "                          update would take none\n"
                     "\n"
                     "Examples:\n"
                     "  on a computer offline, with the firmware copied from another one:\n"
                     "    %s --firmware /media/alice/STICK/VelmirTW38.uf2\n"
                     "  with a build that the maker's support sent, for the one device that needs it:\n"
                     "    %s --serial-number E6614C311B0A1B2C --firmware VelmirTW38-support.uf2\n"
                     "  from a script, piped in:\n"
                     "    unzip -p VelmirTW38-support.zip VelmirTW38.uf2 | %s --firmware -\n"
                     "\n"
                     "Exit status: 0 every device updated; otherwise that of the first failure: 1 to 6\n"
                     "Error 1 to Error 6 (2 also a firmware file that cannot be read); 7 copied, but a\n"
                     "device did not restart (turn it off and on again); 64 wrong argument; 75 another\n"
                     "update is running; 130 stopped by Ctrl-C before a device was changed (131 Ctrl-\\,\n"
                     "143 SIGTERM, 129 SIGHUP).\n"
                     "\n"
                     "See %s(1).\n",
                     FirmwareUpdater::deviceName, commandName, commandName, commandName, commandName);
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

    int refuse (const char* reason)
    {
        std::fprintf (stderr, "%s: %s\n", commandName, reason);
        printUsage (stderr);
        return UpdateCommand::wrongArgument;
    }

    bool isGiven (int argc, char* argv[], const char* option)
    {
        for (int i = 1; i < argc; ++i)
            if (std::strcmp (argv[i], option) == 0)
                return true;

        return false;
    }

    /** An option's value: the argument after it, unless there is none, it is empty, or it is
        another option (the value was forgotten: "--firmware --serial-number X" names no file).
        A file whose name begins with "--" is given as "./--name".
    */
    const char* valueAfter (int argc, char* argv[], int index)
    {
        if (index + 1 >= argc || argv[index + 1][0] == '\0' || std::strncmp (argv[index + 1], "--", 2) == 0)
            return nullptr;

        return argv[index + 1];
    }

    struct RunArguments
    {
        std::string serialNumber;
        std::string firmwareFile;   // empty: the maker's server
    };

    /** The arguments of an update or a list, in any order; 0 when they are right, else the
        status after the refusal was printed.
    */
    int parseRunArguments (int argc, char* argv[], RunArguments& arguments)
    {
        for (int i = 1; i < argc; ++i)
        {
            const auto isSerialNumber = std::strcmp (argv[i], "--serial-number") == 0;
            const auto isFirmware = std::strcmp (argv[i], "--firmware") == 0;

            // --list takes a serial number too: it then lists what a run with it would update.
            if (std::strcmp (argv[i], "--list") == 0)
                continue;

            if (! isSerialNumber && ! isFirmware)
                return refuseArgument (argv[i]);

            const auto* value = valueAfter (argc, argv, i++);

            if (value == nullptr)
                return refuse (isSerialNumber ? "--serial-number needs one serial number (--list shows them)"
                                              : "--firmware needs one firmware file, or - for standard input");

            (isSerialNumber ? arguments.serialNumber : arguments.firmwareFile) = value;
        }

        return 0;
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

    // --list reads no firmware: given a file, it would be taken for an update that checks it.
    if (isGiven (argc, argv, "--list") && isGiven (argc, argv, "--firmware"))
        return refuse ("'--list' and '--firmware' cannot be given together: --list only lists the devices");

    const auto listing = isGiven (argc, argv, "--list");
    RunArguments arguments;

    if (const auto status = parseRunArguments (argc, argv, arguments))
        return status;

    // A serial number as --list shows it, escaped bytes and all, names the same device.
    const auto serialNumber = UpdateCommand::fromPrintable (arguments.serialNumber);

    if (listing)
        return UpdateCommand::listDevices (stdout, stderr, serialNumber);

    return UpdateCommand::runOnce (stdout, stderr, serialNumber, arguments.firmwareFile);
}
