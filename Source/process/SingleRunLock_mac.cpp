#include "SingleRunLock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/*  macOS has no abstract socket names, and an application copied into /Applications has no
    root-owned place of its own to lock in. The lock is an flock on a file in this user's own
    temporary directory (the per-user directory under /var/folders that only the user may
    write), so no other user can plant it, own it or link it elsewhere. It keeps one user's
    window and commands apart; two users logged in at once are not kept apart on macOS.
*/
namespace
{
    std::string userTemporaryDirectory()
    {
        char path[PATH_MAX] {};
        const auto length = confstr (_CS_DARWIN_USER_TEMP_DIR, path, sizeof (path));
        return length > 0 && length <= sizeof (path) ? std::string (path) : std::string();
    }

    /** The holder writes its process id and program into the file once it holds the lock. */
    void readHolder (int file, SingleRunLock::Holder& holder)
    {
        char text[256] {};
        const auto length = pread (file, text, sizeof (text) - 1, 0);

        if (length <= 0)
            return;

        char* rest = nullptr;
        holder.processId = (int) std::strtol (text, &rest, 10);

        if (rest != nullptr && *rest == ' ')
            holder.program = std::string (rest + 1, (size_t) (text + length - rest - 1));
    }
}

SingleRunLock::SingleRunLock (const std::string& name)
{
    const auto directory = userTemporaryDirectory();

    if (directory.empty())
        return;

    const auto path = directory + (directory.back() == '/' ? "" : "/") + name + ".lock";
    const auto file = open (path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);

    if (file < 0)
        return;

    struct stat status {};

    if (fstat (file, &status) != 0 || ! S_ISREG (status.st_mode) || status.st_uid != geteuid())
    {
        close (file);
        return;
    }

    heldBy.userId = (long) status.st_uid;
    heldBy.userName = nameOfUser ((long) status.st_uid);

    if (flock (file, LOCK_EX | LOCK_NB) != 0)
    {
        readHolder (file, heldBy);
        close (file);
        return;
    }

    const auto note = std::to_string (getpid()) + " " + getprogname();

    if (ftruncate (file, 0) == 0)
        (void) pwrite (file, note.data(), note.size(), 0);

    heldBy = {};
    descriptor = file;
}

SingleRunLock::~SingleRunLock()
{
    // Closing the file releases the lock; so does the end of the process.
    if (descriptor >= 0)
        close (descriptor);
}
