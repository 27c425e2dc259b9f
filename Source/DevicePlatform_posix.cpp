#include "DevicePlatform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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
    const auto descriptor = open (devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);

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
