/*
 * Tests the macOS device layer against an in-memory IOKit registry whose entries, properties and
 * handle counts the tests control and read back. Each serial-port test resets the shared registry,
 * builds a tree of USB device, interface, serial driver and serial client entries, calls a
 * DevicePlatform lookup, then checks the returned path or location and that every object and
 * handle given out was released without misuse. The boot-drive tests instead build real
 * directories under a temporary folder and drive FirmwareUpdater::findBootDrive and
 * DevicePlatform::listBootDriveCandidates against them. The last group ties a serial port and a
 * mounted volume to the same USB location id.
 */
#include "BootDriveCases.h"
#include "device/DevicePlatform.h"
#include "update/FirmwareUpdater.h"
#include "MacRegistryStandIn.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <sys/sysmacros.h>

// The macOS device layer, built against the IOKit and CoreFoundation stand-in.
namespace
{
    using Registry = MacRegistryStandIn;
    using EntryId = Registry::EntryId;

    // The lookups are asked for the ids FirmwareUpdater itself uses, so a port built with
    // addDevicePort is the one expected to match.
    constexpr int vendorId = FirmwareUpdater::deviceVendorId;
    constexpr int productId = FirmwareUpdater::deviceProductId;
    // Only entries of exactly this class are treated as serial ports; the lookalike class in the
    // cases below must not match.
    constexpr const char* serialClass = "IOSerialBSDClient";

    /** A USB device with its interface, the serial driver and the serial client on top,
        as the registry shows a CDC-ACM port. The ids go on the device and, as macOS does,
        on the interface; the call-out path goes on the client. Returns the client.
    */
    EntryId addUsbSerialPort (int vendor, int product, const std::string& calloutPath)
    {
        // Entries are numbered in creation order, so the device is always three ids before the
        // returned client; the MacUsbPorts tests rely on that to reach it with client - 3.
        const auto device = Registry::addEntry ("IOUSBHostDevice");
        Registry::setNumber (device, "idVendor", vendor);
        Registry::setNumber (device, "idProduct", product);
        Registry::setString (device, "USB Product Name", "Fixture");

        const auto interface = Registry::addEntry ("IOUSBHostInterface", device);
        Registry::setNumber (interface, "idVendor", vendor);
        Registry::setNumber (interface, "idProduct", product);
        Registry::setNumber (interface, "bInterfaceNumber", 0);

        const auto driver = Registry::addEntry ("AppleUSBACMData", interface);
        const auto client = Registry::addEntry (serialClass, driver);
        Registry::setString (client, "IOCalloutDevice", calloutPath);
        // The dial-in path drops the first eight bytes of the call-out path, so
        // "/dev/cu.usbmodem14101" gives "/dev/tty.usbmodem14101"; std::min stops substr from
        // throwing on a path shorter than eight bytes.
        Registry::setString (client, "IODialinDevice", "/dev/tty." + calloutPath.substr (std::min<size_t> (calloutPath.size(), 8)));
        return client;
    }

    EntryId addDevicePort (const std::string& calloutPath)
    {
        return addUsbSerialPort (vendorId, productId, calloutPath);
    }

    //==============================================================================
    struct RegistryCase
    {
        std::string name;
        std::function<void()> build;
        std::string expected;
    };

    // Lets gtest print a failing parameter as its name instead of dumping the bytes of the struct
    // and its std::function.
    void PrintTo (const RegistryCase& c, std::ostream* stream)
    {
        *stream << c.name;
    }

    // Gives an empty string when times is zero or negative.
    std::string repeated (const std::string& piece, int times)
    {
        std::string text;

        for (int i = 0; i < times; ++i)
            text += piece;

        return text;
    }

