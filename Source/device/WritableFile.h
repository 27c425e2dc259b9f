#pragma once

#include <cstddef>
#include <string>

//==============================================================================
/**
    A plain file on a drive, opened for writing from its start and closed when this
    object goes: the firmware file on the boot drive.

    It opens only a plain file (created when missing), never through a link or into a
    device node that a look-alike volume carries under the name, and close-on-exec, so
    that a program started meanwhile (the browser, from the link) does not inherit it.
    The file is not truncated.
*/
class WritableFile final
{
public:
    explicit WritableFile (const std::string& path);
    ~WritableFile();

    bool isOpen() const noexcept   { return descriptor >= 0; }

    /** Writes every byte, in as many calls as the system takes; false when one fails. */
    bool write (const void* data, size_t length);

    /** Waits until everything written so far is on the drive; false when the drive says
        it is not (it went away, or refused it).
    */
    bool sync();

private:
    int descriptor = -1;

    WritableFile (const WritableFile&) = delete;
    WritableFile& operator= (const WritableFile&) = delete;
};
