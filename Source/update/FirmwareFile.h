#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <string>

//==============================================================================
/**
    A firmware image that the device's owner has (for a computer offline, or a build from the
    maker's support), read whole into memory once, before any device is touched, in place of
    the maker's download.

    Only a regular file is read, a link to one included; "-" reads standard input, which may be
    a pipe or a regular file, never a terminal. Anything else is refused by what its name leads
    to before it is opened (a device node's driver never sees an open, a FIFO never holds the
    run), and the descriptor opened is looked at again, so that a name swapped in between is not
    read either. A file larger than the largest image is refused unread; one that shrinks, grows
    or is rewritten while it is read is refused too, never taken as a shorter image.
*/
class FirmwareFile final
{
public:
    /** The name that stands for standard input. */
    static constexpr const char* standardInputName = "-";

    /** The file at path, or standard input for "-" (read from the given descriptor), of at most
        maximumSize bytes.
    */
    FirmwareFile (std::string path, size_t maximumSize, int standardInput = 0);

    /** Why the file was not read. */
    enum class Problem
    {
        none,
        missing,        // no such file, or a link to nothing
        directory,
        device,         // a device node: a disk, a terminal, /dev/zero
        namedPipe,      // a FIFO: a writer could hold the read for ever, or never come
        socket,
        notPermitted,   // this user may not read it, or not reach its folder
        tooLarge,       // larger than the largest image
        cutShort,       // it became shorter while it was read
        changed,        // it grew, was rewritten or was replaced while it was read
        terminal,       // standard input is a terminal: nobody types an image
        unreadable,     // the system could not read it: systemError says why
        stopped         // a quit asked for the end before the whole file was read
    };

    struct Outcome
    {
        Problem problem = Problem::none;
        int systemError = 0;

        bool succeeded() const noexcept     { return problem == Problem::none; }
    };

    using StopCheck = std::function<bool()>;
    using ProgressCallback = std::function<void (double fraction)>;

    /** Reads the whole file into image, which holds nothing after a failure. Where the size is
        known (a file, not a pipe), the fraction read so far is reported after each piece.
        shouldStop is asked between pieces, and while a pipe has nothing to give.
    */
    Outcome read (juce::MemoryBlock& image, const StopCheck& shouldStop, const ProgressCallback& onProgress) const;

    /** The status text shown while it is read. */
    juce::String readingText() const;

    /** The final text of a run that could not read it: Error 2, naming the file and saying why. */
    juce::String failureText (const Outcome& outcome) const;

    /** The final text of a run that read it whole and found no valid image in it: Error 3. */
    juce::String notValidText() const;

    bool isStandardInput() const noexcept   { return path == standardInputName; }

private:
    /** The file's name as the texts show it: between quotes, any control character escaped. */
    juce::String shownName() const;

    Outcome readNamedFile (juce::MemoryBlock& image, const StopCheck& shouldStop, const ProgressCallback& onProgress) const;
    Outcome readStandardInput (juce::MemoryBlock& image, const StopCheck& shouldStop, const ProgressCallback& onProgress) const;

    const std::string path;
    const size_t maximumSize;
    const int standardInput;

    JUCE_DECLARE_NON_COPYABLE (FirmwareFile)
};
