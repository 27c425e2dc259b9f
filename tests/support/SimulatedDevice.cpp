/*
 * Builds a temporary tree that plays a USB device to the code under test: a fake sysfs, a fixture
 * /dev, a mount table file and boot drive directories, with a pseudo-terminal as the serial port.
 * The constructor lays out the tree and starts a watcher thread last. About every 5 ms the watcher
 * turns a newly set 1200-baud speed into boot-loader mode, mounts the drive on request, and takes
 * a complete UF2 file on the drive as a flash before bringing the port back. Test calls and the
 * watcher change the tree under stateLock; the flashed image has its own lock.
 */
#include "SimulatedDevice.h"
#include "Uf2BlockRules.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <set>

namespace
{
    // Paths below the fake sysfs root; each interface nests inside its USB device directory as
    // sysfs nests them, and the relative link targets below depend on that nesting.
    constexpr auto usbDevice = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    constexpr auto usbInterface = "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0";
    constexpr auto ttyName = "ttyACM0";

    // The boot drives as sysfs lists their block devices, below the USB device on their port.
    constexpr auto driveBlockDevice = "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1";
    constexpr auto secondDeviceInterface = "devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0";
    constexpr auto secondDeviceTtyName = "ttyACM1";
    constexpr auto otherBoardUsbDevice = "devices/pci0000:00/0000:00:14.0/usb1/1-3";
    constexpr auto otherBoardBlockDevice = "devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0/block/sdc/sdc1";
    // The text of INFO_UF2.TXT on both this device's drive and the other board's.
    constexpr auto bootLoaderInfo = "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n";

    // Missing parent directories are made first; the text is written as plain bytes with no
    // byte-order mark.
    void writeText (const juce::File& file, const juce::String& text)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText (text, false, false, "\n");
    }

    // A relative target resolves from the link's own directory; symlink does not replace an
    // existing link and its failure is ignored, so such a link keeps its old target.
    void makeLink (const juce::File& link, const juce::String& target)
    {
        link.getParentDirectory().createDirectory();
        [[maybe_unused]] const auto result = symlink (target.toRawUTF8(), link.getFullPathName().toRawUTF8());
    }

    // Escapes characters that would split mountinfo's space-separated fields into octal, as the
    // kernel writes them: "/media/a b" becomes "/media/a\040b". Backslash goes first so the
    // escapes added after it are not escaped again.
    juce::String escapeMountPoint (const juce::String& path)
    {
        return path.replace ("\\", "\\134").replace (" ", "\\040").replace ("\t", "\\011").replace ("\n", "\\012");
    }

    /** Whether the file's blocks, in the order the boot ROM receives them, make up one whole
        image: blocks it does not accept are ignored, a block with another block count starts
        a new transfer, and a block number that came before counts once.
    */
    bool isCompleteUf2 (const juce::MemoryBlock& data)
    {
        static const Uf2BlockRules rules;
        const auto* bytes = static_cast<const juce::uint8*> (data.getData());
        std::set<juce::uint32> blocks;
        juce::uint32 numBlocks = 0;

        // Only whole blocks are read: a trailing part shorter than blockSize falls outside the
        // loop, and data with no accepted block gives false.
        for (size_t offset = 0; offset + Uf2BlockRules::blockSize <= data.getSize(); offset += Uf2BlockRules::blockSize)
        {
            const auto* block = bytes + offset;

            if (! rules.accepts (block))
                continue;

            // Word 24 is the transfer's block count and word 20 the block's number. Blocks
            // numbered 0, 1, 1, 2, all with count 3, fill the set to {0, 1, 2} at the fourth block
            // and return true; a block with count 2 among them would empty the set and start over.
            const auto count = Uf2BlockRules::wordAt (block, 24);

            if (count != numBlocks)
            {
                blocks.clear();
                numBlocks = count;
            }

            blocks.insert (Uf2BlockRules::wordAt (block, 20));

            if (blocks.size() == numBlocks)
                return true;
        }

        return false;
    }
}

