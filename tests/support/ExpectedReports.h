#pragma once

#include <juce_core/juce_core.h>

// Every text that a run reports, written out here as the user reads it rather than taken
// from the updater, so that a changed text fails the tests.
inline const juce::String looking { "Looking for the device..." };
inline const juce::String downloading { "Downloading the firmware..." };
inline const juce::String preparing { "Preparing the device..." };
inline const juce::String updating { "Updating the firmware. Do not disconnect the device..." };
inline const juce::String restarting { "Restarting the device..." };
inline const juce::String error1 { "Error 1: device not found.\nMake sure your VELMIR TW38 is connected to this computer." };
inline const juce::String error2 { "Error 2: unable to download the firmware.\nCheck your internet connection and retry." };
inline const juce::String error3 { "Error 3: the downloaded firmware is not valid.\nYour device has not been changed." };
inline const juce::String error4 { "Error 4: unable to talk to the device.\nClose any other application that may be using it, disconnect and reconnect it, then retry." };
inline const juce::String error6 { "Error 6: the update did not complete.\nDo not disconnect the device, and retry." };
inline const juce::String notRestarted { "The firmware has been copied, but the device did not restart as expected.\nTurn it off and on again. If it does not work, contact support." };
inline const juce::String updated { "Your VELMIR TW38 has been updated." };
inline const juce::String error4PortRefused { "Error 4: unable to talk to the device.\nThis user may not open the device's serial port: install the updater's udev rule or join the group that owns the port, then disconnect and reconnect the device and retry." };
inline const juce::String error5 { "Error 5: the device did not respond.\nIf its RPI-RP2 drive was not mounted automatically, mount it from your file manager, then retry." };

// The last line of a run beside a boot drive that it left alone.
inline const juce::String bootDriveLeftAlone { "An RPI-RP2 drive is connected too, and was left untouched: if it is a VELMIR TW38 left in its boot loader by an earlier update, disconnect the other VELMIR TW38s and retry to update it." };
inline const juce::String updatedBesideABootDrive = updated + "\n" + bootDriveLeftAlone;
