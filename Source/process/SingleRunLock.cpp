#include "SingleRunLock.h"

#include <pwd.h>

namespace
{
    /** A name that another user chose (a program's first argument, an account's name) is printed
        on a terminal: control characters and bytes beyond plain ASCII become "?", so that it can
        neither move the cursor, send an escape sequence nor start a line of its own.
    */
    std::string printable (const std::string& name)
    {
        constexpr size_t longestName = 64;
        std::string shown;

        for (const auto c : name.substr (0, longestName))
            shown += (c >= 0x20 && c < 0x7f) ? c : '?';

        return name.size() > longestName ? shown + "..." : shown;
    }
}

std::string SingleRunLock::holderDescription() const
{
    // A name that is bound without being listened to, by something other than the updater,
    // tells nothing; root can look it up.
    if (heldBy.processId <= 0 && heldBy.program.empty())
        return "a program that is not this updater, or that this user cannot identify: "
               "sudo ss -xlp | grep velmir names it";

    std::string description = heldBy.program.empty() ? "a process that this user cannot identify"
                                                      : printable (heldBy.program);

    if (heldBy.processId > 0)
        description += ", process " + std::to_string (heldBy.processId);

    if (! heldBy.userName.empty())
        description += ", user " + printable (heldBy.userName);
    else if (heldBy.userId >= 0)
        description += ", user id " + std::to_string (heldBy.userId);

    return description;
}

std::string SingleRunLock::refusal (const std::string& deviceName) const
{
    const auto running = "The " + deviceName + " updater is already running, in its window or from a terminal ("
                       + holderDescription() + ")";

    // A command stopped with Ctrl-Z holds the lock until it is resumed or ended: letting it end
    // by itself would be waiting for ever. A stopped updater takes a quit signal only once it
    // runs again, so ending it takes a kill and then a continue.
    if (heldBy.stopped && heldBy.processId > 0)
    {
        const auto processId = std::to_string (heldBy.processId);
        return running + ", and it is stopped: resume it with fg in its terminal (or kill -CONT " + processId
             + "), or end it with kill " + processId + " and then kill -CONT " + processId + ", then retry.";
    }

    return running + ": close its window or let that update end, then retry.";
}

std::string SingleRunLock::nameOfUser (long userId)
{
    passwd entry {};
    passwd* found = nullptr;
    char buffer[4096];

    if (userId >= 0 && getpwuid_r ((uid_t) userId, &entry, buffer, sizeof (buffer), &found) == 0 && found != nullptr)
        return found->pw_name;

    return {};
}
