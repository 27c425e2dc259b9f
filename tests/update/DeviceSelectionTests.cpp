/*
 * Checks DeviceSelection::choose against a table of connection states: serial ports of TW38s,
 * mounted boot drives, a count of unmounted ones, and the USB ports of boot loaders, with an
 * optional serial number that picks one device. Each case gives the USB ports expected to be
 * updated in order, the boot drive chosen, flagged as unmounted or left alone, the boot loader's
 * USB port, and any refusal text. A refusal must come exactly when updatesNothing() is true.
 */
#include "update/DeviceSelection.h"
#include "update/UpdateTexts.h"

#include <gtest/gtest.h>

namespace
{
    // The first field is a device path derived from the USB port, so "1-2" gives "/dev/ttyACM-1-2"
    // and every port is distinct.
    DevicePlatform::UsbSerialPort port (const std::string& usbPort, const std::string& serialNumber)
    {
        return { "/dev/ttyACM-" + usbPort, usbPort, serialNumber };
    }

    // Two drive folders whose names differ only by a suffix, so that a case can tell which one was
    // chosen.
    const juce::File driveA { "/media/user/RPI-RP2" }, driveB { "/media/user/RPI-RP21" };
}

// A run and the command's list take this one decision: what is updated, what is left alone, and
// when nothing is.
TEST (DeviceSelection, TakesEveryTw38OrTheOneAskedForOrTheOneInItsBootLoader)
{
    struct Case
    {
        const char* name;
        std::vector<DevicePlatform::UsbSerialPort> ports;
        std::vector<juce::File> mountedDrives;
        // Returned by the first callback given to choose, as the number of boot drives that are
        // seen but not mounted.
        int unmountedDrives;
        // Returned by the second callback, as the USB ports on which a boot loader answers.
        std::vector<std::string> bootLoaderPorts;
        std::string onlySerialNumber;
        std::vector<std::string> updatedUsbPorts;
        juce::File bootDrive;
        bool bootDriveNotMounted, leftAlone;
        juce::String refusal;
        // Empty by default, so only the one case that expects a boot loader port has to give it.
        std::string bootLoaderPort = {};
    };

    // alsoA shares serial number A on another port, for the case where two devices give the same
    // number.
    const auto a = port ("1-2", "A"), b = port ("1-4", "B"), alsoA = port ("1-6", "A");

    // One boot loader beside one mounted drive is expected to be that drive's own, while a second
    // boot loader beside it counts as another drive and is refused.
    const Case cases[] = {
        { "nothing connected",                        {},        {},       0, {}, {},  {},             {},     false, false, UpdateTexts::deviceNotFound() },
        { "two TW38s, in order",                       { a, b },  {},       0, {}, {},  { "1-2", "1-4" }, {},   false, false, {} },
        { "a TW38 beside a mounted boot drive",        { a },     { driveA }, 0, {}, {}, { "1-2" },      {},     false, true,  {} },
        { "a TW38 beside an unmounted boot drive",     { a },     {},       1, {}, {},  { "1-2" },      {},     false, true,  {} },
        // Where nothing lists the drive (no udisks), the boot loader on USB is the one sign of it: a TW38
        // whose write over USB was cut short waits there, and a retry must not call the run complete.
        { "a TW38 beside a boot loader on USB alone",  { a },     {},       0, { "1-5" }, {}, { "1-2" }, {},     false, true,  {} },
        { "one mounted boot drive alone",              {},        { driveA }, 0, {}, {}, {},            driveA, false, false, {} },
        { "one unmounted boot drive alone",            {},        {},       1, {}, {},  {},             {},     true,  false, {} },
        { "two mounted boot drives",                   {},        { driveA, driveB }, 0, {}, {}, {},   {},     false, false, UpdateTexts::severalBootDrives() },
        { "a mounted and an unmounted boot drive",     {},        { driveA }, 1, {}, {}, {},            {},     false, false, UpdateTexts::severalBootDrives() },
        { "two unmounted boot drives",                 {},        {},       2, {}, {},  {},             {},     false, false, UpdateTexts::severalBootDrives() },
        { "the serial number asked for",               { a, b },  {},       0, {}, "B", { "1-4" },      {},     false, false, {} },
        { "a serial number that none has",             { a, b },  {},       0, {}, "C", {},             {},     false, false, UpdateTexts::serialNumberNotFound ("C") },
        { "a serial number with no TW38 connected",    {},        { driveA }, 0, {}, "A", {},           {},     false, false, UpdateTexts::deviceNotFound() },
        { "a boot loader on USB whose drive is not seen", {},   {},       0, { "1-5" }, {}, {},         {},     true,  false, {}, "1-5" },
        { "one drive, and two boot loaders on USB",    {},        { driveA }, 0, { "1-2", "1-5" }, {}, {}, {}, false, false, UpdateTexts::severalBootDrives() },
        { "a mounted drive and its own boot loader",   {},        { driveA }, 0, { "1-2" }, {}, {},     driveA, false, false, {} },
        { "a serial number that two TW38s give",       { a, b, alsoA }, {}, 0, {}, "A", {},            {},     false, false,
          UpdateTexts::sameSerialNumber ("A", { a, alsoA }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The callbacks capture the case by reference, which stays valid for this iteration, where
        // choose calls them.
        const auto selection = DeviceSelection::choose ({ c.ports, c.mountedDrives }, c.onlySerialNumber,
                                                        [&c] { return c.unmountedDrives; }, [&c] { return c.bootLoaderPorts; });

        // Only the USB ports are compared, which also checks their order.
        std::vector<std::string> updated;

        for (const auto& p : selection.serialPorts)
            updated.push_back (p.usbPort);

        EXPECT_EQ (selection.refusal, c.refusal);
        EXPECT_EQ (selection.updatesNothing(), c.refusal.isNotEmpty());
        EXPECT_EQ (updated, c.updatedUsbPorts);
        EXPECT_EQ (selection.bootDrive, c.bootDrive);
        EXPECT_EQ (selection.bootDriveNotMounted, c.bootDriveNotMounted);
        EXPECT_EQ (selection.bootDriveLeftAlone, c.leftAlone);
        EXPECT_EQ (selection.bootLoaderUsbPort, c.bootLoaderPort);
    }
}
