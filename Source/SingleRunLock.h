#pragma once

#include <string>

//==============================================================================
/**
    Keeps two updates apart, whichever program runs them: the lock that the window
    application holds for its whole life as its single-instance rule, taken here by the
    command for its whole run.

    It is the framework's own lock file (an fcntl write lock on "juceAppLock_" and the
    application's name, in /var/tmp), so a window that is open refuses a command, and a
    command that runs makes a second start of the window end as a second copy does.
*/
class SingleRunLock final
{
public:
    /** Tries once, at once, to take the lock of the application with this name. */
    explicit SingleRunLock (const std::string& applicationName);
    ~SingleRunLock();

    /** True when this process holds the lock; false when another one does. */
    bool isHeld() const noexcept    { return held; }

    /** Where the lock lives. */
    static std::string lockFilePath (const std::string& applicationName);

private:
    int descriptor = -1;
    bool held = false;

    SingleRunLock (const SingleRunLock&) = delete;
    SingleRunLock& operator= (const SingleRunLock&) = delete;
};
