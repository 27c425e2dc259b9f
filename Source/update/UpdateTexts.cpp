/*
 * Holds every text the updater shows (stage lines, numbered errors and final reports) as constant
 * strings, and builds the texts that depend on how many devices a run updates. A run with one
 * device gets the plain texts. With several, the placeholders {n}, {m} and {all} are filled in by
 * fillIn, and lists of device numbers are joined into words by listInWords. isNotRestarted
 * recognises the not-restarted reports by their fixed opening and phrase, so those texts and that
 * test have to change together.
 */
#include "UpdateTexts.h"
#include "update/DeviceIdentity.h"

namespace
{
    namespace Texts
    {
        const juce::String lookingForDevice { "Looking for the device..." };
        const juce::String downloading      { "Downloading the firmware..." };
        const juce::String preparing        { "Preparing the device..." };
        const juce::String updating         { "Updating the firmware. Do not disconnect the device..." };
        const juce::String restarting       { "Restarting the device..." };

        // The product name comes from DeviceIdentity, so every text that names the device follows
        // that one constant.
        const juce::String error1 = juce::String ("Error 1: device not found.\nMake sure your ")
                                        + DeviceIdentity::name + " is connected to this computer.";
        const juce::String error2 { "Error 2: unable to download the firmware.\nCheck your internet connection and retry." };
        const juce::String error3 { "Error 3: the downloaded firmware is not valid.\nYour device has not been changed." };
        const juce::String error4 { "Error 4: unable to talk to the device.\nClose any other application that may be using it, "
                                    "disconnect and reconnect it, then retry." };
        // Chosen by signalFailed in place of error4 when the serial port was refused to this user,
        // rather than found busy or absent.
        const juce::String error4PortRefused { "Error 4: unable to talk to the device.\nThis user may not open the device's serial port: "
                                               "install the updater's udev rule or join the group that owns the port, "
                                               "then disconnect and reconnect the device and retry." };
       #if JUCE_MAC
        // Which error 5 text is built is decided at compile time, by the platform the updater is
        // built for.
        const juce::String error5 { "Error 5: the device did not respond.\nIf macOS asked to access a removable volume, "
                                    "allow it in System Settings > Privacy & Security > Files & Folders, then retry." };
       #else
        const juce::String error5 { "Error 5: the device did not respond.\nIf its RPI-RP2 drive was not mounted automatically, "
                                    "mount it from your file manager, then retry." };
       #endif
        const juce::String error5BootLoaderRefused { "Error 5: the device did not respond.\nThis user may not reach the device's boot loader "
                                                     "over USB: install the updater's udev rule or join the group plugdev, "
                                                     "then disconnect and reconnect the device and retry." };
        const juce::String error6 { "Error 6: the update did not complete.\nDo not disconnect the device, and retry." };
        // isNotRestarted compares a final text against this exact string, so it stays recognised
        // only as long as the report is returned unchanged.
        const juce::String notRestarted { "The firmware has been copied, but the device did not restart as expected.\n"
                                          "Turn it off and on again. If it does not work, contact support." };
        const juce::String success = juce::String ("Your ") + DeviceIdentity::name + " has been updated.";
        const juce::String error1SeveralBootDrives = juce::String ("Error 1: several RPI-RP2 drives are connected, and nothing tells which is your ")
                                                        + DeviceIdentity::name + ".\n"
                                                        "Leave connected only the board to update, then retry.";

        const juce::String bootDriveLeftAlone = juce::String ("An RPI-RP2 drive is connected too, and was left untouched: if it is a ")
                                                   + DeviceIdentity::name + " left in its boot loader by an earlier update, disconnect the other "
                                                   + DeviceIdentity::name + "s and retry to update it.";

        // With several devices: {n} is the device's number (or numbers), {m} how many there are,
        // {all} "all 3" or, for two, "both".
        const juce::String preparingOneOfSeveral  { "Preparing device {n} of {m}..." };
        const juce::String updatingOneOfSeveral   { "Updating the firmware of device {n} of {m}. Do not disconnect the devices..." };
        const juce::String restartingOneOfSeveral { "Restarting device {n} of {m}..." };
        const juce::String successSeveral = juce::String ("{all} of your ") + DeviceIdentity::name + "s have been updated.";
        // Must stay the exact opening of notRestartedOneOfSeveral and notRestartedSomeOfSeveral:
        // isNotRestarted recognises the several-device reports by this prefix.
        const juce::String notRestartedSeveralStart { "The firmware has been copied to " };
        const juce::String notRestartedOneOfSeveral { "The firmware has been copied to {all} devices, but device {n} did not restart as expected.\n"
                                                      "Turn it off and on again. If it does not work, contact support." };
        const juce::String notRestartedSomeOfSeveral { "The firmware has been copied to {all} devices, but devices {n} did not restart as expected.\n"
                                                       "Turn them off and on again. If it does not work, contact support." };
    }