//==============================================================================
SimulatedDevice::SimulatedDevice (Behaviour b)
    : behaviour (b)
{
    // createTempFile only picks a fresh path in the temporary directory; it becomes a directory
    // here, and the destructor removes it whole.
    root = juce::File::createTempFile ("device");
    root.createDirectory();
    sysfs = root.getChildFile ("sys");
    deviceDirectory = root.getChildFile ("dev");
    deviceDirectory.createDirectory();
    driveDirectory = root.getChildFile ("media/user/RPI-RP2");
    mountTable = root.getChildFile ("mountinfo");

    // The master side stays here; the code under test opens the slave path, and the watcher reads
    // the speed set on it through the master.
    ptyMaster = posix_openpt (O_RDWR | O_NOCTTY);
    grantpt (ptyMaster);
    unlockpt (ptyMaster);
    slavePath = ptsname (ptyMaster);

    writeText (sysfs.getChildFile (usbDevice).getChildFile ("idVendor"), "16d0\n");
    writeText (sysfs.getChildFile (usbDevice).getChildFile ("idProduct"), "13a1\n");
    writeText (sysfs.getChildFile (usbDevice).getChildFile ("serial"), juce::String (serialNumber) + "\n");

    // The uevent's DEVNAME is the slave path after /dev/, such as pts/3 for /dev/pts/3, so the
    // node found through sysfs is this pseudo-terminal.
    const auto ttyDirectory = sysfs.getChildFile (usbInterface).getChildFile ("tty").getChildFile (ttyName);
    writeText (ttyDirectory.getChildFile ("uevent"),
               "MAJOR=136\nMINOR=0\nDEVNAME=" + juce::String (slavePath).fromFirstOccurrenceOf ("/dev/", false, false) + "\n");
    // From tty/ttyACM0, ../../.. climbs to the USB device directory 1-2, where 1-2:1.0 names the
    // interface.
    makeLink (ttyDirectory.getChildFile ("device"), "../../../1-2:1.0");
    // The class directory starts empty; plugSerialPort adds the ttyACM0 link that marks the port
    // present.
    sysfs.getChildFile ("class/tty").createDirectory();

    // The boot loader's mass-storage device has other ids than the firmware's serial port.
    writeText (sysfs.getChildFile (otherBoardUsbDevice).getChildFile ("idVendor"), "2e8a\n");
    writeText (sysfs.getChildFile (otherBoardUsbDevice).getChildFile ("idProduct"), "0003\n");
    // The other board's block device is always in sysfs; only the dev/block link for 8:33 ties a
    // mount of it to port 1-3.
    writeText (sysfs.getChildFile (otherBoardBlockDevice).getChildFile ("dev"), "8:33\n");

    otherBoardDirectory = root.getChildFile ("media/user/RPI-RP21");
    otherBoardDirectory.createDirectory();
    writeText (otherBoardDirectory.getChildFile ("INFO_UF2.TXT"), bootLoaderInfo);
    writeText (otherBoardDirectory.getChildFile ("INDEX.HTM"), "<html></html>");
    otherBoardMounted = behaviour.otherBoardDriveAtStart;

    if (otherBoardMounted)
        makeLink (sysfs.getChildFile ("dev/block/8:33"), juce::String ("../../") + otherBoardBlockDevice);

    // The table exists from the start, listing the other board's drive when otherBoardMounted is
    // already set, and not this device's drive.
    writeMountTable (false);

    // The mode is set before the watcher starts, so the drive is there without any signal.
    if (behaviour.startInBootLoader)
    {
        mode = Mode::bootLoader;
        mountDrive();
    }

    if (behaviour.serialPortAtStart)
        plugSerialPort();

    // Started last, since the watcher reads the mode, the tree and the pseudo-terminal set up
    // above.
    watcher = std::thread ([this] { watch(); });
}

SimulatedDevice::~SimulatedDevice()
{
    // The watcher notices within a tick, or after a delay it is sleeping through; it is joined
    // before the pseudo-terminals close and the tree is deleted, as it reads both.
    stopping = true;
    watcher.join();

    if (ptyMaster >= 0)
        close (ptyMaster);

    if (secondPtyMaster >= 0)
        close (secondPtyMaster);

    root.deleteRecursively();
}

