#include "FirmwareFile.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    using Problem = FirmwareFile::Problem;
    using Outcome = FirmwareFile::Outcome;

    constexpr size_t readPieceSize = 64 * 1024;

    // How long a pipe with nothing to give is waited on before a stop request is looked at again.
    constexpr int silentPipeLookMs = 100;

    Problem problemForKind (mode_t mode)
    {
        if (S_ISDIR (mode))
            return Problem::directory;

        if (S_ISFIFO (mode))
            return Problem::namedPipe;

        if (S_ISSOCK (mode))
            return Problem::socket;

        return Problem::device;
    }

    Outcome outcomeForError (int error)
    {
        switch (error)
        {
            case ENOENT:
            case ENOTDIR:   return { Problem::missing, error };
            case EACCES:
            case EPERM:     return { Problem::notPermitted, error };
            default:        return { Problem::unreadable, error };
        }
    }

    timespec modificationTime (const struct stat& info)
    {
       #if JUCE_MAC
        return info.st_mtimespec;
       #else
        return info.st_mtim;
       #endif
    }

    timespec changeTime (const struct stat& info)
    {
       #if JUCE_MAC
        return info.st_ctimespec;
       #else
        return info.st_ctim;
       #endif
    }

    bool sameTime (const timespec& a, const timespec& b)
    {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }

    /** Whether the file still is what it was when its reading began: the same file, of the same
        size, neither written nor changed since (as far as the file system's clock tells).
    */
    bool isUnchanged (const struct stat& before, const struct stat& after)
    {
        return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size
            && sameTime (modificationTime (before), modificationTime (after))
            && sameTime (changeTime (before), changeTime (after));
    }

    ssize_t readSome (int descriptor, void* destination, size_t length)
    {
        for (;;)
        {
            const auto count = ::read (descriptor, destination, length);

            if (count >= 0 || errno != EINTR)
                return count;
        }
    }

    /** The rest of a regular file from its current position, which must be all that the file
        held when it was looked at (before): no byte less, no byte more.
    */
    Outcome readRegularFile (int descriptor, const struct stat& before, size_t maximumSize, juce::MemoryBlock& image,
                             const FirmwareFile::StopCheck& shouldStop, const FirmwareFile::ProgressCallback& onProgress)
    {
        const auto position = lseek (descriptor, 0, SEEK_CUR);
        const auto remaining = (juce::int64) before.st_size - juce::jmax ((juce::int64) 0, (juce::int64) position);

        if (remaining > (juce::int64) maximumSize)
            return { Problem::tooLarge };

        const auto size = (size_t) juce::jmax ((juce::int64) 0, remaining);
        image.setSize (size);
        auto* data = static_cast<char*> (image.getData());

        for (size_t received = 0; received < size;)
        {
            if (shouldStop != nullptr && shouldStop())
                return { Problem::stopped };

            const auto count = readSome (descriptor, data + received, juce::jmin (readPieceSize, size - received));

            if (count < 0)
                return { Problem::unreadable, errno };

            if (count == 0)
                return { Problem::cutShort };

            received += (size_t) count;

            if (onProgress != nullptr)
                onProgress ((double) received / (double) size);
        }

        // One byte more would be a file that grew while it was read.
        char extra;
        const auto more = readSome (descriptor, &extra, 1);

        if (more < 0)
            return { Problem::unreadable, errno };

        struct stat after;

        if (fstat (descriptor, &after) != 0)
            return { Problem::unreadable, errno };

        if (more == 0 && isUnchanged (before, after))
            return {};

        return { after.st_size < before.st_size ? Problem::cutShort : Problem::changed };
    }

    /** A pipe (or a socket) to its end, never more than maximumSize bytes. */
    Outcome readStream (int descriptor, size_t maximumSize, juce::MemoryBlock& image, const FirmwareFile::StopCheck& shouldStop)
    {
        // One byte more than the largest image is room enough to tell a larger one.
        const auto storageLimit = maximumSize + 1;
        size_t received = 0;

        for (;;)
        {
            if (shouldStop != nullptr && shouldStop())
                return { Problem::stopped };

            pollfd readable { descriptor, POLLIN, 0 };
            const auto ready = poll (&readable, 1, silentPipeLookMs);

            if (ready < 0 && errno != EINTR)
                return { Problem::unreadable, errno };

            if (ready <= 0)
                continue;

            // Grown in few steps, never once per piece.
            if (image.getSize() == received)
                image.setSize (juce::jmin (storageLimit, juce::jmax (readPieceSize, 2 * image.getSize())));

            const auto count = readSome (descriptor, static_cast<char*> (image.getData()) + received, image.getSize() - received);

            if (count < 0 && errno == EAGAIN)
                continue;

            if (count < 0)
                return { Problem::unreadable, errno };

            if (count == 0)
                break;

            received += (size_t) count;

            if (received > maximumSize)
                return { Problem::tooLarge };
        }

        image.setSize (received);
        return {};
    }

    struct Descriptor
    {
        explicit Descriptor (int opened) : number (opened) {}
        ~Descriptor()   { if (number >= 0) close (number); }

        const int number;

        JUCE_DECLARE_NON_COPYABLE (Descriptor)
    };
}

//==============================================================================
FirmwareFile::Outcome FirmwareFile::readNamedFile (juce::MemoryBlock& image, const StopCheck& shouldStop,
                                                   const ProgressCallback& onProgress) const
{
    // Looked at before it is opened: opening a device node already reaches its driver (a serial
    // port's lines change, a tape rewinds), and opening a FIFO waits for a writer.
    struct stat named;

    if (stat (path.c_str(), &named) != 0)
        return outcomeForError (errno);

    if (! S_ISREG (named.st_mode))
        return { problemForKind (named.st_mode) };

    // Non-blocking and without taking a terminal, in case the name now leads elsewhere; what
    // was opened is looked at again, so that only the file looked at is read.
    const Descriptor file { open (path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) };

    if (file.number < 0)
        return outcomeForError (errno);

    struct stat opened;

    if (fstat (file.number, &opened) != 0)
        return { Problem::unreadable, errno };

    if (! S_ISREG (opened.st_mode))
        return { problemForKind (opened.st_mode) };

    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return { Problem::changed };

    return readRegularFile (file.number, opened, maximumSize, image, shouldStop, onProgress);
}

FirmwareFile::Outcome FirmwareFile::readStandardInput (juce::MemoryBlock& image, const StopCheck& shouldStop,
                                                       const ProgressCallback& onProgress) const
{
    struct stat info;

    if (fstat (standardInput, &info) != 0)
        return { Problem::unreadable, errno };

    // Nobody types an image: a run would only wait on the keyboard.
    if (isatty (standardInput))
        return { Problem::terminal };

    if (S_ISREG (info.st_mode))
        return readRegularFile (standardInput, info, maximumSize, image, shouldStop, onProgress);

    if (S_ISFIFO (info.st_mode) || S_ISSOCK (info.st_mode))
        return readStream (standardInput, maximumSize, image, shouldStop);

    return { problemForKind (info.st_mode) };
}
