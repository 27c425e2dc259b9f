#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

//==============================================================================
/** What this process holds open, read from /proc/self/fd. */
namespace OpenDescriptors
{
    /** The descriptors open on the file at this path (compared after resolving links). */
    inline std::vector<int> on (const std::string& path)
    {
        std::vector<int> found;
        char* resolved = realpath (path.c_str(), nullptr);
        const std::string wanted = resolved != nullptr ? resolved : path;
        std::free (resolved);

        if (auto* directory = opendir ("/proc/self/fd"))
        {
            while (const auto* entry = readdir (directory))
            {
                char target[4096];
                const auto name = std::string ("/proc/self/fd/") + entry->d_name;
                const auto length = readlink (name.c_str(), target, sizeof (target) - 1);

                if (entry->d_name[0] != '.' && length > 0 && std::string (target, (size_t) length) == wanted)
                    found.push_back (std::atoi (entry->d_name));
            }

            closedir (directory);
        }

        return found;
    }

    /** Whether the descriptor is closed when the process starts another program; nothing
        when it is no longer open.
    */
    inline std::optional<bool> isCloseOnExec (int descriptor)
    {
        const auto flags = fcntl (descriptor, F_GETFD);

        if (flags < 0)
            return std::nullopt;

        return (flags & FD_CLOEXEC) != 0;
    }
}
