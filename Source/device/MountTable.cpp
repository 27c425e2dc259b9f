#include "MountTable.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace
{
    constexpr int mountIdField = 1, deviceField = 3, mountPointField = 5;

    bool isOctalDigit (char c)
    {
        return c >= '0' && c <= '7';
    }

    /** The field at a 1-based position, or nothing when the line ends before it or
        the field is empty (two spaces in a row).
    */
    std::optional<std::string_view> fieldAt (std::string_view line, int position)
    {
        size_t start = 0;

        for (int field = 1;; ++field)
        {
            const auto end = std::min (line.find (' ', start), line.size());

            if (end == start)
                return std::nullopt;

            if (field == position)
                return line.substr (start, end - start);

            if (end == line.size())
                return std::nullopt;

            start = end + 1;
        }
    }

    template <typename LineHandler>
    void forEachLine (const std::string& path, LineHandler&& handleLine)
    {
        const auto descriptor = open (path.c_str(), O_RDONLY | O_CLOEXEC);

        if (descriptor < 0)
            return;

        std::string pending;
        char buffer[8192];

        for (;;)
        {
            const auto bytesRead = read (descriptor, buffer, sizeof (buffer));

            if (bytesRead < 0 && errno == EINTR)
                continue;

            // A read error ends the table as its end does: the lines read so far still count.
            if (bytesRead <= 0)
                break;

            pending.append (buffer, static_cast<size_t> (bytesRead));

            size_t lineStart = 0;

            for (auto lineEnd = pending.find ('\n'); lineEnd != std::string::npos; lineEnd = pending.find ('\n', lineStart))
            {
                handleLine (std::string_view (pending).substr (lineStart, lineEnd - lineStart));
                lineStart = lineEnd + 1;
            }

            pending.erase (0, lineStart);
        }

        close (descriptor);

        if (! pending.empty())
            handleLine (std::string_view (pending));
    }
}

//==============================================================================
std::vector<std::string> MountTable::readMountPoints (const std::string& tablePath)
{
    std::vector<std::string> mountPoints;

    forEachLine (tablePath, [&mountPoints] (std::string_view line)
    {
        if (auto mountPoint = parseMountPoint (line))
            mountPoints.push_back (std::move (*mountPoint));
    });

    return mountPoints;
}

std::vector<MountTable::Mount> MountTable::readMounts (const std::string& tablePath)
{
    std::vector<Mount> mounts;

    forEachLine (tablePath, [&mounts] (std::string_view line)
    {
        if (auto mount = parseMount (line))
            mounts.push_back (std::move (*mount));
    });

    return mounts;
}

std::optional<MountTable::Mount> MountTable::parseMount (std::string_view line)
{
    auto mountPoint = parseMountPoint (line);

    if (! mountPoint.has_value())
        return std::nullopt;

    return Mount { std::string (*fieldAt (line, mountIdField)), std::string (*fieldAt (line, deviceField)),
                   std::move (*mountPoint) };
}

std::optional<std::string> MountTable::parseMountPoint (std::string_view line)
{
    const auto field = fieldAt (line, mountPointField);

    if (! field.has_value() || field->front() != '/')
        return std::nullopt;

    return decodeEscapes (*field);
}

std::string MountTable::decodeEscapes (std::string_view text)
{
    std::string decoded;
    decoded.reserve (text.size());

    for (size_t i = 0; i < text.size(); ++i)
    {
        const auto isEscape = text[i] == '\\'
                           && i + 3 < text.size()
                           && isOctalDigit (text[i + 1])
                           && isOctalDigit (text[i + 2])
                           && isOctalDigit (text[i + 3]);

        if (isEscape)
        {
            const auto value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');

            // A zero byte would cut the path short wherever it is used as a C string.
            if (value > 0 && value <= 255)
            {
                decoded.push_back (static_cast<char> (value));
                i += 3;
                continue;
            }
        }

        decoded.push_back (text[i]);
    }

    return decoded;
}
