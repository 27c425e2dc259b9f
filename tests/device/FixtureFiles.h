/*
 * Header-only helpers for building and inspecting fixture trees on disk. makeDirectories creates
 * each prefix of a path in turn, writeFile and makeLink first create the parent directory, and
 * listingOrder returns a directory's entries in the order readdir gives them. None of them reports
 * failure; callers learn of it through their later checks.
 */
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

//==============================================================================
// Small helpers that build fixture trees on disk.
namespace FixtureFiles
{
    /** Creates the directory and any missing parents. */
    inline void makeDirectories (const std::string& path)
    {
        // Starts at index 1 so that a leading slash does not yield an empty prefix, and calls
        // mkdir on each prefix, ignoring errors such as an existing directory. The last pass, with
        // npos, creates the full path; "/a/b" makes "/a", then "/a/b".
        for (size_t slash = path.find ('/', 1); ; slash = path.find ('/', slash + 1))
        {
            mkdir (path.substr (0, slash).c_str(), 0755);

            if (slash == std::string::npos)
                break;
        }
    }

    inline std::string parentOf (const std::string& path)
    {
        // With no slash, find_last_of gives npos and substr (0, npos) returns the whole path.
        return path.substr (0, path.find_last_of ('/'));
    }

    inline void writeFile (const std::string& path, const std::string& content)
    {
        makeDirectories (parentOf (path));
        std::ofstream (path, std::ios::binary | std::ios::trunc) << content;
    }

    inline void makeLink (const std::string& path, const std::string& target)
    {
        makeDirectories (parentOf (path));
        [[maybe_unused]] const auto result = symlink (target.c_str(), path.c_str());
    }

    /** The names in a directory, in the order the system lists them. */
    inline std::vector<std::string> listingOrder (const std::string& path)
    {
        std::vector<std::string> names;

        if (auto* directory = opendir (path.c_str()))
        {
            while (const auto* entry = readdir (directory))
            {
                const std::string name (entry->d_name);

                if (name != "." && name != "..")
                    names.push_back (name);
            }

            closedir (directory);
        }

        return names;
    }
}
