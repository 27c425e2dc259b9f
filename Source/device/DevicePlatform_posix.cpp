#include "DevicePlatform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace
{
    // 1200 baud is the speed the device's firmware takes as the request to restart into
    // its boot loader; B1200 is that speed's constant on Linux and the number 1200 on macOS.
    constexpr speed_t bootModeSpeed = B1200;

    constexpr useconds_t dtrPulseMicroseconds = 50000;

    bool applyBootModeSettings (int descriptor)
    {
        termios settings;
        std::memset (&settings, 0, sizeof (settings));

        if (tcgetattr (descriptor, &settings) != 0)
            return false;

        cfmakeraw (&settings);
        cfsetspeed (&settings, bootModeSpeed);
        settings.c_cflag |= CREAD | HUPCL | CLOCAL;

        return tcsetattr (descriptor, TCSANOW, &settings) == 0;
    }

    void pulseDtr (int descriptor)
    {
        // A port without modem lines (a pseudo-terminal, for one) refuses these requests;
        // once the port has taken its settings that is no reason to report a failure.
        int dtr = TIOCM_DTR;

        [[maybe_unused]] const auto raised = ioctl (descriptor, TIOCMBIS, &dtr);
        usleep (dtrPulseMicroseconds);

        [[maybe_unused]] const auto dropped = ioctl (descriptor, TIOCMBIC, &dtr);
        usleep (dtrPulseMicroseconds);
    }
}

//==============================================================================
bool DevicePlatform::enterBootMode (const std::string& devicePath)
{
    // Non-blocking, so that a port whose carrier line is down still opens.
    const auto descriptor = open (devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);

    if (descriptor < 0)
        return false;

    if (! applyBootModeSettings (descriptor))
    {
        close (descriptor);
        return false;
    }

    pulseDtr (descriptor);
    close (descriptor);
    return true;
}

bool DevicePlatform::hasBootVolumePrefix (const std::string& name)
{
    const auto prefixLength = std::strlen (bootVolumePrefix);
    return name.size() >= prefixLength && name.compare (0, prefixLength, bootVolumePrefix) == 0;
}

int DevicePlatform::openPlainFile (const std::string& path, int accessFlags)
{
    const auto descriptor = open (path.c_str(), accessFlags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    struct stat info;

    if (descriptor >= 0 && (fstat (descriptor, &info) != 0 || ! S_ISREG (info.st_mode)))
    {
        close (descriptor);
        return -1;
    }

    return descriptor;
}

std::optional<std::string> DevicePlatform::readSmallPlainFile (const std::string& path, size_t maximumSize)
{
    const auto descriptor = openPlainFile (path, O_RDONLY);

    if (descriptor < 0)
        return {};

    std::string content (maximumSize + 1, '\0');
    size_t length = 0;
    auto readable = true;

    // One byte more than allowed is asked for, so that a larger file shows as such
    // whatever size its file system claims for it.
    while (readable && length <= maximumSize)
    {
        const auto count = read (descriptor, &content[length], content.size() - length);

        if (count < 0 && errno == EINTR)
            continue;

        if (count <= 0)
        {
            readable = count == 0;
            break;
        }

        length += (size_t) count;
    }

    close (descriptor);

    if (! readable || length > maximumSize)
        return {};

    content.resize (length);
    return content;
}

//==============================================================================
namespace
{
    /** Names compared with their runs of digits as numbers, so that port 10 follows port 9. */
    bool isNaturallyBefore (const std::string& a, const std::string& b)
    {
        size_t i = 0, j = 0;

        while (i < a.size() && j < b.size())
        {
            const auto digitA = std::isdigit (static_cast<unsigned char> (a[i])) != 0;
            const auto digitB = std::isdigit (static_cast<unsigned char> (b[j])) != 0;

            if (digitA && digitB)
            {
                const auto endA = a.find_first_not_of ("0123456789", i);
                const auto endB = b.find_first_not_of ("0123456789", j);
                auto numberA = a.substr (i, endA == std::string::npos ? std::string::npos : endA - i);
                auto numberB = b.substr (j, endB == std::string::npos ? std::string::npos : endB - j);
                numberA.erase (0, std::min (numberA.find_first_not_of ('0'), numberA.size() - 1));
                numberB.erase (0, std::min (numberB.find_first_not_of ('0'), numberB.size() - 1));

                if (numberA.size() != numberB.size())
                    return numberA.size() < numberB.size();

                if (numberA != numberB)
                    return numberA < numberB;

                i = endA == std::string::npos ? a.size() : endA;
                j = endB == std::string::npos ? b.size() : endB;
                continue;
            }

            if (a[i] != b[j])
                return a[i] < b[j];

            ++i;
            ++j;
        }

        return a.size() - i < b.size() - j;
    }
}

void DevicePlatform::sortByUsbPort (std::vector<UsbSerialPort>& ports)
{
    std::stable_sort (ports.begin(), ports.end(), [] (const UsbSerialPort& a, const UsbSerialPort& b)
    {
        if (a.usbPort.empty() != b.usbPort.empty())
            return b.usbPort.empty();

        if (a.usbPort != b.usbPort)
            return isNaturallyBefore (a.usbPort, b.usbPort);

        return isNaturallyBefore (a.devicePath, b.devicePath);
    });
}
