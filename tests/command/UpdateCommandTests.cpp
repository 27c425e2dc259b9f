#include "command/UpdateCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

//==============================================================================
/*  How the terminal command ends a run: each final text of the window, the status that the
    command's table of exit statuses gives it, and the text as the command prints it.
*/
struct RunEnding
{
    const char* name;
    bool success;
    const char* finalText;
    int status;
    const char* printed;   // nullptr: printed as the window shows it
};

// Names the case in the test's name and in failure messages instead of dumping its bytes.
static void PrintTo (const RunEnding& ending, std::ostream* stream)  { *stream << ending.name; }

class CommandEnding : public testing::TestWithParam<RunEnding>
{
public:
    static void SetUpTestSuite()
    {
        // The command asks udisks on the system bus about unmounted drives: the tests get no
        // system bus, so that the machine's own drives stay out.
        setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmir-tests-have-no-system-bus", 1);
    }
};

TEST_P (CommandEnding, HasItsOwnExitStatus)
{
    EXPECT_EQ (UpdateCommand::exitStatusFor (GetParam().success, GetParam().finalText), GetParam().status);
}

TEST_P (CommandEnding, PrintsTheWindowsTextButForTheWayToMountTheDrive)
{
    // Without a system bus nothing can tell which drive is the device's, so
    // Error 5 names the command without a device and says where to find it.
    const auto& ending = GetParam();
    EXPECT_EQ (UpdateCommand::terminalText (ending.finalText),
               juce::String (ending.printed != nullptr ? ending.printed : ending.finalText));
}

INSTANTIATE_TEST_SUITE_P (FinalTexts, CommandEnding, testing::Values (
    RunEnding { "Updated", true, "Your VELMIR TW38 has been updated.", 0, nullptr },
    RunEnding { "NotRestarted", true,
                "The firmware has been copied, but the device did not restart as expected.\n"
                "Turn it off and on again. If it does not work, contact support.", 7, nullptr },
    RunEnding { "Error1", false,
                "Error 1: device not found.\nMake sure your VELMIR TW38 is connected to this computer.", 1, nullptr },
    RunEnding { "Error2", false,
                "Error 2: unable to download the firmware.\nCheck your internet connection and retry.", 2, nullptr },
    RunEnding { "Error3", false,
                "Error 3: the downloaded firmware is not valid.\nYour device has not been changed.", 3, nullptr },
    RunEnding { "Error4", false,
                "Error 4: unable to talk to the device.\nClose any other application that may be using it, "
                "disconnect and reconnect it, then retry.", 4, nullptr },
    RunEnding { "Error4PortRefused", false,
                "Error 4: unable to talk to the device.\nThis user may not open the device's serial port: "
                "install the updater's udev rule or join the group that owns the port, "
                "then disconnect and reconnect the device and retry.", 4, nullptr },
    RunEnding { "Error5", false,
                "Error 5: the device did not respond.\nIf its RPI-RP2 drive was not mounted automatically, "
                "mount it from your file manager, then retry.", 5,
                "Error 5: the device did not respond.\nIf its RPI-RP2 drive was not mounted automatically, "
                "mount it with udisksctl mount -b followed by the drive's device (lsblk lists it), then retry." },
    // The line naming a device before it that took the firmware but did not restart stays.
    RunEnding { "Error5AfterADeviceNotRestarted", false,
                "Error 5: the device did not respond (device 2 of 2; none has been updated).\nIf its RPI-RP2 drive was not "
                "mounted automatically, mount it from your file manager, then retry.\nThe firmware has been copied to "
                "device 1, but it did not restart as expected: turn it off and on again. If it does not work, contact support.", 5,
                "Error 5: the device did not respond (device 2 of 2; none has been updated).\nIf its RPI-RP2 drive was not "
                "mounted automatically, mount it with udisksctl mount -b followed by the drive's device (lsblk lists it), "
                "then retry.\nThe firmware has been copied to device 1, but it did not restart as expected: turn it off "
                "and on again. If it does not work, contact support." },
    RunEnding { "Error6", false,
                "Error 6: the update did not complete.\nDo not disconnect the device, and retry.", 6, nullptr },
    // --firmware: the owner's file, whose name may carry any text (an "Error 5" among it).
    RunEnding { "FirmwareFileUnreadable", false,
                "Error 2: unable to read the firmware file 'Error 5.uf2': there is no such file.\n"
                "Check the file's name and folder, then retry.", 2, nullptr },
    RunEnding { "FirmwareFileNotValid", false,
                "Error 3: the firmware file 'Error 5.uf2' is not valid.\nYour device has not been changed.", 3, nullptr }));

//==============================================================================
/*  What --list prints of a device's serial number: a device may send any bytes there, and none
    of them may reach the terminal as a control sequence.
*/
TEST (ListedText, ShowsEveryByteOutsidePrintableAsciiEscaped)
{
    const struct { std::string reported, shown; } cases[] {
        { "E6614103E7452D2F", "E6614103E7452D2F" },
        { "A B-c_9.~", "A B-c_9.~" },
        { "\x1b]0;owned\x07X", "\\x1b]0;owned\\x07X" },
        { "\x1b[2J\r\n", "\\x1b[2J\\x0d\\x0a" },
        { std::string ("a\0b", 3), "a\\x00b" },
        { "\xc3\xa9\x9b\x7f", "\\xc3\\xa9\\x9b\\x7f" },
        { "\\x1b", "\\x5cx1b" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (UpdateCommand::printable (c.reported), c.shown) << c.shown;

        // Given back to --serial-number as --list shows it, it names the same bytes.
        EXPECT_EQ (UpdateCommand::fromPrintable (c.shown), c.reported) << c.shown;
    }
}

// With several devices the status is that of the first failure: a device that took its image but
// did not come back before an error on the next one gives 7, whatever that error's number.
TEST (CommandEndingWithSeveralDevices, TakesTheStatusOfTheFirstFailure)
{
    const struct { const char* name; bool success; const char* finalText; bool notRestartedBefore; int status; } cases[] {
        { "both updated", true, "Both of your VELMIR TW38s have been updated.", false, 0 },
        { "all three updated", true, "All 3 of your VELMIR TW38s have been updated.", false, 0 },
        { "the second did not come back", true,
          "The firmware has been copied to both devices, but device 2 did not restart as expected.\n"
          "Turn it off and on again. If it does not work, contact support.", true, 7 },
        { "the second failed, the first was updated", false,
          "Error 6: the update did not complete (device 2 of 2; the one before it has been updated).\n"
          "Do not disconnect the device, and retry.", false, 6 },
        { "the second failed after the first did not come back", false,
          "Error 5: the device did not respond (device 2 of 2; none has been updated).\n"
          "If its RPI-RP2 drive was not mounted automatically, mount it from your file manager, then retry.\n"
          "The firmware has been copied to device 1, but it did not restart as expected: turn it off and on again. "
          "If it does not work, contact support.", true, 7 },
        { "the third failed after the second did not come back", false,
          "Error 4: unable to talk to the device (device 3 of 3; the one before it has been updated).\n"
          "Close any other application that may be using it, disconnect and reconnect it, then retry.\n"
          "The firmware has been copied to device 2, but it did not restart as expected: turn it off and on again. "
          "If it does not work, contact support.", true, 7 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (UpdateCommand::exitStatusFor (c.success, c.finalText, c.notRestartedBefore), c.status) << c.name;
}

