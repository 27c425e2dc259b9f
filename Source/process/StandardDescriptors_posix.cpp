#include "StandardDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool StandardDescriptors::openMissing()
{
    for (auto descriptor = 0; descriptor <= 2; ++descriptor)
    {
        if (fcntl (descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;

        // open() takes the lowest free number, which is this one, as the lower ones are open by
        // now; dup2 only in case something else holds it meanwhile.
        const auto opened = open ("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);

        if (opened < 0)
            return false;

        if (opened > descriptor)
        {
            if (dup2 (opened, descriptor) != descriptor)
                return false;

            close (opened);
        }
    }

    return true;
}
