#pragma once

#include <cstdlib>
#include <string>

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

//==============================================================================
/**
    A fresh directory under the system's temporary directory, removed with everything
    in it (links are removed, never followed) when the object goes.
*/
class TemporaryDirectory final
{
public:
    TemporaryDirectory()
    {
        std::string pattern = "/tmp/velmir-device-XXXXXX";

        if (mkdtemp (pattern.data()) != nullptr)
            path = pattern;
    }

    ~TemporaryDirectory()
    {
        if (! path.empty())
            nftw (path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
    }

    const std::string& getPath() const  { return path; }

    TemporaryDirectory (const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator= (const TemporaryDirectory&) = delete;

private:
    static int removeOne (const char* file, const struct stat*, int, struct FTW*)
    {
        remove (file);
        return 0;
    }

    std::string path;
};

//==============================================================================
/** The number of descriptors this process holds open now. */
inline int countOpenDescriptors()
{
    auto* directory = opendir ("/proc/self/fd");

    if (directory == nullptr)
        return -1;

    int count = 0;

    while (const auto* entry = readdir (directory))
    {
        if (entry->d_name[0] != '.')
            ++count;
    }

    closedir (directory);

    // The listing's own descriptor was among them.
    return count - 1;
}
