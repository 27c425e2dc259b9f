#pragma once

#include "device/DevicePlatform.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

//==============================================================================
/**
    Every text that a run reports: the status of each stage and the final texts, those for
    several devices included. Each final text is two lines, what happened and what to do.
*/
class UpdateTexts final
{
public:
    UpdateTexts() = delete;

    //==============================================================================
    /** The stages of one device's update, whose texts say which device when there are several. */
    enum class Stage { preparingDevice, copyingImage, restartingDevice };

    static const juce::String& lookingForDevice();
    static const juce::String& downloading();

    /** The stage's status text for device number deviceNumber of deviceCount. */
    static juce::String stage (Stage stage, int deviceNumber, int deviceCount);

    //==============================================================================
    /** Error 1: no TW38 is connected. */
    static const juce::String& deviceNotFound();

    /** Error 1: several boot drives and no TW38 in its normal mode. */
    static const juce::String& severalBootDrives();

    /** Error 1: several TW38s carry the serial number asked for. */
    static juce::String sameSerialNumber (const std::string& serialNumber, const std::vector<DevicePlatform::UsbSerialPort>& ports);

    /** Error 1: the serial number asked for is none of those connected. */
    static juce::String serialNumberNotFound (const std::string& serialNumber);

    static const juce::String& downloadFailed();        // Error 2
    static const juce::String& imageNotValid();         // Error 3

    /** Error 4, with the advice for a serial port this user may not open. */
    static const juce::String& signalFailed (bool portRefusedToThisUser);

    static const juce::String& noBootDrive();           // Error 5

    /** Error 5, where nothing mounted the drive and this user may not open the boot loader's USB
        interface (Linux: no udev rule or group gives it).
    */
    static const juce::String& bootLoaderRefused();
    static const juce::String& notCompleted();          // Error 6

    //==============================================================================
    /** Every one of deviceCount devices was updated. */
    static juce::String success (int deviceCount);

    /** The warning of a run whose one device took the image but did not come back in time. */
    static const juce::String& notRestarted();

    /** The warning naming the devices, among deviceCount, that did not come back in time. */
    static juce::String notRestarted (const std::vector<int>& deviceNumbers, int deviceCount);

    /** True for every form of the warning above. */
    static bool isNotRestarted (const juce::String& finalText);

    /** The last line of a run that left alone a boot drive beside TW38s in their normal mode. */
    static const juce::String& bootDriveLeftAlone();

    /** An error text for device deviceNumber of deviceCount: its first line says which device and
        how many before it were updated, and a last sentence names those before it that took the
        image but did not come back. With one device, the text as it is.
    */
    static juce::String withDevicePosition (const juce::String& errorText, int deviceNumber, int deviceCount,
                                            const std::vector<int>& notRestartedBefore);

    /** Device numbers as the final texts name them: "1", "1 and 3", "1, 2 and 3". */
    static juce::String listNumbers (const std::vector<int>& numbers);
};
