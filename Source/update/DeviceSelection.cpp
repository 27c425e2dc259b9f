#include "DeviceSelection.h"
#include "update/UpdateTexts.h"

#include <algorithm>

DeviceSelection DeviceSelection::choose (DeviceSearch::ConnectedDevices found, const std::string& onlySerialNumber,
                                         const std::function<int()>& countUnmountedBootDrives,
                                         const std::function<std::vector<std::string>()>& listBootLoaderUsbPorts)
{
    DeviceSelection selection;

    const auto refuse = [&selection] (const juce::String& text)
    {
        selection.refusal = text;
        return selection;
    };

    if (! onlySerialNumber.empty())
    {
        // A device in its boot loader shows no serial number: only the one asked for counts.
        std::vector<DevicePlatform::UsbSerialPort> selected;

        for (const auto& port : found.serialPorts)
            if (port.serialNumber == onlySerialNumber)
                selected.push_back (port);

        if (selected.empty())
            return refuse (found.serialPorts.empty() ? UpdateTexts::deviceNotFound() : UpdateTexts::serialNumberNotFound (onlySerialNumber));

        if (selected.size() > 1)
            return refuse (UpdateTexts::sameSerialNumber (onlySerialNumber, selected));

        found.serialPorts = selected;
    }

    // Beside a TW38 in its normal mode, a boot drive is another board's, or a TW38 that an earlier
    // run left in its boot loader: it is left alone, and the final text says so. With one, every
    // TW38 is signalled whatever else is there. Where nothing lists an unmounted drive (no udisks),
    // a boot loader on USB is the one sign of a TW38 that an interrupted write over USB left there.
    if (! found.serialPorts.empty())
    {
        selection.serialPorts = found.serialPorts;
        selection.bootDriveLeftAlone = ! found.bootDrives.empty() || countUnmountedBootDrives() > 0
                                    || ! listBootLoaderUsbPorts().empty();
        return selection;
    }

    // Without a serial port, a boot drive is the device waiting in its boot loader (after an
    // interrupted update, say), mounted or, labelled exactly as the boot loader labels it, not
    // yet. Nothing tells which of several, mounted or not yet, is a TW38's, and writing another
    // board's would replace its firmware.
    // Each boot loader on USB is one board, whatever is seen of its drive: the drives cannot be
    // more boards than these, nor these than the drives.
    const auto unmounted = found.bootDrives.size() < 2 ? countUnmountedBootDrives() : 0;
    const auto bootLoaderPorts = listBootLoaderUsbPorts();
    const auto bootLoaders = std::max (found.bootDrives.size() + (size_t) unmounted, bootLoaderPorts.size());

    if (bootLoaders > 1)
        return refuse (UpdateTexts::severalBootDrives());

    if (bootLoaders == 0)
        return refuse (UpdateTexts::deviceNotFound());

    selection.bootDrive = found.bootDrives.empty() ? juce::File() : found.bootDrives.front();
    selection.bootDriveNotMounted = found.bootDrives.empty();

    if (selection.bootDriveNotMounted && ! bootLoaderPorts.empty())
        selection.bootLoaderUsbPort = bootLoaderPorts.front();

    return selection;
}
