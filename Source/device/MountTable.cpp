#include "MountTable.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>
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

    /** To the descriptor's end. A read error ends the text as its end does: the lines read so
        far still count.
    */
    std::string readToEnd (int descriptor)
    {
        std::string text;
        char buffer[8192];

        for (;;)
        {
            const auto bytesRead = read (descriptor, buffer, sizeof (buffer));

            if (bytesRead < 0 && errno == EINTR)
                continue;

            if (bytesRead <= 0)
                return text;

            text.append (buffer, static_cast<size_t> (bytesRead));
        }
    }

    /** The kernel's own mount table (/proc/self/mountinfo) tells of each change to a descriptor
        that stays open, as POLLPRI: its text is kept and read again only after one, so that the
        waits' looks every 200 ms do not read and parse an unchanged table. Any other file (a
        table that a test writes) is read every time.
    */
    struct KeptTable
    {
        int descriptor = -1;
        std::string text;
    };

    std::mutex keptTablesLock;
    std::map<std::string, KeptTable> keptTables;

    bool isServedByTheKernel (int descriptor)
    {
        struct statfs fileSystem {};
        return fstatfs (descriptor, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
    }

    bool changedSinceRead (int descriptor)
    {
        pollfd watched { descriptor, POLLPRI, 0 };
        return poll (&watched, 1, 0) != 0 && (watched.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
    }

    std::optional<std::string> readTable (const std::string& path)
    {
        const std::lock_guard<std::mutex> guard (keptTablesLock);
        const auto kept = keptTables.find (path);

        if (kept != keptTables.end())
        {
            if (changedSinceRead (kept->second.descriptor))
                kept->second.text = lseek (kept->second.descriptor, 0, SEEK_SET) == 0 ? readToEnd (kept->second.descriptor)
                                                                                      : std::string();

            return kept->second.text;
        }

        const auto descriptor = open (path.c_str(), O_RDONLY | O_CLOEXEC);

        if (descriptor < 0)
            return std::nullopt;

        auto text = readToEnd (descriptor);

        if (isServedByTheKernel (descriptor))
            keptTables[path] = { descriptor, text };
        else
            close (descriptor);

        return text;
    }

    template <typename LineHandler>
    void forEachLine (const std::string& path, LineHandler&& handleLine)
    {
        const auto table = readTable (path);

        if (! table.has_value())
            return;

        const std::string_view text (*table);
        size_t lineStart = 0;

        for (auto lineEnd = text.find ('\n'); lineEnd != std::string_view::npos; lineEnd = text.find ('\n', lineStart))
        {
            handleLine (text.substr (lineStart, lineEnd - lineStart));
            lineStart = lineEnd + 1;
        }

        if (lineStart < text.size())
            handleLine (text.substr (lineStart));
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
