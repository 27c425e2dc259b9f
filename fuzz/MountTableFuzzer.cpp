// libFuzzer target for the Linux mount-table reader, which takes its text from the system:
// any line, escape or file shape must be read without a crash, and each result must match
// what a reference reader written here, separately, makes of the same text.
//
// Every input is used three ways:
//  - as one line: parseMountPoint against the reference;
//  - as a mount point: escaped as the kernel escapes it and put into a well-formed line,
//    parseMountPoint must give it back unchanged when it is an absolute path;
//  - as a whole table file: readMountPoints against the reference, line by line
//    (longer inputs cross the reader's buffer boundaries).

#include "device/MountTable.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace
{
    //==============================================================================
    [[noreturn]] void fail (const char* what)
    {
        std::fprintf (stderr, "MountTableFuzzer: %s\n", what);
        std::abort();
    }

    /** The kernel writes a space, tab, line feed or backslash in a mount point as a backslash and three octal digits. */
    std::string escapeAsKernel (std::string_view text)
    {
        std::string escaped;

        for (const auto c : text)
        {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
            {
                const auto value = (unsigned char) c;
                escaped += '\\';
                escaped += (char) ('0' + ((value >> 6) & 7));
                escaped += (char) ('0' + ((value >> 3) & 7));
                escaped += (char) ('0' + (value & 7));
            }
            else
            {
                escaped += c;
            }
        }

        return escaped;
    }

    //==============================================================================
    /** Reference decoder: a backslash and three octal digits with a value from 1 to 255 give one byte. */
    std::string referenceDecode (std::string_view text)
    {
        std::string decoded;
        size_t i = 0;

        while (i < text.size())
        {
            if (text[i] == '\\' && text.size() - i >= 4)
            {
                int value = 0;
                auto allOctal = true;

                for (size_t k = 1; k <= 3; ++k)
                {
                    const auto digit = text[i + k] - '0';
                    allOctal = allOctal && digit >= 0 && digit <= 7;
                    value = value * 8 + digit;
                }

                if (allOctal && value >= 1 && value <= 255)
                {
                    decoded += (char) value;
                    i += 4;
                    continue;
                }
            }

            decoded += text[i];
            ++i;
        }

        return decoded;
    }

    /** Reference line reader: the fifth of the space-separated fields, when none of the first five is empty. */
    std::optional<std::string> referenceMountPoint (std::string_view line)
    {
        std::vector<std::string_view> fields;
        size_t start = 0;

        while (fields.size() < 5)
        {
            const auto space = line.find (' ', start);
            fields.push_back (line.substr (start, space == std::string_view::npos ? std::string_view::npos : space - start));

            if (space == std::string_view::npos)
                break;

            start = space + 1;
        }

        if (fields.size() < 5)
            return std::nullopt;

        for (const auto& field : fields)
            if (field.empty())
                return std::nullopt;

        if (fields[4].front() != '/')
            return std::nullopt;

        return referenceDecode (fields[4]);
    }

    std::vector<std::string> referenceTable (std::string_view text)
    {
        std::vector<std::string> mountPoints;
        size_t start = 0;

        while (start < text.size())
        {
            const auto end = text.find ('\n', start);
            const auto line = text.substr (start, end == std::string_view::npos ? std::string_view::npos : end - start);

            if (auto mountPoint = referenceMountPoint (line))
                mountPoints.push_back (*mountPoint);

            if (end == std::string_view::npos)
                break;

            start = end + 1;
        }

        return mountPoints;
    }

    //==============================================================================
    void checkLine (std::string_view text)
    {
        // parseMountPoint is given lines without their line feed.
        const auto line = text.substr (0, text.find ('\n'));

        if (MountTable::parseMountPoint (line) != referenceMountPoint (line))
            fail ("parseMountPoint disagrees with the reference reader");

        if (MountTable::decodeEscapes (text) != referenceDecode (text))
            fail ("decodeEscapes disagrees with the reference decoder");
    }

    void checkRoundTrip (std::string_view mountPoint)
    {
        const auto line = "36 35 98:0 /mnt1 " + escapeAsKernel (mountPoint) + " rw,noatime master:1 - ext3 /dev/root rw";
        const auto parsed = MountTable::parseMountPoint (line);
        const auto isAbsolutePath = ! mountPoint.empty() && mountPoint.front() == '/';

        if (isAbsolutePath && parsed != std::string (mountPoint))
            fail ("a mount point did not survive the kernel's escaping");

        if (! isAbsolutePath && parsed.has_value())
            fail ("a mount point that is not an absolute path was taken");
    }

    void checkTableFile (std::string_view text)
    {
        const auto descriptor = memfd_create ("mountinfo", MFD_CLOEXEC);

        if (descriptor < 0)
            fail ("memfd_create failed");

        for (size_t written = 0; written < text.size();)
        {
            const auto result = write (descriptor, text.data() + written, text.size() - written);

            if (result <= 0)
                fail ("writing the table failed");

            written += (size_t) result;
        }

        const auto path = "/proc/self/fd/" + std::to_string (descriptor);
        const auto mountPoints = MountTable::readMountPoints (path);
        close (descriptor);

        if (mountPoints != referenceTable (text))
            fail ("readMountPoints disagrees with the reference reader");
    }
}

//==============================================================================
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    const std::string_view text (reinterpret_cast<const char*> (data), size);

    checkLine (text);
    checkRoundTrip (text);
    checkTableFile (text);
    return 0;
}