DeviceLocations SimulatedDevice::locations() const
{
    DeviceLocations locations;
    locations.sysfsRoot = sysfs.getFullPathName().toStdString();
    locations.mountTable = mountTable.getFullPathName().toStdString();
    locations.deviceDirectory = deviceDirectory.getFullPathName().toStdString();
    // Its parent, media/user, also holds the other board's RPI-RP21 directory, so both drives are
    // seen there.
    locations.volumesDirectory = driveDirectory.getParentDirectory().getFullPathName().toStdString();
    return locations;
}

std::string SimulatedDevice::serialPortPath() const
{
    return slavePath;
}

juce::MemoryBlock SimulatedDevice::flashedImage() const
{
    // takeCompleteImage takes the same lock while storing, so the test thread never copies a
    // half-assigned block.
    const std::lock_guard<std::mutex> guard (lock);
    return flashed;
}

void SimulatedDevice::plugSecondDevice()
{
    const std::lock_guard<std::mutex> guard (stateLock);

    // A second call leaves the first port as it is.
    if (secondPtyMaster >= 0)
        return;

    const auto master = posix_openpt (O_RDWR | O_NOCTTY);
    grantpt (master);
    unlockpt (master);
    // Stored only after grantpt and unlockpt, so secondDeviceSawTheSignal, which reads it without
    // stateLock, finds a usable port.
    secondPtyMaster = master;

    const auto usbDevice = sysfs.getChildFile (secondDeviceInterface).getParentDirectory();
    writeText (usbDevice.getChildFile ("idVendor"), "16d0\n");
    writeText (usbDevice.getChildFile ("idProduct"), "13a1\n");
    writeText (usbDevice.getChildFile ("serial"), juce::String (secondDeviceSerialNumber) + "\n");

    const auto ttyDirectory = sysfs.getChildFile (secondDeviceInterface).getChildFile ("tty").getChildFile (secondDeviceTtyName);
    writeText (ttyDirectory.getChildFile ("uevent"), "MAJOR=136\nMINOR=1\nDEVNAME="
                   + juce::String (ptsname (master)).fromFirstOccurrenceOf ("/dev/", false, false) + "\n");
    makeLink (ttyDirectory.getChildFile ("device"), "../../../1-4:1.0");
    // The class link comes last, after the uevent file and device link it leads through exist.
    makeLink (sysfs.getChildFile ("class/tty").getChildFile (secondDeviceTtyName),
              juce::String ("../../") + secondDeviceInterface + "/tty/" + secondDeviceTtyName);
}

bool SimulatedDevice::secondDeviceSawTheSignal() const
{
    const auto master = secondPtyMaster.load();
    termios settings {};
    // Reads the current output speed only; nothing here sets it back, so once the device reads
    // 1200 it stays true until something else changes the speed.
    return master >= 0 && tcgetattr (master, &settings) == 0 && cfgetospeed (&settings) == B1200;
}

void SimulatedDevice::giveSerialPortNameToAnotherTw38()
{
    const std::lock_guard<std::mutex> guard (stateLock);
    removeSerialPort();

    // The node stays this pseudo-terminal, so that a boot-mode signal sent to it is still counted.
    const auto otherDevice = sysfs.getChildFile (secondDeviceInterface).getParentDirectory();
    writeText (otherDevice.getChildFile ("idVendor"), "16d0\n");
    writeText (otherDevice.getChildFile ("idProduct"), "13a1\n");
    writeText (otherDevice.getChildFile ("serial"), juce::String (secondDeviceSerialNumber) + "\n");

    // Same ttyACM0 name and same slave node, but under interface 1-4, so the name now resolves to
    // port 1-4 and the second serial number.
    const auto ttyDirectory = sysfs.getChildFile (secondDeviceInterface).getChildFile ("tty").getChildFile (ttyName);
    writeText (ttyDirectory.getChildFile ("uevent"),
               "MAJOR=136\nMINOR=0\nDEVNAME=" + juce::String (slavePath).fromFirstOccurrenceOf ("/dev/", false, false) + "\n");
    makeLink (ttyDirectory.getChildFile ("device"), "../../../1-4:1.0");
    makeLink (sysfs.getChildFile ("class/tty").getChildFile (ttyName),
              juce::String ("../../") + secondDeviceInterface + "/tty/" + ttyName);
}

