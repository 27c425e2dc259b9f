#include "SingleRunLock.h"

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
