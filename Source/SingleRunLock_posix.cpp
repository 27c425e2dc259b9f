#include "SingleRunLock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    bool lockWholeFile (int descriptor, short lockType)
    {
        struct flock lock {};
        lock.l_type = lockType;
        lock.l_whence = SEEK_SET;

        for (;;)
        {
            if (fcntl (descriptor, F_SETLK, &lock) == 0)
                return true;

            if (errno != EINTR)
                return false;
        }
    }
}

std::string SingleRunLock::lockFilePath (const std::string& applicationName)
{
    // Where the framework puts the single-instance lock of an application on Linux.
    struct stat status {};
    const std::string directory = stat ("/var/tmp", &status) == 0 && S_ISDIR (status.st_mode) ? "/var/tmp" : "/tmp";
    return directory + "/juceAppLock_" + applicationName;
}

SingleRunLock::SingleRunLock (const std::string& applicationName)
{
    const auto path = lockFilePath (applicationName);
    constexpr auto flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

    // Created readable and writable by everyone, so that a run by another user (root through
    // sudo, for one) can take the same lock; the sticky temporary directory keeps it from being
    // removed or replaced by them.
    descriptor = open (path.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0666);

    if (descriptor >= 0)
        fchmod (descriptor, 0666);
    else
        descriptor = open (path.c_str(), O_RDWR | flags);

    if (descriptor >= 0)
    {
        held = lockWholeFile (descriptor, F_WRLCK);
        return;
    }

    // Left by another user, before these rights: a read lock conflicts with the window's write
    // lock just as well.
    descriptor = open (path.c_str(), O_RDONLY | flags);

    if (descriptor >= 0)
        held = lockWholeFile (descriptor, F_RDLCK);
}

SingleRunLock::~SingleRunLock()
{
    // Closing the descriptor releases the lock.
    if (descriptor >= 0)
        close (descriptor);
}