void SimulatedDevice::unplug()
{
    const std::lock_guard<std::mutex> guard (stateLock);
    // gone makes the watcher ignore signals and drive files until pullAndPlugBackIn sets normal
    // again.
    mode = Mode::gone;
    removeSerialPort();
    unmountDrive();

    // The pseudo-terminal is locked rather than closed: opening it then fails as opening a
    // port that has gone does, and its number cannot pass to a test running beside this one
    // (whose port would then answer in this device's place).
    int locked = 1;
    ioctl (ptyMaster, TIOCSPTLCK, &locked);
}

void SimulatedDevice::pullAndPlugBackIn()
{
    const std::lock_guard<std::mutex> guard (stateLock);
    // Runs whatever the mode, so a device pulled while in its boot loader loses its drive too.
    unmountDrive();
    mode = Mode::normal;
    // Undoes the lock that unplug set, so the slave opens again.
    unlockpt (ptyMaster);
    plugSerialPort();
}

//==============================================================================
void SimulatedDevice::plugSerialPort()
{
    termios settings {};
    tcgetattr (ptyMaster, &settings);
    // Each time the port appears its speed starts at 9600 and the 1200 flag is cleared, so the
    // next 1200 setting counts as a new signal even when the last speed read was 1200.
    cfsetspeed (&settings, B9600);
    tcsetattr (ptyMaster, TCSANOW, &settings);
    signalSpeedSeen = false;

    makeLink (sysfs.getChildFile ("class/tty").getChildFile (ttyName),
              juce::String ("../../") + usbInterface + "/tty/" + ttyName);
}

void SimulatedDevice::removeSerialPort()
{
    // Only the class link goes; the interface's tty directory stays, since the link is what lists
    // the port.
    sysfs.getChildFile ("class/tty").getChildFile (ttyName).deleteFile();
}

void SimulatedDevice::mountDrive()
{
    // The block device and its dev/block link come before the /dev node and the mount, so a
    // watcher woken by sdb1 can already trace it to port 1-2.
    writeText (sysfs.getChildFile (driveBlockDevice).getChildFile ("dev"), "8:17\n");
    makeLink (sysfs.getChildFile ("dev/block/8:17"), juce::String ("../../") + driveBlockDevice);
    deviceDirectory.getChildFile ("sdb1").create();

    // A boot loader's drive holds only its own files each time it appears.
    driveDirectory.deleteRecursively();
    driveDirectory.createDirectory();
    writeText (driveDirectory.getChildFile ("INFO_UF2.TXT"), bootLoaderInfo);

    // Without an automounter, a request left from an earlier appearance is deleted so the drive
    // waits for a new one; the watcher mounts it once the file exists.
    if (behaviour.mountedOnlyOnRequest)
        mountRequestFile().deleteFile();
    else
        writeMountTable (true);
}

/*  The drive's device goes. Its mount goes with it, unless it was mounted by hand: that mount
    stays, its directory too, and nothing on it can be read any more.
*/
void SimulatedDevice::unmountDrive()
{
    // With mountLingers the table still lists the drive and its directory stays, but with this
    // link gone the mount no longer leads to a USB port.
    sysfs.getChildFile ("dev/block/8:17").deleteFile();

    if (! behaviour.mountLingers)
        writeMountTable (false);

    // Gone for udisks too, which lists the drive while it has its files.
    if (behaviour.mountedOnlyOnRequest || behaviour.mountLingers)
        driveDirectory.getChildFile ("INFO_UF2.TXT").deleteFile();

    // Last, so that a watcher's report of it finds the rest done.
    deviceDirectory.getChildFile ("sdb1").deleteFile();
}

void SimulatedDevice::setOtherBoardDriveMounted (bool mounted, bool withKnownUsbPort)
{
    const std::lock_guard<std::mutex> guard (stateLock);
    // Removed in every case and remade only for a mounted drive with a known port; with
    // withKnownUsbPort false, a mount of 8:33 stays that no sysfs entry traces.
    sysfs.getChildFile ("dev/block/8:33").deleteFile();

    if (mounted && withKnownUsbPort)
        makeLink (sysfs.getChildFile ("dev/block/8:33"), juce::String ("../../") + otherBoardBlockDevice);

    otherBoardMounted = mounted;
    // Rewritten with driveInMountTable, so this device's drive stays listed or unlisted as before.
    writeMountTable (driveInMountTable);
}

