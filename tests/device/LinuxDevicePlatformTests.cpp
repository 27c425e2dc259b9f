/*
 * Tests the Linux lookups of DevicePlatform, and FirmwareUpdater::findBootDrive, against fixture
 * trees. SysfsFixture builds tty ports, USB devices and block devices under a temporary sysfs
 * root, and mount tables are written as text in the kernel's mountinfo format. Each test points
 * DeviceLocations at these fixtures and compares the result with an answer derived on its own: by
 * tty name ordered by length then by text for serial ports, and through BootDriveCases for drives.
 * Boot-drive searches run on a detached thread with a 5 s limit. Further tests cover USB port
 * mapping and ordering, the presence of a mounted block device, and descriptor leaks.
 */
#include "BootDriveCases.h"
#include "device/DevicePlatform.h"
#include "update/FirmwareUpdater.h"
#include "SysfsFixture.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{
    // The ids come from FirmwareUpdater, so the tests look for whatever the updater looks for. The
    // hex strings of the ports expected to be found, "16d0" and "13a1", must therefore stand for
    // these ids.
    constexpr int vendorId = FirmwareUpdater::deviceVendorId;
    constexpr int productId = FirmwareUpdater::deviceProductId;

    using PortKind = SysfsFixture::PortKind;
    using Port = SysfsFixture::Port;

    // The trailing true marks a port the lookups are expected to find; ports built without it are
    // expected not to be found.
    const Port deviceAcm0       { PortKind::cdcAcm, "ttyACM0", "16d0", "13a1", true };
    const Port deviceAcm1       { PortKind::cdcAcm, "ttyACM1", "16d0", "13a1", true };
    const Port otherProductAcm0 { PortKind::cdcAcm, "ttyACM0", "16d0", "0753" };
    const Port ftdiUsb0         { PortKind::usbSerial, "ttyUSB0", "0403", "6001" };
    const Port builtInS0        { PortKind::platform, "ttyS0" };
    const Port virtualTty0      { PortKind::virtualTerminal, "tty0" };
    const Port ptmx             { PortKind::virtualTerminal, "ptmx" };

    // Takes the Port by value, so the shared constants above stay unchanged.
    Port renamed (Port port, const std::string& ttyName)
    {
        port.ttyName = ttyName;
        return port;
    }

    //==============================================================================
    struct SerialPortCase
    {
        std::string name;
        std::vector<Port> ports;
    };

    void PrintTo (const SerialPortCase& c, std::ostream* stream)
    {
        *stream << c.name;
    }

    std::vector<SerialPortCase> serialPortCases()
    {
        auto deviceWithOwnNodeName = deviceAcm0;
        // A node name from the uevent that differs from the tty name, so the expected path comes
        // from Port::deviceNode() rather than from ttyName.
        deviceWithOwnNodeName.devName = "serial/velmir-tw38";

        auto deviceWithoutUevent = deviceAcm0;
        deviceWithoutUevent.hasUevent = false;

        // The device's ids behind the other layout, marked as matching, so that a match depends on
        // the ids alone and not on the kind of port.
        auto deviceOnConverter = renamed (ftdiUsb0, "ttyUSB3");
        deviceOnConverter.vendorId = "16d0";
        deviceOnConverter.productId = "13a1";
        deviceOnConverter.matches = true;

        auto vendorNotHex = deviceAcm0;
        // The vendor id must be exactly hex digits: neither a non-hex character nor a "0x" prefix
        // is accepted as a match.
        vendorNotHex.vendorId = "16dx";
        vendorNotHex.matches = false;

        auto vendorWithPrefix = deviceAcm0;
        vendorWithPrefix.vendorId = "0x16d0";
        vendorWithPrefix.matches = false;

        // Single-board computers have their USB controllers among the platform devices.
        auto deviceOnPlatformBus = deviceAcm0;
        deviceOnPlatformBus.usbBus = "devices/platform/soc/3f980000.usb/usb1";

        // Docks and computers with many controllers number their buses on past nine.
        auto deviceOnTenthBus = deviceAcm0;
        deviceOnTenthBus.usbBus = "devices/pci0000:00/0000:00:14.0/usb10";

        auto deviceLinkedByAbsolutePath = deviceAcm0;
        deviceLinkedByAbsolutePath.classLinkAbsolute = true;

        // In TwoDevicesFirstByNameWins all four ports match; ordered by length, then by text, they
        // run ttyACM0, ttyACM1, ttyACM2, ttyACM10, so ttyACM0 is expected even though it is added
        // last.
        return {
            { "NoPortAtAll",                 {} },
            { "DevicePort",                  { deviceAcm0 } },
            { "OtherProductOfSameVendor",    { otherProductAcm0 } },
            { "FtdiPort",                    { ftdiUsb0 } },
            { "BuiltInPortWithoutUsbParent", { builtInS0 } },
            { "VirtualTerminalsOnly",        { virtualTty0, ptmx } },
            { "DeviceAmongOtherPorts",       { builtInS0, virtualTty0, ftdiUsb0, otherProductAcm0, deviceAcm1, ptmx } },
            { "TwoDevicesFirstByNameWins",   { renamed (deviceAcm0, "ttyACM10"), deviceAcm1, renamed (deviceAcm0, "ttyACM2"), deviceAcm0 } },
            { "NodeNameFromUevent",          { deviceWithOwnNodeName } },
            { "NoUeventTtyNameUsed",         { deviceWithoutUevent } },
            { "DeviceBehindUsbSerialLayout", { deviceOnConverter } },
            { "VendorIdNotHex",              { vendorNotHex } },
            { "VendorIdWithPrefix",          { vendorWithPrefix } },
            { "DeviceOnPlatformUsbBus",      { builtInS0, deviceOnPlatformBus } },
            { "DeviceOnTenthUsbBus",         { builtInS0, deviceOnTenthBus } },
            { "ClassEntryByAbsolutePath",    { deviceLinkedByAbsolutePath } },
        };
    }

    /** The node of the first matching port by name, ttyACM2 before ttyACM10, whatever order the
        file system lists them in.
    */
    std::string expectedPort (const SerialPortCase& c, const std::string& sysfsRoot)
    {
        // The names are read back from the fixture's tty class directory, so only the entries the
        // fixture actually made are counted.
        auto names = FixtureFiles::listingOrder (sysfsRoot + "/class/tty");
        std::sort (names.begin(), names.end(), [] (const std::string& a, const std::string& b)
                   {
                       // Length first: "ttyACM2" (7 characters) comes before "ttyACM10" (8), where
                       // plain string order would put "ttyACM10" first.
                       return a.size() != b.size() ? a.size() < b.size() : a < b;
                   });

        // The first name in that order that belongs to a matching port wins; if there is none, the
        // result is an empty string.
        for (const auto& ttyName : names)
        {
            for (const auto& port : c.ports)
            {
                if (port.ttyName == ttyName && port.matches)
                    return port.deviceNode();
            }
        }

        return {};
    }

    // Only the sysfs root is set for the serial lookups; the mount table points at a missing file.
    DeviceLocations sysfsAt (const std::string& root)
    {
        DeviceLocations locations;
        locations.sysfsRoot = root;
        locations.mountTable = "/nonexistent/mountinfo";
        return locations;
    }

    class SerialPortLookup : public testing::TestWithParam<SerialPortCase>
    {
    };

    TEST_P (SerialPortLookup, FindsTheFirstPortOfTheDeviceByName)
    {
        const TemporaryDirectory temporary;
        SysfsFixture sysfs (temporary.getPath() + "/sys");

        for (const auto& port : GetParam().ports)
            sysfs.add (port);

        const auto expected = expectedPort (GetParam(), sysfs.getRoot());

        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId, sysfsAt (sysfs.getRoot())), expected);
    }

    INSTANTIATE_TEST_SUITE_P (SysfsFixtures, SerialPortLookup, testing::ValuesIn (serialPortCases()),
                              [] (const auto& testInfo) { return testInfo.param.name; });

    TEST (SerialPortLookupRoots, MissingSysfsRootOrTtyClassGivesNothing)
    {
        const TemporaryDirectory temporary;

        // A missing root, a root without class/tty, and an empty root must all give an empty
        // string rather than an error.
        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId, sysfsAt (temporary.getPath() + "/none")), "");
        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId, sysfsAt (temporary.getPath())), "");
        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId, sysfsAt ("")), "");
    }

    TEST (SerialPortLookupRoots, SysfsRootGivenThroughALink)
    {
        const TemporaryDirectory temporary;
        SysfsFixture sysfs (temporary.getPath() + "/sys");
        sysfs.add (deviceAcm0);
        // The relative target "sys" resolves against the link's own directory, that is, to the
        // fixture root beside it.
        FixtureFiles::makeLink (temporary.getPath() + "/linked-sys", "sys");

        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId, sysfsAt (temporary.getPath() + "/linked-sys")), "/dev/ttyACM0");
    }

    //==============================================================================
    // Mount points are written as the kernel writes them into /proc/self/mountinfo.
    std::string escapeMountPoint (const std::string& path)
    {
        std::string escaped;

        for (const auto c : path)
        {
            // The kernel writes these four characters as backslash and three octal digits, so
            // "/media/a b" becomes "/media/a\040b". The backslash itself is escaped too, so a
            // literal "\040" in a name cannot be read back as a space.
            switch (c)
            {
                case ' ':  escaped += "\\040"; break;
                case '\t': escaped += "\\011"; break;
                case '\n': escaped += "\\012"; break;
                case '\\': escaped += "\\134"; break;
                default:   escaped += c; break;
            }
        }

        return escaped;
    }

    std::string mountLine (int id, const std::string& mountPoint)
    {
        // The id is used for the mount id, the minor number and the shared peer group, so each
        // line differs. mountLine (101, "/m/x") gives "101 29 8:101 / /m/x rw,... shared:101 -
        // vfat /dev/sdb1 ...", with the mount point in the fifth field.
        return std::to_string (id) + " 29 8:" + std::to_string (id) + " / " + escapeMountPoint (mountPoint)
             + " rw,nosuid,nodev,relatime shared:" + std::to_string (id) + " - vfat /dev/sdb1 rw,uid=1000,gid=1000,fmask=0022\n";
    }

    // Root, /proc and /dev mounts that come before every fixture volume; none of them is a boot
    // drive.
    const std::string systemMounts = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                     "25 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
                                     "26 22 0:5 / /dev rw,nosuid,relatime shared:2 - devtmpfs udev rw,size=8000k,mode=755\n";

    /** A desktop's automatic mounts under /media/USER, listed in a fixture mount table. */
    struct MountedVolumes
    {
        TemporaryDirectory temporary;
        // These members use temporary, which is declared first and so is constructed before them.
        std::string mediaDirectory = temporary.getPath() + "/media/user";
        std::string mountTable = temporary.getPath() + "/mountinfo";

        // volumesDirectory points at a missing path, so drives can be found only through the
        // fixture mount table. The sysfs root exists only once a test builds a SysfsFixture there.
        UpdaterSettings settings() const
        {
            UpdaterSettings s;
            s.deviceLocations.sysfsRoot = temporary.getPath() + "/sys";
            s.deviceLocations.mountTable = mountTable;
            s.deviceLocations.volumesDirectory = "/nonexistent";
            return s;
        }

        // On a thread of its own and bounded, so that a marker that blocks the search
        // fails the test instead of hanging it.
        juce::File findBootDrive() const
        {
            // The promise is shared with the thread, so if the wait times out and this function
            // returns, the detached thread can still set its value. The settings are copied into
            // the lambda for the same reason.
            auto result = std::make_shared<std::promise<juce::File>>();
            auto found = result->get_future();

            std::thread ([result, s = settings()]
                         {
                             const FirmwareUpdater updater ({}, {}, s);
                             result->set_value (updater.findBootDrive());
                         }).detach();

            if (found.wait_for (std::chrono::seconds (5)) != std::future_status::ready)
            {
                ADD_FAILURE() << "the boot-drive search did not end within 5 s";
                return {};
            }

            return found.get();
        }
    };

    class BootDriveLookup : public testing::TestWithParam<BootDriveCases::Case>
    {
    };

    TEST_P (BootDriveLookup, FindsTheFirstQualifyingVolumeInTableOrder)
    {
        MountedVolumes volumes;
        auto table = systemMounts;
        // Mount ids start at 101 (pre-increment) and rise one per volume, in the order the case
        // lists them.
        int mountId = 100;

        for (const auto& volume : GetParam().volumes)
            table += mountLine (++mountId, BootDriveCases::createVolume (volumes.mediaDirectory, volume));

        FixtureFiles::writeFile (volumes.mountTable, table);

        // An empty expected means no volume qualifies; otherwise it is a name under
        // mediaDirectory.
        const auto expected = BootDriveCases::expectedDrive (GetParam(), BootDriveCases::namesOf (GetParam().volumes));
        const auto drive = volumes.findBootDrive();

        if (expected.empty())
        {
            EXPECT_EQ (drive, juce::File());
        }
        else
        {
            EXPECT_EQ (drive.getFullPathName().toStdString(), volumes.mediaDirectory + "/" + expected);
            EXPECT_TRUE (drive.isDirectory());
        }
    }

    INSTANTIATE_TEST_SUITE_P (MountTableFixtures, BootDriveLookup, testing::ValuesIn (BootDriveCases::all()),
                              [] (const auto& testInfo) { return testInfo.param.name; });

    //==============================================================================
    struct MountTableCase
    {
        std::string name;
        std::string table;              // $ stands for the fixture's directory
        std::string volumeDirectory;    // relative to it; created with a valid marker
        std::string expected;           // relative to it; empty: no boot drive
    };

    void PrintTo (const MountTableCase& c, std::ostream* stream)
    {
        *stream << c.name;
    }

    std::vector<MountTableCase> mountTableCases()
    {
        // Escaped names must be unescaped ("\040" read as a space). A path in the root field
        // (field four) must not be taken for the mount point. Lines with too few fields, a
        // relative mount point, or a doubled space are skipped, and a final line without a line
        // feed still counts.
        return {
            { "EscapedSpaceInMountPoint",
              "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n97 22 8:17 / $/media/user/RPI-RP2\\0401 rw,nosuid - vfat /dev/sdb1 rw\n",
              "media/user/RPI-RP2 1", "media/user/RPI-RP2 1" },
            { "EscapedBackslashInParent",
              "97 22 8:17 / $/media/a\\134b/RPI-RP2 rw - vfat /dev/sdb1 rw\n",
              "media/a\\b/RPI-RP2", "media/a\\b/RPI-RP2" },
            { "RunMediaAndNoFinalLineFeed",
              "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n98 22 8:17 / $/run/media/user/RPI-RP2 rw - vfat /dev/sdb1 rw",
              "run/media/user/RPI-RP2", "run/media/user/RPI-RP2" },
            { "MalformedLinesAround",
              "garbage\n\n1 2\n22 1 8:1 / relative rw\n97 22 8:17 / $/mnt/RPI-RP2 rw - vfat /dev/sdb1 rw\n97  22 8:17 / $/mnt/RPI-RP2 rw\n",
              "mnt/RPI-RP2", "mnt/RPI-RP2" },
            { "DirectoryWithMarkerButNotMounted",
              systemMounts, "media/user/RPI-RP2", "" },
            { "PrefixOnlyHigherUpThePath",
              "97 22 8:17 / $/media/RPI-RP2/data rw - vfat /dev/sdb1 rw\n",
              "media/RPI-RP2/data", "" },
            { "RootFieldLooksLikeTheDrive",
              "97 22 8:17 $/media/user/RPI-RP2 /mnt/usb rw - vfat /dev/sdb1 rw\n",
              "media/user/RPI-RP2", "" },
        };
    }

    std::string replaceMarks (std::string text, const std::string& directory)
    {
        // The search resumes after the inserted directory, so a '$' within the directory's own
        // path is never replaced again.
        for (auto position = text.find ('$'); position != std::string::npos; position = text.find ('$', position + directory.size()))
            text.replace (position, 1, directory);

        return text;
    }

    class MountTableLookup : public testing::TestWithParam<MountTableCase>
    {
    };

    TEST_P (MountTableLookup, ReadsTheMountPointsAsTheKernelWritesThem)
    {
        MountedVolumes volumes;
        const auto& root = volumes.temporary.getPath();
        // The volume is created with a valid marker, so only the mount table decides whether it is
        // found.
        BootDriveCases::createVolume (root, { GetParam().volumeDirectory });
        FixtureFiles::writeFile (volumes.mountTable, replaceMarks (GetParam().table, root));

        const auto drive = volumes.findBootDrive();

        if (GetParam().expected.empty())
        {
            EXPECT_EQ (drive, juce::File());
        }
        else
        {
            EXPECT_EQ (drive.getFullPathName().toStdString(), root + "/" + GetParam().expected);
        }
    }

    INSTANTIATE_TEST_SUITE_P (LinuxMountTables, MountTableLookup, testing::ValuesIn (mountTableCases()),
                              [] (const auto& testInfo) { return testInfo.param.name; });

    TEST (BootDriveLookupRoots, MissingMountTableGivesNothing)
    {
        MountedVolumes volumes;
        BootDriveCases::createVolume (volumes.mediaDirectory, { "RPI-RP2" });

        // The volume and its marker exist on disk, but with no mount table at all nothing counts
        // as mounted.
        EXPECT_EQ (volumes.findBootDrive(), juce::File());
    }

    //==============================================================================
    TEST (DeviceLookups, EachCallSeesTheSystemAsItIsNow)
    {
        // The lookups are run again after each change to the fixtures, and must reflect it; a
        // result kept from an earlier call would fail these checks.
        MountedVolumes volumes;
        SysfsFixture sysfs (volumes.settings().deviceLocations.sysfsRoot);
        sysfs.add (deviceAcm0);
        const auto drive = BootDriveCases::createVolume (volumes.mediaDirectory, { "RPI-RP2" });
        const auto locations = volumes.settings().deviceLocations;

        FixtureFiles::writeFile (volumes.mountTable, systemMounts + mountLine (100, drive));
        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId, locations), "/dev/ttyACM0");
        EXPECT_EQ (volumes.findBootDrive().getFullPathName().toStdString(), drive);

        // With the tty entry and the mount line gone, both lookups must come back empty.
        sysfs.removeFromClass ("ttyACM0");
        FixtureFiles::writeFile (volumes.mountTable, systemMounts);
        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId, locations), "");
        EXPECT_EQ (volumes.findBootDrive(), juce::File());

        sysfs.add (deviceAcm1);
        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId, locations), "/dev/ttyACM1");
    }

    //==============================================================================
    // A second TW38 on the desk: each serial port is told by the USB port that its device is
    // plugged into, and on a USB port only that port's device is found; so is a drive's port.
    TEST (UsbPorts, EachOfTwoDevicesIsFoundOnItsOwnPortAlone)
    {
        // The tests rely on each added port taking the next USB port on bus 1, from 1-1 up, as the
        // comments beside the calls show.
        const TemporaryDirectory temporary;
        SysfsFixture sysfs (temporary.getPath() + "/sys");
        sysfs.add (ftdiUsb0);       // on 1-1
        sysfs.add (deviceAcm0);     // on 1-2
        sysfs.add (deviceAcm1);     // on 1-3
        const auto locations = sysfsAt (sysfs.getRoot());

        struct Case { std::string devicePath, usbPort; };

        for (const auto& c : { Case { "/dev/ttyACM0", "1-2" }, Case { "/dev/ttyACM1", "1-3" } })
        {
            SCOPED_TRACE (c.devicePath);
            EXPECT_EQ (DevicePlatform::findSerialPortUsbPort (vendorId, productId, c.devicePath, locations), c.usbPort);
            EXPECT_EQ (DevicePlatform::findSerialPortOnUsbPort (vendorId, productId, c.usbPort, locations), c.devicePath);
        }

        // ttyUSB0 has other ids, so neither it nor its port 1-1 is matched, and 1-9 has no device
        // at all.
        EXPECT_EQ (DevicePlatform::findSerialPortUsbPort (vendorId, productId, "/dev/ttyUSB0", locations), "");
        EXPECT_EQ (DevicePlatform::findSerialPortOnUsbPort (vendorId, productId, "1-1", locations), "");
        EXPECT_EQ (DevicePlatform::findSerialPortOnUsbPort (vendorId, productId, "1-9", locations), "");
        // With no USB port named, the first port with the device's ids, wherever it is.
        EXPECT_EQ (DevicePlatform::findSerialPortOnUsbPort (vendorId, productId, "", locations), "/dev/ttyACM0");

        // The first device restarts into its boot loader: its port goes, the other's stays.
        sysfs.removeFromClass ("ttyACM0");
        EXPECT_EQ (DevicePlatform::findSerialPortOnUsbPort (vendorId, productId, "1-2", locations), "");
        EXPECT_EQ (DevicePlatform::findSerialPortOnUsbPort (vendorId, productId, "1-3", locations), "/dev/ttyACM1");
    }

    // Several TW38s are updated in the order of their USB ports, the same run after run: "1-10"
    // after "1-9", whatever order the tty class lists them in. Other devices are not listed.
    TEST (UsbPorts, EveryDeviceIsListedInTheOrderOfItsUsbPort)
    {
        const TemporaryDirectory temporary;
        SysfsFixture sysfs (temporary.getPath() + "/sys");
        sysfs.add (ftdiUsb0);       // on 1-1

        // ttyACM11 goes on 1-2 and so on down to ttyACM2 on 1-11, so the tty names run opposite to
        // the USB ports. Ordering by name would give the list backwards, and plain text order of
        // ports would put "1-10" before "1-2".
        for (int port = 2; port <= 11; ++port)
            sysfs.add ({ PortKind::cdcAcm, "ttyACM" + std::to_string (13 - port), "16d0", "13a1", true });

        // A serial attribute only under 1-10's USB device, so exactly that entry gets a serial
        // number and all the others an empty one.
        FixtureFiles::writeFile (sysfs.getRoot() + "/devices/pci0000:00/0000:00:14.0/usb1/1-10/serial", "E6614C311B0A\n");
        const auto ports = DevicePlatform::listSerialPorts (vendorId, productId, sysfsAt (sysfs.getRoot()));

        ASSERT_EQ (ports.size(), 10u);

        for (size_t i = 0; i < ports.size(); ++i)
        {
            const auto port = (int) i + 2;
            SCOPED_TRACE (port);
            EXPECT_EQ (ports[i].usbPort, "1-" + std::to_string (port));
            EXPECT_EQ (ports[i].devicePath, "/dev/ttyACM" + std::to_string (13 - port));
            EXPECT_EQ (ports[i].serialNumber, port == 10 ? "E6614C311B0A" : "");
        }

        // A product id that no fixture port has gives an empty list.
        EXPECT_TRUE (DevicePlatform::listSerialPorts (vendorId, 0x0001, sysfsAt (sysfs.getRoot())).empty());
    }

    TEST (UsbPorts, ABlockDeviceIsToldByTheUsbPortAboveIt)
    {
        const TemporaryDirectory temporary;
        SysfsFixture sysfs (temporary.getPath() + "/sys");
        sysfs.addUsbBlockDevice ("1-2", "sdb1", "8:17");
        sysfs.addUsbBlockDevice ("1-5", "sdc1", "8:33");
        // sda1 has a class entry and device numbers but no USB device above it, so it must give no
        // USB port.
        FixtureFiles::writeFile (sysfs.getRoot() + "/block/sda1/dev", "8:1\n");     // no USB device above
        FixtureFiles::makeLink (sysfs.getRoot() + "/class/block/sda1", "../../block/sda1");
        const auto locations = sysfsAt (sysfs.getRoot());

        EXPECT_EQ (DevicePlatform::findBlockDeviceUsbPort ("sdb1", locations), "1-2");
        EXPECT_EQ (DevicePlatform::findBlockDeviceUsbPort ("sdc1", locations), "1-5");

        // Names that do not exist, an empty name, and names containing ".." must all give an empty
        // string.
        for (const auto* name : { "sda1", "sdd1", "", "..", "../class/block/sdb1" })
        {
            SCOPED_TRACE (name);
            EXPECT_EQ (DevicePlatform::findBlockDeviceUsbPort (name, locations), "");
        }
    }

    // A drive mounted by hand stays in the mount table after its device has gone, its directory
    // still there: the block device found under it at the copy tells that it has gone.
    TEST (BlockDevices, ADrivesGoingIsSeenByItsBlockDeviceWhileItsMountStays)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a block device's node needs root to be made";

        struct Case
        {
            const char* name;
            std::function<void (const std::string& sysfsRoot, const std::string& node)> change;
            bool present;
        };

        // Replaces the device-number link for 8:17, so that the numbers lead to another entry.
        const auto relink = [] (const std::string& sysfsRoot, const std::string& target)
        {
            ::unlink ((sysfsRoot + "/dev/block/8:17").c_str());
            FixtureFiles::makeLink (sysfsRoot + "/dev/block/8:17", target);
        };

        // The five cases, in turn: no change; the numbers' sysfs entry removed; the numbers linked
        // to sdc1; the node removed; the node remade with sdc1's numbers (8:33). Only the first
        // leaves the device present.
        const Case cases[] = {
            { "nothing changes", [] (auto&, auto&) {}, true },
            { "its sysfs entry goes", [] (const std::string& sysfsRoot, auto&) { ::unlink ((sysfsRoot + "/dev/block/8:17").c_str()); }, false },
            { "its numbers pass to another device",
              [&relink] (const std::string& sysfsRoot, auto&) { relink (sysfsRoot, "../../class/block/sdc1"); }, false },
            { "its node goes", [] (auto&, const std::string& node) { ::unlink (node.c_str()); }, false },
            { "its node is another device's",
              [] (auto&, const std::string& node) { ::unlink (node.c_str()); ::mknod (node.c_str(), S_IFBLK | 0600, makedev (8, 33)); }, false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            MountedVolumes volumes;
            SysfsFixture sysfs (volumes.settings().deviceLocations.sysfsRoot);
            sysfs.addUsbBlockDevice ("1-2", "sdb1", "8:17");
            sysfs.addUsbBlockDevice ("1-5", "sdc1", "8:33");

            auto locations = volumes.settings().deviceLocations;
            // The device directory is moved into the fixture so that a block node can be made with
            // mknod; this is why the test needs root.
            locations.deviceDirectory = volumes.temporary.getPath() + "/dev";
            const auto node = locations.deviceDirectory + "/sdb1";
            FixtureFiles::makeDirectories (locations.deviceDirectory);
            ASSERT_EQ (::mknod (node.c_str(), S_IFBLK | 0600, makedev (8, 17)), 0);

            const auto drive = BootDriveCases::createVolume (volumes.mediaDirectory, { "RPI-RP2" });
            const auto fuseDrive = BootDriveCases::createVolume (volumes.mediaDirectory, { "RPI-RP21" });
            // The drive is mounted from /dev/sdb1 with numbers 8:17, while the fuse mount has
            // numbers 0:45 and no device node at all.
            FixtureFiles::writeFile (volumes.mountTable, systemMounts
                                                             + "97 29 8:17 / " + drive + " rw,nosuid - vfat /dev/sdb1 rw\n"
                                                             + "98 29 0:45 / " + fuseDrive + " rw,nosuid - fuse.velmir RPI-RP2 rw\n");

            // The lookup must find the node and numbers from the mount table entry, and the device
            // must be present before any change is made.
            const auto blockDevice = DevicePlatform::findMountedBlockDevice (drive, locations);
            EXPECT_EQ (blockDevice.node, node);
            EXPECT_EQ (blockDevice.numbers, "8:17");
            ASSERT_TRUE (DevicePlatform::isBlockDevicePresent (blockDevice, locations));

            c.change (sysfs.getRoot(), node);
            EXPECT_EQ (DevicePlatform::isBlockDevicePresent (blockDevice, locations), c.present);

            // A file system of no device, or no mount at all: nothing to go.
            for (const auto& other : { fuseDrive, volumes.mediaDirectory })
            {
                // A fuse mount, and a directory that is not mounted at all, give an empty entry
                // and node, which isBlockDevicePresent treats as present.
                const auto none = DevicePlatform::findMountedBlockDevice (other, locations);
                EXPECT_TRUE (none.sysfsEntry.empty() && none.node.empty()) << other;
                EXPECT_TRUE (DevicePlatform::isBlockDevicePresent (none, locations));
            }
        }
    }

    TEST (DeviceLookups, ManyCallsLeaveNoDescriptorOpen)
    {
        MountedVolumes volumes;
        SysfsFixture sysfs (volumes.settings().deviceLocations.sysfsRoot);

        for (const auto& port : { builtInS0, virtualTty0, ftdiUsb0, otherProductAcm0, deviceAcm1 })
            sysfs.add (port);

        const auto drive = BootDriveCases::createVolume (volumes.mediaDirectory, { "RPI-RP2 1" });
        // A second volume with a missing marker is mounted first in the table, so there are two
        // candidates while findBootDrive must still give the volume with the valid marker.
        BootDriveCases::createVolume (volumes.mediaDirectory, { "RPI-RP2", BootDriveCases::Marker::missing });
        FixtureFiles::writeFile (volumes.mountTable, systemMounts + mountLine (100, volumes.mediaDirectory + "/RPI-RP2") + mountLine (101, drive));

        const auto locations = volumes.settings().deviceLocations;
        const FirmwareUpdater updater ({}, {}, volumes.settings());
        // Counted after the updater is built, so that only what the 200 rounds of lookups open is
        // compared.
        const auto before = countOpenDescriptors();

        for (int call = 0; call < 200; ++call)
        {
            ASSERT_EQ (DevicePlatform::findSerialPort (vendorId, productId, locations), "/dev/ttyACM1");
            ASSERT_EQ (DevicePlatform::findSerialPort (vendorId, 0x0001, locations), "");
            ASSERT_EQ (DevicePlatform::listBootDriveCandidates (locations).size(), 2u);
            ASSERT_EQ (updater.findBootDrive().getFullPathName().toStdString(), drive);
        }

        EXPECT_EQ (countOpenDescriptors(), before);
    }
}