    // Fills the placeholders; for example, "Restarting device {n} of {m}..." with numbers "2" and
    // a count of 3 gives "Restarting device 2 of 3...". A text that begins with {all} gets its
    // word capitalised, so successSeveral with 3 devices begins "All 3 of your", and with 2
    // devices "Both of your".
    juce::String fillIn (const juce::String& text, const juce::String& numbers, int deviceCount)
    {
        // Two devices read "both"; any other count reads "all" followed by the number.
        const auto all = deviceCount == 2 ? juce::String ("both") : "all " + juce::String (deviceCount);
        const auto filled = text.replace ("{n}", numbers).replace ("{m}", juce::String (deviceCount));

        // "{all}" may begin the sentence.
        return filled.startsWith ("{all}") ? all.substring (0, 1).toUpperCase() + all.substring (1) + filled.fromFirstOccurrenceOf ("{all}", false, false)
                                           : filled.replace ("{all}", all);
    }

    /** "a", "a and b", "a, b and c". */
    juce::String listInWords (const juce::StringArray& items)
    {
        juce::String list;

        // Separators are chosen by position: none before the first item, " and " before the last,
        // and ", " elsewhere. So {1, 3, 4} gives "1, 3 and 4", a single item stands alone, and an
        // empty array gives an empty string.
        for (int i = 0; i < items.size(); ++i)
            list << (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") << items[i];

        return list;
    }

    /** The warning's sentence for devices before a failed one that took the firmware but did not
        come back: a person told only of the failure would leave them unusable.
    */
    juce::String notRestartedBeforeSentence (const std::vector<int>& deviceNumbers)
    {
        // No earlier device was left un-restarted, so withDevicePosition appends nothing to the
        // error.
        if (deviceNumbers.empty())
            return {};

        // Singular or plural follows the count: {2} gives "device 2, but it did not restart",
        // while {1, 3} gives "devices 1 and 3, but they did not restart".
        const auto one = deviceNumbers.size() == 1;
        return juce::String ("\nThe firmware has been copied to device") + (one ? " " : "s ") + UpdateTexts::listNumbers (deviceNumbers)
             + (one ? ", but it did not restart as expected: turn it off and on again."
                    : ", but they did not restart as expected: turn them off and on again.")
             + " If it does not work, contact support.";
    }
}

//==============================================================================
const juce::String& UpdateTexts::lookingForDevice()     { return Texts::lookingForDevice; }
const juce::String& UpdateTexts::downloading()          { return Texts::downloading; }

juce::String UpdateTexts::stage (Stage stage, int deviceNumber, int deviceCount)
{
    // A count of one or less takes the plain texts, with no device numbering.
    if (deviceCount <= 1)
        return stage == Stage::preparingDevice ? Texts::preparing
             : stage == Stage::copyingImage    ? Texts::updating
                                               : Texts::restarting;

    // Any stage other than preparingDevice and copyingImage takes the restarting text.
    const auto& several = stage == Stage::preparingDevice ? Texts::preparingOneOfSeveral
                        : stage == Stage::copyingImage    ? Texts::updatingOneOfSeveral
                                                          : Texts::restartingOneOfSeveral;
    // Only {n} and {m} appear in these stage texts; {n} is this device's own number.
    return fillIn (several, juce::String (deviceNumber), deviceCount);
}

//==============================================================================
const juce::String& UpdateTexts::deviceNotFound()       { return Texts::error1; }
const juce::String& UpdateTexts::severalBootDrives()    { return Texts::error1SeveralBootDrives; }
const juce::String& UpdateTexts::downloadFailed()       { return Texts::error2; }
const juce::String& UpdateTexts::imageNotValid()        { return Texts::error3; }
const juce::String& UpdateTexts::noBootDrive()          { return Texts::error5; }
const juce::String& UpdateTexts::bootLoaderRefused()    { return Texts::error5BootLoaderRefused; }
const juce::String& UpdateTexts::notCompleted()         { return Texts::error6; }

const juce::String& UpdateTexts::signalFailed (bool portRefusedToThisUser)
{
    return portRefusedToThisUser ? Texts::error4PortRefused : Texts::error4;
}

/*  Nothing tells which of several TW38s with the serial number asked for is meant, and updating
    all would change one that the person did not name.
*/
juce::String UpdateTexts::sameSerialNumber (const std::string& serialNumber, const std::vector<DevicePlatform::UsbSerialPort>& ports)
{
    juce::StringArray where;

    // A port whose USB port the system could not tell is named by its device path, so the person
    // can still tell the matching devices apart.
    for (const auto& port : ports)
        where.add (port.usbPort.empty() ? "a USB port that cannot be told (" + juce::String (port.devicePath) + ")"
                                        : juce::String (port.usbPort));

    return juce::String ("Error 1: several ") + DeviceIdentity::name + "s have the serial number "
         + juce::String (serialNumber) + ", on USB ports " + listInWords (where) + ", and nothing tells which one to update.\n"
         + "Leave connected only the one to update, then retry.";
}

/*  A mistyped number is told apart from a device not connected at all. */
juce::String UpdateTexts::serialNumberNotFound (const std::string& serialNumber)
{
    return juce::String ("Error 1: no ") + DeviceIdentity::name + " with the serial number " + juce::String (serialNumber)
         + " is connected.\n--list shows the serial numbers of the " + DeviceIdentity::name + "s connected.";
}

//==============================================================================
juce::String UpdateTexts::success (int deviceCount)
{
    // successSeveral has no {n}, so no numbers are passed in; only {all} is filled.
    return deviceCount <= 1 ? Texts::success : fillIn (Texts::successSeveral, {}, deviceCount);
}

const juce::String& UpdateTexts::notRestarted()
{
    return Texts::notRestarted;
}

juce::String UpdateTexts::notRestarted (const std::vector<int>& deviceNumbers, int deviceCount)
{
    if (deviceCount <= 1)
        return Texts::notRestarted;

    // One number takes the singular text and any other count the plural. For example, {3} of 3
    // devices gives "copied to all 3 devices, but device 3 did not restart".
    return fillIn (deviceNumbers.size() == 1 ? Texts::notRestartedOneOfSeveral : Texts::notRestartedSomeOfSeveral,
                   listNumbers (deviceNumbers), deviceCount);
}

const juce::String& UpdateTexts::bootDriveLeftAlone()
{
    return Texts::bootDriveLeftAlone;
}

bool UpdateTexts::isNotRestarted (const juce::String& finalText)
{
    // Matches the single-device report exactly. For the several-device reports, it matches the
    // shared opening plus the closing phrase, so that whichever numbers were filled in still
    // match.
    return finalText == Texts::notRestarted
        || (finalText.startsWith (Texts::notRestartedSeveralStart) && finalText.contains (" did not restart as expected."));
}

juce::String UpdateTexts::withDevicePosition (const juce::String& errorText, int deviceNumber, int deviceCount,
                                              const std::vector<int>& notRestartedBefore)
{
    if (deviceCount <= 1)
        return errorText;

    // Devices counted as updated are those before this one, minus those that took the image but
    // did not come back. For example, device 4 of 5 with {2} left over gives 4 - 1 - 1 = 2, which
    // reads "the 2 before it have been updated".
    const auto updatedBefore = deviceNumber - 1 - (int) notRestartedBefore.size();
    const auto position = juce::String (" (device ") + juce::String (deviceNumber) + " of " + juce::String (deviceCount) + "; "
                        + (updatedBefore == 0 ? juce::String ("none has been updated")
                            : updatedBefore == 1 ? juce::String ("the one before it has been updated")
                                                 : "the " + juce::String (updatedBefore) + " before it have been updated")
                        + ")";

    // The position goes into the first line, ahead of its closing period. For example, "Error 6:
    // the update did not complete." becomes "Error 6: the update did not complete (device 4 of 5;
    // the 2 before it have been updated)." followed by the remaining lines.
    const auto firstLine = errorText.upToFirstOccurrenceOf ("\n", false, false);
    // Kept with its leading newline; an error text with no newline leaves this empty, so only the
    // first line is rebuilt.
    const auto rest = errorText.fromFirstOccurrenceOf ("\n", true, false);
    // The warning about earlier devices that did not restart comes last, after the error's own
    // advice.
    return firstLine.trimCharactersAtEnd (".") + position + "." + rest + notRestartedBeforeSentence (notRestartedBefore);
}

// Turns the numbers into words: {1, 3, 4} gives "1, 3 and 4".
juce::String UpdateTexts::listNumbers (const std::vector<int>& numbers)
{
    juce::StringArray items;

    for (const auto number : numbers)
        items.add (juce::String (number));

    return listInWords (items);
}
