#include "StandInUdisks.h"
#include "SysfsFixture.h"
#include "TemporaryDirectory.h"
#include "device/UnmountedBootDrive.h"

#include <gtest/gtest.h>

namespace
{
    // Builds the udisks JSON for one RPI-RP2 volume, adding the extra fields when given: volume
    // ("sdb1", "\"mountPoints\": [ \"/m\" ]") gives { "name": "sdb1", "label": "RPI-RP2",
    // "mountPoints": [ "/m" ] }, and an empty more adds no comma.
    std::string volume (const std::string& name, const std::string& more = {})
    {
        return "{ \"name\": \"" + name + "\", \"label\": \"RPI-RP2\"" + (more.empty() ? "" : ", " + more) + " }";
    }
}

//==============================================================================
// Error 5's advice names the drive to mount by hand: the device's own, on its USB port (1-2),
// never another board's that nobody mounted either (on 1-5, and listed first by udisks).
TEST (UnmountedBootDrive, OnlyTheDrivesOnTheDevicesUsbPortIsNamed)
{
    struct Case
    {
        const char* name;
        std::string deviceDriveMore, usbPort, expected;
    };

    // Only the sdb1 listing changes between cases, so the "mounted already" case differs from the
    // first by its mount point alone.
    const Case cases[] = {
        { "the device's drive on its port",                  "",                                                "1-2", "/dev/sdb1" },
        { "the other board's port gives that board's drive", "",                                                "1-5", "/dev/sdc1" },
        { "no drive on the port",                            "",                                                "1-4", "" },
        { "the device's port cannot be told",                "",                                                "",    "" },
        { "the device's drive is mounted already",           "\"mountPoints\": [ \"/media/user/RPI-RP2\" ]",    "1-2", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryDirectory directory;
        SysfsFixture sysfs (directory.getPath() + "/sys");
        sysfs.addUsbBlockDevice ("1-5", "sdc1", "8:33");
        sysfs.addUsbBlockDevice ("1-2", "sdb1", "8:17");
        // Its label begins with RPI-RP2 but is not equal to it.
        sysfs.addUsbBlockDevice ("1-3", "sdd1", "8:49");     // someone's stick, labelled otherwise

        // sdc1 is listed before sdb1, so a lookup that took the first unmounted RPI-RP2 volume
        // would answer /dev/sdc1 for port 1-2.
        StandInUdisks udisks (directory.getPath(),
                              "\"volumes\": [ " + volume ("sdc1") + ", " + volume ("sdb1", c.deviceDriveMore) + ", "
                                  + "{ \"name\": \"sdd1\", \"label\": \"RPI-RP2-BAK\" } ]");
        ASSERT_TRUE (udisks.isReady());

        DeviceLocations locations;
        locations.sysfsRoot = sysfs.getRoot();

        EXPECT_EQ (UnmountedBootDrive::findDeviceNode (c.usbPort, locations), c.expected);
    }
}
