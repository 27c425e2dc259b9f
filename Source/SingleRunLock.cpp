/*
 * Builds the text shown when another process holds the lock, from whichever details of the holder
 * are known. For example "updater, process 1234, user id 1000". nameOfUser looks up a user id with
 * the reentrant getpwuid_r.
 */
#include "SingleRunLock.h"

#include <pwd.h>

std::string SingleRunLock::holderDescription() const
{
    std::string description = heldBy.program.empty() ? "a program that did not give its name" : heldBy.program;

    if (heldBy.processId > 0)
        description += ", process " + std::to_string (heldBy.processId);

    if (! heldBy.userName.empty())
        description += ", user " + heldBy.userName;
    else if (heldBy.userId >= 0)
        description += ", user id " + std::to_string (heldBy.userId);

    return description;
}

std::string SingleRunLock::refusal (const std::string& deviceName) const
{
    return "The " + deviceName + " updater is already running, in its window or from a terminal ("
         + holderDescription() + "): close its window or let that update end, then retry.";
}

std::string SingleRunLock::nameOfUser (long userId)
{
    passwd entry {};
    passwd* found = nullptr;
    char buffer[4096];

    // Returns an empty name for a negative id, a failed lookup or an id with no entry.
    if (userId >= 0 && getpwuid_r ((uid_t) userId, &entry, buffer, sizeof (buffer), &found) == 0 && found != nullptr)
        return found->pw_name;

    return {};
}
