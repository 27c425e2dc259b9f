/*
 * Reads the firmware image either from a named file or from standard input, and builds the texts
 * shown while reading and when reading fails or the image is invalid. read() clears the block,
 * hands it to the reader for the source in use and, on any outcome that did not succeed, clears it
 * again, so a caller never sees part of an image. The failure text names the source, gives the
 * reason from the outcome's problem, and adds one line of advice. Names are printed through
 * shownName(), which escapes control characters and backslashes so that a name cannot break the
 * two lines or drive the terminal.
 */
#include "FirmwareFile.h"

#include <cstring>

namespace
{
    // The second lines, saying what to do, as the other error texts do.
    const juce::String checkTheName { "Check the file's name and folder, then retry." };
    const juce::String nameTheFileItself { "Name the firmware file itself, then retry." };
    const juce::String pipeItIn { "Pipe the firmware file in, or name the file in place of -, then retry." };
    const juce::String letThisUserRead { "Let this user read it, or copy it into a folder of this user's, then retry." };
    const juce::String checkItIsTheFirmware { "Check that it is the firmware of the VELMIR TW38, then retry." };
    const juce::String waitUntilWritten { "Wait until it has been written whole (a download or a copy that is still "
                                          "going on), then retry." };
    const juce::String checkTheDrive { "Check the drive that it is on, then retry." };

    /** "16 MiB", or the exact count where the limit is no whole number of them. */
    juce::String sizeInWords (size_t bytes)
    {
        constexpr size_t mebibyte = 1024 * 1024, kibibyte = 1024;

        // Picks the largest unit that divides the limit exactly: 16777216 bytes gives "16 MiB",
        // while 1572864 bytes is no whole number of MiB and gives "1536 KiB".
        if (bytes % mebibyte == 0)
            return juce::String ((juce::uint64) (bytes / mebibyte)) + " MiB";

        if (bytes % kibibyte == 0)
            return juce::String ((juce::uint64) (bytes / kibibyte)) + " KiB";

        return juce::String ((juce::uint64) bytes) + " bytes";
    }

    /** The control characters of both sets (C0 with DEL, and C1, which some terminals obey too). */
    bool isControl (juce::uint32 code)
    {
        // Covers 0x00 to 0x1f, and 0x7f to 0x9f.
        return code < 0x20 || (code >= 0x7f && code < 0xa0);
    }

    /** A byte, or a character below 0x100, as \xNN. */
    juce::String escaped (juce::uint32 code)
    {
        // Callers pass only codes below 0x100, so two hex digits always suffice; the padding turns
        // a line feed into "\x0a" rather than "\xa".
        return "\\x" + juce::String::toHexString ((int) code).paddedLeft ('0', 2);
    }
}

//==============================================================================
FirmwareFile::FirmwareFile (std::string filePath, size_t largestImage, int standardInputDescriptor)
    : path (std::move (filePath)),
      maximumSize (largestImage),
      standardInput (standardInputDescriptor)
{
}

FirmwareFile::Outcome FirmwareFile::read (juce::MemoryBlock& image, const StopCheck& shouldStop,
                                          const ProgressCallback& onProgress) const
{
    // Emptied first so that a block reused from an earlier read holds nothing of it, whichever
    // reader runs.
    image.reset();

    const auto outcome = isStandardInput() ? readStandardInput (image, shouldStop, onProgress)
                                           : readNamedFile (image, shouldStop, onProgress);

    // Never a part of an image: whatever came before the failure is dropped.
    if (! outcome.succeeded())
        image.reset();

    return outcome;
}

juce::String FirmwareFile::readingText() const
{
    return isStandardInput() ? "Reading the firmware from standard input..." : "Reading the firmware file...";
}

juce::String FirmwareFile::failureText (const Outcome& outcome) const
{
    const auto what = isStandardInput() ? juce::String ("the firmware from standard input")
                                        : "the firmware file " + shownName();
    // A named folder, device, pipe or socket calls for naming the file itself; on standard input
    // the advice is to pipe the file in instead.
    const auto& notAFile = isStandardInput() ? pipeItIn : nameTheFileItself;

    const auto text = [&what] (const juce::String& why, const juce::String& advice)
    {
        return "Error 2: unable to read " + what + ": " + why + ".\n" + advice;
    };

    switch (outcome.problem)
    {
        case Problem::missing:      return text ("there is no such file", checkTheName);
        case Problem::directory:    return text ("it is a folder, not a file", notAFile);
        case Problem::device:       return text ("it is a device, not a file", notAFile);
        case Problem::namedPipe:    return text ("it is a named pipe, not a file", notAFile);
        case Problem::socket:       return text ("it is a socket, not a file", notAFile);
        case Problem::terminal:     return text ("it is a terminal", pipeItIn);
        case Problem::notPermitted: return text ("this user may not read it", letThisUserRead);
        case Problem::tooLarge:     return text ("it is larger than the largest firmware image ("
                                                 + sizeInWords (maximumSize) + ")", checkItIsTheFirmware);
        case Problem::cutShort:     return text ("it became shorter while it was being read", waitUntilWritten);
        case Problem::changed:      return text ("it changed while it was being read", waitUntilWritten);
        // These problems, and any value not listed, fall through to the generic text that tells
        // the user to check the drive.
        case Problem::none:
        case Problem::stopped:
        case Problem::unreadable:
        default:                    break;
    }

    // The system's own text for the error number is added in parentheses only when a number was
    // recorded; with zero the reason stays bare.
    const auto reason = outcome.systemError != 0 ? " (" + juce::String (std::strerror (outcome.systemError)) + ")" : juce::String();
    return text ("the system could not read it" + reason, checkTheDrive);
}

juce::String FirmwareFile::notValidText() const
{
    const auto what = isStandardInput() ? juce::String ("the firmware from standard input")
                                        : "the firmware file " + shownName();
    return "Error 3: " + what + " is not valid.\nYour device has not been changed.";
}

/*  A name may hold any byte but '/' and NUL: a line feed in it would break the text's two lines,
    and an escape sequence would drive the terminal that it is printed on. A name that is not
    UTF-8 is shown byte by byte.
*/
juce::String FirmwareFile::shownName() const
{
    juce::String shown;

    // For valid UTF-8, characters from 0xa0 upwards are kept as they are, so names in other
    // scripts stay readable. Backslashes are escaped too, so a literal "\x0a" in a name cannot be
    // mistaken for an escaped line feed.
    if (juce::CharPointer_UTF8::isValidString (path.c_str(), (int) path.size()))
    {
        for (auto character = juce::CharPointer_UTF8 (path.c_str()); ! character.isEmpty();)
        {
            const auto code = (juce::uint32) character.getAndAdvance();

            if (isControl (code) || code == '\\')
                shown << escaped (code);
            else
                shown << juce::String::charToString ((juce::juce_wchar) code);
        }
    }
    else
    {
        // Without valid UTF-8 the name is shown byte by byte, and every byte of 0x80 or above is
        // escaped, so a stray 0xff byte appears as "\xff".
        for (const auto byte : path)
        {
            const auto code = (juce::uint32) (unsigned char) byte;

            if (code >= 0x80 || isControl (code) || code == '\\')
                shown << escaped (code);
            else
                shown << juce::String::charToString ((juce::juce_wchar) code);
        }
    }

    // The quotes mark where the name starts and ends, even when it begins or ends with spaces.
    return "'" + shown + "'";
}
