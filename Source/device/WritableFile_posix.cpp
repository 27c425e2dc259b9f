/*
 * Writes bytes to a plain file opened through DevicePlatform::openPlainFile, looping over partial
 * writes and retrying ones interrupted by a signal; sync waits for the drive, and the destructor
 * closes the descriptor.
 */
#include "WritableFile.h"
#include "device/DevicePlatform.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

WritableFile::WritableFile (const std::string& path)
    : descriptor (DevicePlatform::openPlainFile (path, O_WRONLY | O_CREAT))
{
}

WritableFile::~WritableFile()
{
    if (descriptor >= 0)
        close (descriptor);
}

bool WritableFile::write (const void* data, size_t length)
{
    const auto* bytes = static_cast<const char*> (data);

    while (length > 0)
    {
        const auto written = ::write (descriptor, bytes, length);

        if (written < 0 && errno == EINTR)
            continue;

        // A write that takes no bytes fails here; otherwise the loop would repeat with no
        // progress.
        if (written <= 0)
            return false;

        bytes += written;
        length -= (size_t) written;
    }

    return true;
}

bool WritableFile::sync()
{
    return fsync (descriptor) == 0;
}