    // Eight prefix bytes plus 247 make 255, the longest path the lookup is expected to take;
    // path256 adds one byte more.
    const std::string path255 = "/dev/cu." + std::string (247, 'x');
    const std::string path256 = path255 + "y";
    // Eight prefix bytes plus 124 two-byte pieces make 256 bytes in only 132 characters, so the
    // limit is checked in bytes, not characters.
    const std::string path256InTwoByteCharacters = "/dev/cu." + repeated ("\xc3\xa9", 124);

    std::vector<RegistryCase> registryCases()
    {
        return {
            { "NoSerialPort", [] { Registry::addEntry ("IOUSBHostDevice"); }, "" },
            { "DevicePort", [] { addDevicePort ("/dev/cu.usbmodem14101"); }, "/dev/cu.usbmodem14101" },
            { "OtherProductOfSameVendor", [] { addUsbSerialPort (vendorId, 0x0753, "/dev/cu.usbmodem1"); }, "" },
            { "OtherVendorSameProduct", [] { addUsbSerialPort (0x0403, productId, "/dev/cu.usbserial-1"); }, "" },
            { "PortWithoutUsbParent",
              [] {
                  // A serial client whose parent is not a USB entry, so no vendor or product id
                  // can be found above it.
                  const auto client = Registry::addEntry (serialClass, Registry::addEntry ("IOBluetoothSerialClient"));
                  Registry::setString (client, "IOCalloutDevice", "/dev/cu.Bluetooth-Incoming-Port");
              },
              "" },
            { "DeviceAmongOtherPorts",
              [] {
                  addUsbSerialPort (0x0403, 0x6001, "/dev/cu.usbserial-A1");
                  // Same vendor, wrong product: the vendor check alone must not be enough.
                  addUsbSerialPort (vendorId, 0x0753, "/dev/cu.usbmodem1");
                  addDevicePort ("/dev/cu.usbmodem2");
                  addUsbSerialPort (0x10C4, 0xEA60, "/dev/cu.SLAB_USBtoUART");
              },
              "/dev/cu.usbmodem2" },
            { "TwoDevicesFirstYieldedWins",
              [] {
                  addDevicePort ("/dev/cu.usbmodem2");
                  addDevicePort ("/dev/cu.usbmodem1");
              },
              "/dev/cu.usbmodem2" },
            { "PathOf255BytesTaken", [] { addDevicePort (path255); }, path255 },
            { "PathOf256BytesPassedOverForALaterMatch",
              [] {
                  addDevicePort (path256);
                  addDevicePort ("/dev/cu.usbmodem3");
              },
              "/dev/cu.usbmodem3" },
            { "PathOf256BytesInFewerCharactersPassedOver", [] { addDevicePort (path256InTwoByteCharacters); }, "" },
            { "VendorIdAsTextPassedOverForALaterMatch",
              [] {
                  const auto client = addDevicePort ("/dev/cu.usbmodem1");
                  // The client's own vendor id is text, and being nearest it hides the numeric one
                  // on the interface, so this port is skipped and the next one is taken.
                  Registry::setString (client, "idVendor", "16d0");
                  addDevicePort ("/dev/cu.usbmodem2");
              },
              "/dev/cu.usbmodem2" },
            { "VendorIdAsDataDoesNotMatch",
              [] {
                  const auto client = addDevicePort ("/dev/cu.usbmodem1");
                  // Raw bytes instead of a number; like the text case, it must not be read as a
                  // vendor id.
                  Registry::setData (client, "idVendor", std::string ("\xd0\x16", 2));
              },
              "" },
            { "IdsOnDifferentAncestors",
              [] {
                  // Each id is searched for on its own up the ancestors, so a vendor id only on
                  // the device and a product id only on the interface still match.
                  const auto device = Registry::addEntry ("IOUSBHostDevice");
                  Registry::setNumber (device, "idVendor", vendorId);
                  const auto interface = Registry::addEntry ("IOUSBHostInterface", device);
                  Registry::setNumber (interface, "idProduct", productId);
                  const auto client = Registry::addEntry (serialClass, Registry::addEntry ("AppleUSBACMData", interface));
                  Registry::setString (client, "IOCalloutDevice", "/dev/cu.usbmodem5");
              },
              "/dev/cu.usbmodem5" },
            { "NearestProductIdCounts",
              [] {
                  const auto device = Registry::addEntry ("IOUSBHostDevice");
                  Registry::setNumber (device, "idVendor", vendorId);
                  Registry::setNumber (device, "idProduct", productId);
                  const auto interface = Registry::addEntry ("IOUSBHostInterface", device);
                  // The interface's product id is nearer the client than the device's, so it
                  // decides, and 0x0001 does not match.
                  Registry::setNumber (interface, "idProduct", 0x0001);
                  const auto client = Registry::addEntry (serialClass, interface);
                  Registry::setString (client, "IOCalloutDevice", "/dev/cu.usbmodem6");
              },
              "" },
            { "IdsOnTheServiceItself",
              [] {
                  const auto client = Registry::addEntry (serialClass);
                  Registry::setNumber (client, "idVendor", vendorId);
                  Registry::setNumber (client, "idProduct", productId);
                  Registry::setString (client, "IOCalloutDevice", "/dev/cu.usbmodem7");
              },
              "/dev/cu.usbmodem7" },
            { "CalloutPathOnlyOnAParent",
              [] {
                  const auto device = Registry::addEntry ("IOUSBHostDevice");
                  Registry::setNumber (device, "idVendor", vendorId);
                  Registry::setNumber (device, "idProduct", productId);
                  // The call-out path is read from the client alone; a path on an ancestor does
                  // not count.
                  Registry::setString (device, "IOCalloutDevice", "/dev/cu.parent");
                  Registry::addEntry (serialClass, device);
              },
              "" },
            { "CalloutPathNotTextPassedOverForALaterMatch",
              [] {
                  const auto client = addDevicePort ("/dev/cu.usbmodem1");
                  // A numeric call-out path is passed over rather than converted, and the search
                  // goes on to the next port.
                  Registry::setNumber (client, "IOCalloutDevice", 14101);
                  addDevicePort ("/dev/cu.usbmodem8");
              },
              "/dev/cu.usbmodem8" },
            { "OtherServiceClassWithCalloutPath",
              [] {
                  const auto entry = Registry::addEntry ("IOSerialBSDClientLookalike");
                  Registry::setNumber (entry, "idVendor", vendorId);
                  Registry::setNumber (entry, "idProduct", productId);
                  Registry::setString (entry, "IOCalloutDevice", "/dev/cu.lookalike");
              },
              "" },
        };
    }

