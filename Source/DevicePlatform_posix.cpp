#include "DevicePlatform.h"

bool DevicePlatform::enterBootMode (const std::string&)
{
    return false;
}

bool DevicePlatform::hasBootVolumePrefix (const std::string& name)
{
    return name.compare (0, 7, bootVolumePrefix) == 0 && name.size() >= 7;
}
