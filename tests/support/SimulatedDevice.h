#pragma once

#include "device/DeviceLocations.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

//==============================================================================
/**
    A stand-in for the device on a fixture system: its serial port is a pseudo-terminal
    listed in a fake sysfs tree, and its boot drive is a directory listed in a fake
    mount table, on a block device listed in the sysfs tree with a file for its node in a
    fixture /dev. It reacts as the device does: the 1200-baud signal sends it into its
    boot loader (the port goes, the drive comes), a complete UF2 image written to the
    drive is flashed (the drive goes), and then the port comes back.

    A watcher of device changes sees the tty class and the fixture /dev change, as on a
    computer; the fixture mount table is a plain file, which reports nothing.

    Point an updater at locations() to make it see this device.
*/
class SimulatedDevice final
{
public:
    struct Behaviour
    {
        bool startInBootLoader = false;
        bool serialPortAtStart = true;
        bool ignoreTouch = false;
        bool neverLeaveBootLoader = false;
        bool neverComeBack = false;
        bool mountedOnlyOnRequest = false;    // no automounter: the drive waits for mountRequestFile()
        bool otherBoardDriveAtStart = false;  // another board's boot drive is mounted from the start
        bool mountLingers = false;            // the drive is mounted by hand: its mount and directory stay
                                              // when the boot loader restarts, its block device goes
        int driveMountDelayMs = 20;
        int comeBackDelayMs = 20;
    };

    explicit SimulatedDevice (Behaviour behaviour);
    SimulatedDevice() : SimulatedDevice (Behaviour()) {}
    ~SimulatedDevice();

    DeviceLocations locations() const;

    /** The drive's directory, whether or not it is mounted now. */
    juce::File bootDriveDirectory() const   { return driveDirectory; }

    /** With mountedOnlyOnRequest, the file whose creation has the drive mounted. */
    juce::File mountRequestFile() const     { return root.getChildFile ("mount-request"); }

    /** The device node of the serial port (the pseudo-terminal's slave side). */
    std::string serialPortPath() const;

    bool sawBootModeSignal() const          { return bootModeSignals > 0; }
    int bootModeSignalCount() const         { return bootModeSignals; }
    bool isFlashed() const                  { return flashes > 0; }
    juce::MemoryBlock flashedImage() const;

    /** Another RP2040 board's boot drive, mounted as RPI-RP21 beside this device's: the boot
        loader's very files. Its USB port is known (1-3, beside the device's 1-2) or, as for
        a file system of no block device, cannot be told.
    */
    juce::File otherBoardDriveDirectory() const   { return otherBoardDirectory; }
    void setOtherBoardDriveMounted (bool mounted, bool withKnownUsbPort = true);

    /** A second TW38 is plugged into USB port 1-4, in its normal mode: a serial port with the
        device's ids that nothing but the boot-mode signal could change, and that signal it only
        records.
    */
    void plugSecondDevice();
    bool secondDeviceSawTheSignal() const;

    /** The USB serial numbers of the device and of the TW38 on port 1-4. */
    static constexpr const char* serialNumber = "SIM-TW38-0001";
    static constexpr const char* secondDeviceSerialNumber = "SIM-TW38-0002";

    /** The device is unplugged and a TW38 with another serial number, plugged into USB port 1-4,
        is given the device's serial port node (the system hands a freed name to the next device).
    */
    void giveSerialPortNameToAnotherTw38();

    /** Takes the device away altogether: no port, no drive. */
    void unplug();

    /** A person pulls the cable and plugs it in again: the drive goes, and the device comes
        back in its normal mode with the firmware it had.
    */
    void pullAndPlugBackIn();

private:
    enum class Mode { normal, bootLoader, flashed, gone };

    void plugSerialPort();
    void removeSerialPort();
    void mountDrive();
    void unmountDrive();
    void writeMountTable (bool withDrive);

    void watch();
    bool bootModeSignalSeen();
    bool takeCompleteImage();

    const Behaviour behaviour;
    juce::File root, sysfs, deviceDirectory, driveDirectory, mountTable, otherBoardDirectory;
    bool otherBoardMounted = false;

    int ptyMaster = -1;
    std::atomic<int> secondPtyMaster { -1 };    // plugged in from the update thread, read by the test
    std::string slavePath;
    bool slaveWasOpen = false;
    bool driveInMountTable = false;
    bool signalSpeedSeen = false;

    std::mutex stateLock;
    mutable std::mutex lock;
    juce::MemoryBlock flashed;
    std::atomic<int> bootModeSignals { 0 }, flashes { 0 };
    std::atomic<Mode> mode { Mode::normal };
    std::atomic<bool> stopping { false };
    std::thread watcher;

    JUCE_DECLARE_NON_COPYABLE (SimulatedDevice)
};