void SimulatedDevice::writeMountTable (bool withDrive)
{
    // Recorded so the watcher and setOtherBoardDriveMounted know whether this device's drive is
    // listed.
    driveInMountTable = withDrive;

    // Lines follow /proc/self/mountinfo: mount id, parent id, major:minor, root, mount point,
    // options, optional fields ended by -, file-system type, source and super options.
    juce::String text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                        "25 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n";

    if (otherBoardMounted)
        text << "95 22 8:33 / " << escapeMountPoint (otherBoardDirectory.getFullPathName())
             << " rw,nosuid,nodev,relatime shared:58 - vfat /dev/sdc1 rw,uid=1000\n";

    if (withDrive)
        text << "97 22 8:17 / " << escapeMountPoint (driveDirectory.getFullPathName())
             << " rw,nosuid,nodev,relatime shared:60 - vfat /dev/sdb1 rw,uid=1000\n";

    // Written beside the table and then moved over it, so a reader finds the whole old table or
    // the whole new one.
    const auto temporary = mountTable.getSiblingFile ("mountinfo.new");
    temporary.replaceWithText (text, false, false, "\n");
    temporary.moveFileTo (mountTable);
}

//==============================================================================
void SimulatedDevice::watch()
{
    while (! stopping)
    {
        // The sleep comes before taking stateLock, so test calls waiting on the lock get their
        // turn between ticks.
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        const std::lock_guard<std::mutex> guard (stateLock);

        // At most one branch acts per tick, tried in this order; each checks the mode, so a gone
        // or flashed device does nothing here.
        if (mode == Mode::normal && bootModeSignalSeen())
        {
            ++bootModeSignals;

            // Counted, but the mode stays normal; signalSpeedSeen stays true, so the same 1200
            // setting is not counted again.
            if (behaviour.ignoreTouch)
                continue;

            mode = Mode::bootLoader;
            removeSerialPort();
            // stateLock is held through this delay, so test calls wait until the drive has
            // appeared.
            std::this_thread::sleep_for (std::chrono::milliseconds (behaviour.driveMountDelayMs));
            mountDrive();
        }
        else if (mode == Mode::bootLoader && ! driveInMountTable && mountRequestFile().existsAsFile())
        {
            // For a drive waiting on a request, the request file's existence puts it in the table;
            // driveInMountTable then stops this branch from repeating.
            writeMountTable (true);
        }
        else if (mode == Mode::bootLoader && takeCompleteImage())
        {
            ++flashes;

            // The drive and the image stay; mode gone keeps the next tick from counting the same
            // file again.
            if (behaviour.neverLeaveBootLoader)
            {
                mode = Mode::gone;
                continue;
            }

            // flashed, not normal, while the port is away, so signals are ignored; with
            // neverComeBack the device stays so.
            mode = Mode::flashed;
            unmountDrive();

            if (behaviour.neverComeBack)
                continue;

            // This delay also holds stateLock.
            std::this_thread::sleep_for (std::chrono::milliseconds (behaviour.comeBackDelayMs));
            mode = Mode::normal;
            plugSerialPort();
        }
    }
}

bool SimulatedDevice::bootModeSignalSeen()
{
    termios settings {};

    if (tcgetattr (ptyMaster, &settings) != 0)
        return false;

    // True only on the change to 1200: reading 9600 then 1200 gives true once, and 1200 read again
    // gives false until another speed has been read.
    const auto at1200 = cfgetospeed (&settings) == B1200;
    const auto newlySet = at1200 && ! signalSpeedSeen;
    signalSpeedSeen = at1200;
    return newlySet;
}

bool SimulatedDevice::takeCompleteImage()
{
    // Only files directly in the drive directory are read, INFO_UF2.TXT aside, and the first
    // complete one found is taken.
    for (const auto& file : driveDirectory.findChildFiles (juce::File::findFiles, false))
    {
        if (file.getFileName() == "INFO_UF2.TXT")
            continue;

        juce::MemoryBlock data;

        if (file.loadFileAsData (data) && isCompleteUf2 (data))
        {
            // flashed has its own lock because flashedImage reads it from the test thread without
            // stateLock, which the watcher holds here.
            const std::lock_guard<std::mutex> guard (lock);
            flashed = data;
            return true;
        }
    }

    return false;
}