    void expectEverythingReleased()
    {
        // One snapshot is read so all counts come from the same moment.
        const auto usage = Registry::usage();

        EXPECT_EQ (usage.objectsReleased, usage.objectsGiven);
        EXPECT_EQ (usage.handlesReleased, usage.handlesGiven);
        std::string misuses;

        for (const auto& misuse : usage.misuses)
            misuses += misuse + "\n";

        // The misuses are joined into one string so a failure prints every misuse the registry
        // recorded.
        EXPECT_EQ (misuses, "");
    }

    class MacSerialPortLookup : public testing::TestWithParam<RegistryCase>
    {
    protected:
        // The registry is static and shared by all tests, so it is cleared before each test and
        // again after it.
        void SetUp() override       { Registry::reset(); }
        void TearDown() override    { Registry::reset(); }
    };

    TEST_P (MacSerialPortLookup, FindsTheFirstDevicePortAndReleasesEverything)
    {
        GetParam().build();

        // An empty string is the result when no port qualifies.
        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId), GetParam().expected);
        expectEverythingReleased();

        // The matching dictionary and the iterator at the least.
        EXPECT_GE (Registry::usage().objectsGiven, 1);
        // Even the NoSerialPort case must take an iterator handle, so a lookup that skips the
        // registry fails here.
        EXPECT_GE (Registry::usage().handlesGiven, 1);
    }

    INSTANTIATE_TEST_SUITE_P (RegistryFixtures, MacSerialPortLookup, testing::ValuesIn (registryCases()),
                              [] (const auto& testInfo) { return testInfo.param.name; });

    //==============================================================================
    class MacSerialPortLookupDetails : public testing::Test
    {
    protected:
        void SetUp() override       { Registry::reset(); }
        void TearDown() override    { Registry::reset(); }
    };

    TEST_F (MacSerialPortLookupDetails, PortsAfterTheFirstMatchAreTakenAndReleasedButNotExamined)
    {
        const auto first = addDevicePort ("/dev/cu.usbmodem1");
        const auto second = addDevicePort ("/dev/cu.usbmodem2");
        const auto third = addUsbSerialPort (0x0403, 0x6001, "/dev/cu.usbserial-A1");

        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId), "/dev/cu.usbmodem1");

        // Three lookups on the match and one on the wrong-vendor port in the next test show the
        // vendor id is read first, then product and path only once it matches.
        EXPECT_EQ (Registry::propertyLookupsAt (first), 3);
        EXPECT_EQ (Registry::propertyLookupsAt (second), 0);
        EXPECT_EQ (Registry::propertyLookupsAt (third), 0);

        // The iterator and the three services.
        EXPECT_EQ (Registry::usage().handlesGiven, 4);
        expectEverythingReleased();
    }

    TEST_F (MacSerialPortLookupDetails, WrongVendorIsNotAskedForItsProductOrPath)
    {
        const auto other = addUsbSerialPort (0x0403, productId, "/dev/cu.usbserial-A1");

        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId), "");
        // Only the vendor id was read before the port was rejected.
        EXPECT_EQ (Registry::propertyLookupsAt (other), 1);
        expectEverythingReleased();
    }

    TEST_F (MacSerialPortLookupDetails, NoMatchingDictionaryGivesNothing)
    {
        addDevicePort ("/dev/cu.usbmodem1");
        Registry::failMatchingDictionary();

        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId), "");
        // With no matching dictionary no iterator is created, so not a single handle is taken.
        EXPECT_EQ (Registry::usage().handlesGiven, 0);
        expectEverythingReleased();
    }

    TEST_F (MacSerialPortLookupDetails, FailedServiceQueryGivesNothingAndTheDictionaryIsNotReleasedTwice)
    {
        addDevicePort ("/dev/cu.usbmodem1");
        Registry::failMatchingServices();

        EXPECT_EQ (DevicePlatform::findSerialPort (vendorId, productId), "");
        // Only the dictionary was given; a second release would make objectsReleased 2 against 1
        // given and fail expectEverythingReleased.
        EXPECT_EQ (Registry::usage().objectsGiven, 1);
        expectEverythingReleased();
    }

    TEST_F (MacSerialPortLookupDetails, ManyCallsLeaveNothingBehind)
    {
        addUsbSerialPort (0x0403, 0x6001, "/dev/cu.usbserial-A1");
        // The over-long path is yielded before the good one on every call, so each of the 100
        // calls goes through the passing-over path too.
        addDevicePort (path256);
        addDevicePort ("/dev/cu.usbmodem2");

        // ASSERT stops at the first wrong result instead of reporting up to 100 failures.
        for (int call = 0; call < 100; ++call)
            ASSERT_EQ (DevicePlatform::findSerialPort (vendorId, productId), "/dev/cu.usbmodem2");

        expectEverythingReleased();
    }

    //==============================================================================
    /** Removable volumes mounted side by side in one directory, as under /Volumes. */
    struct VolumesDirectory
    {
        // Declared before path because path is initialised from it and members are initialised in
        // declaration order.
        TemporaryDirectory temporary;
        // The Volumes directory itself is not created here; tests that need it make it, and
        // MissingVolumesDirectoryGivesNothing relies on its absence.
        std::string path = temporary.getPath() + "/Volumes";

        juce::File findBootDrive (const std::string& volumesDirectory) const
        {
            UpdaterSettings settings;
            settings.deviceLocations.volumesDirectory = volumesDirectory;
            // The other two locations point nowhere so the only source of a boot drive is the
            // volumes directory.
            settings.deviceLocations.sysfsRoot = "/nonexistent";
            settings.deviceLocations.mountTable = "/nonexistent";

            const FirmwareUpdater updater ({}, {}, settings);
            return updater.findBootDrive();
        }
    };

    class MacBootDriveLookup : public testing::TestWithParam<BootDriveCases::Case>
    {
    };

    TEST_P (MacBootDriveLookup, FindsTheFirstQualifyingVolumeInDirectoryOrder)
    {
        VolumesDirectory volumes;
        FixtureFiles::makeDirectories (volumes.path);

        for (const auto& volume : GetParam().volumes)
            BootDriveCases::createVolume (volumes.path, volume);

        // The first qualifying volume depends on the order the filesystem lists entries in, so the
        // expected name is worked out from that order rather than fixed.
        const auto expected = BootDriveCases::expectedDrive (GetParam(), FixtureFiles::listingOrder (volumes.path));
        const auto drive = volumes.findBootDrive (volumes.path);

        if (expected.empty())
        {
            // No qualifying volume gives a default-constructed juce::File.
            EXPECT_EQ (drive, juce::File());
        }
        else
        {
            EXPECT_EQ (drive.getFullPathName().toStdString(), volumes.path + "/" + expected);
            EXPECT_TRUE (drive.isDirectory());
        }
    }

    INSTANTIATE_TEST_SUITE_P (VolumeFixtures, MacBootDriveLookup, testing::ValuesIn (BootDriveCases::all()),
                              [] (const auto& testInfo) { return testInfo.param.name; });

    TEST (MacBootDriveCandidates, EveryEntryWithThePrefixIsListedWhateverItIs)
    {
        VolumesDirectory volumes;
        FixtureFiles::makeDirectories (volumes.path + "/RPI-RP2");
        FixtureFiles::writeFile (volumes.path + "/RPI-RP2 file", "");
        FixtureFiles::makeLink (volumes.path + "/RPI-RP2 link", "/nonexistent");
        FixtureFiles::makeDirectories (volumes.path + "/Macintosh HD");

        DeviceLocations locations;
        locations.volumesDirectory = volumes.path;
        auto candidates = DevicePlatform::listBootDriveCandidates (locations);
        // The listing order is up to the filesystem, so the candidates are sorted before
        // comparing.
        std::sort (candidates.begin(), candidates.end());

        // A plain file and a dangling link are listed because only the name prefix is checked;
        // "Macintosh HD" lacks the prefix and is left out.
        const std::vector<std::string> expected { volumes.path + "/RPI-RP2", volumes.path + "/RPI-RP2 file", volumes.path + "/RPI-RP2 link" };
        EXPECT_EQ (candidates, expected);
    }

    TEST (MacBootDriveCandidates, MissingVolumesDirectoryGivesNothing)
    {
        VolumesDirectory volumes;

        // The Volumes directory was never created.
        EXPECT_EQ (volumes.findBootDrive (volumes.path), juce::File());
    }

    TEST (MacBootDriveCandidates, VolumesDirectoryWithFinalSlash)
    {
        VolumesDirectory volumes;
        BootDriveCases::createVolume (volumes.path, { "RPI-RP2" });

        // The final slash must not produce a doubled slash in the returned path.
        EXPECT_EQ (volumes.findBootDrive (volumes.path + "/").getFullPathName().toStdString(), volumes.path + "/RPI-RP2");
    }

    TEST (MacBootDriveCandidates, ManyCallsLeaveNoDescriptorOpen)
    {
        VolumesDirectory volumes;
        // The first volume lacks its marker, so each call has to pass over it and open the second
        // as well.
        BootDriveCases::createVolume (volumes.path, { "RPI-RP2", BootDriveCases::Marker::missing });
        BootDriveCases::createVolume (volumes.path, { "RPI-RP2 1" });
        const auto before = countOpenDescriptors();

        for (int call = 0; call < 200; ++call)
            ASSERT_NE (volumes.findBootDrive (volumes.path), juce::File());

        EXPECT_EQ (countOpenDescriptors(), before);
    }

    //==============================================================================
    // The boot loader's drive comes back on the USB port where the serial port was: both are
    // told by the location id of the USB device above them. A volume's medium is the one with
    // the volume's device numbers; /proc stands in for a mounted volume, being one.
    class MacUsbPorts : public testing::Test
    {
    protected:
        void SetUp() override       { Registry::reset(); }
        void TearDown() override    { Registry::reset(); }

        static EntryId addMedium (EntryId usbDevice, dev_t device)
        {
            // The medium sits two levels below the USB device, under a storage-driver entry, so
            // the location is found by climbing its ancestors.
            const auto medium = Registry::addEntry ("IOMedia", Registry::addEntry ("IOSCSIPeripheralDeviceType00", usbDevice));
            // major and minor split the dev_t so the pair can be matched against a volume's
            // st_dev.
            Registry::setNumber (medium, "BSD Major", (long long) major (device));
            Registry::setNumber (medium, "BSD Minor", (long long) minor (device));
            return medium;
        }
    };

    TEST_F (MacUsbPorts, TheSerialPortAndTheVolumeOnOnePortShareTheirLocation)
    {
        const auto client = addDevicePort ("/dev/cu.usbmodem14101");
        // This entry is created after the port's four, so it takes id 4 and the port's device
        // keeps id 0.
        Registry::setNumber (Registry::addEntry ("IOUSBHostDevice"), "locationID", 0x14200000);   // another port's
        const auto deviceEntry = 0;   // the first entry added: the device's USB device
        Registry::setNumber (deviceEntry, "locationID", 0x14100000);
        // Checks the numbering assumption: entry 0 must be the device, not the client.
        ASSERT_NE (client, deviceEntry);

        struct stat proc;
        // The test needs /proc to exist; its st_dev is then copied onto the boot loader's medium.
        ASSERT_EQ (stat ("/proc", &proc), 0);
        const auto bootLoader = Registry::addEntry ("IOUSBHostDevice");
        Registry::setNumber (bootLoader, "locationID", 0x14100000);
        // A medium with other device numbers, added first so a lookup that takes the first medium
        // would report the wrong location.
        addMedium (Registry::addEntry ("IOUSBHostDevice"), makedev (1, 99));    // another volume's
        addMedium (bootLoader, proc.st_dev);

        // The location id is given as hexadecimal digits with no prefix: 0x14100000 becomes
        // "14100000".
        EXPECT_EQ (DevicePlatform::findSerialPortUsbPort (vendorId, productId, "/dev/cu.usbmodem14101"), "14100000");
        EXPECT_EQ (DevicePlatform::findVolumeUsbPort ("/proc"), "14100000");
        expectEverythingReleased();
    }

    // A second TW38 on the desk: each serial port is told by its own location, and on a
    // location only that port's device is found.
    TEST_F (MacUsbPorts, EachOfTwoDevicesIsFoundOnItsOwnPortAlone)
    {
        const auto first = addDevicePort ("/dev/cu.usbmodem14101");
        const auto second = addDevicePort ("/dev/cu.usbmodem14201");

        // Each client's USB device is the entry made three before it (device, interface, driver, client).
        Registry::setNumber (first - 3, "locationID", 0x14100000);
        Registry::setNumber (second - 3, "locationID", 0x14200000);

        EXPECT_EQ (DevicePlatform::findSerialPortUsbPort (vendorId, productId, "/dev/cu.usbmodem14101"), "14100000");
        EXPECT_EQ (DevicePlatform::findSerialPortUsbPort (vendorId, productId, "/dev/cu.usbmodem14201"), "14200000");
        // A call-out path no device has gives an empty location.
        EXPECT_EQ (DevicePlatform::findSerialPortUsbPort (vendorId, productId, "/dev/cu.usbmodem9"), "");
        EXPECT_EQ (DevicePlatform::findSerialPortOnUsbPort (vendorId, productId, "14100000"), "/dev/cu.usbmodem14101");
        EXPECT_EQ (DevicePlatform::findSerialPortOnUsbPort (vendorId, productId, "14200000"), "/dev/cu.usbmodem14201");
        EXPECT_EQ (DevicePlatform::findSerialPortOnUsbPort (vendorId, productId, "14300000"), "");
        // An empty location puts no restriction on the port, so the first device yielded is
        // returned.
        EXPECT_EQ (DevicePlatform::findSerialPortOnUsbPort (vendorId, productId, ""), "/dev/cu.usbmodem14101");
        expectEverythingReleased();
    }

    // Several TW38s are updated in the order of their locations, the same run after run; one whose
    // location cannot be told comes last, whatever order the registry yields them in.
    TEST_F (MacUsbPorts, EveryDeviceIsListedInTheOrderOfItsLocationThoseUnknownLast)
    {
        // The three rows are added in reverse of the expected order, so the listing must sort
        // rather than keep registry order.
        struct Row { std::string calloutPath; long long location; };    // 0: no location id

        const Row rows[] = {
            { "/dev/cu.usbmodem9", 0 },
            { "/dev/cu.usbmodem14201", 0x14200000 },
            { "/dev/cu.usbmodem14101", 0x14100000 },
        };

        for (const auto& row : rows)
        {
            const auto client = addDevicePort (row.calloutPath);

            if (row.location != 0)
                Registry::setNumber (client - 3, "locationID", row.location);
        }

        const auto ports = DevicePlatform::listSerialPorts (vendorId, productId);
        std::vector<std::pair<std::string, std::string>> listed;

        for (const auto& port : ports)
            listed.emplace_back (port.devicePath, port.usbPort);

        // 14100000 sorts before 14200000, and the device with no location comes last with an empty
        // usbPort.
        EXPECT_EQ (listed, (std::vector<std::pair<std::string, std::string>> { { "/dev/cu.usbmodem14101", "14100000" },
                                                                               { "/dev/cu.usbmodem14201", "14200000" },
                                                                               { "/dev/cu.usbmodem9", "" } }));
        expectEverythingReleased();
    }

    TEST_F (MacUsbPorts, NothingToTellGivesNoPort)
    {
        addDevicePort ("/dev/cu.usbmodem14101");    // no location id anywhere
        TemporaryDirectory notAVolume;

        EXPECT_EQ (DevicePlatform::findSerialPortUsbPort (vendorId, productId, "/dev/cu.usbmodem14101"), "");
        // Product 0x0001 matches no device, so its path is not looked up at all.
        EXPECT_EQ (DevicePlatform::findSerialPortUsbPort (vendorId, 0x0001, "/dev/cu.usbmodem14101"), "");
        EXPECT_EQ (DevicePlatform::findSerialPortOnUsbPort (vendorId, productId, "14100000"), "");
        EXPECT_EQ (DevicePlatform::findVolumeUsbPort ("/proc"), "");                  // no medium listed
        EXPECT_EQ (DevicePlatform::findVolumeUsbPort (notAVolume.getPath()), "");     // not mounted
        // A directory that is not a mount point has no mount identity, while /proc, being mounted,
        // has one.
        EXPECT_EQ (DevicePlatform::mountIdentity (notAVolume.getPath()), "");
        EXPECT_NE (DevicePlatform::mountIdentity ("/proc"), "");
        expectEverythingReleased();
    }
}
