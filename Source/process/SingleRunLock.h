#pragma once

#include <string>
#include <thread>

//==============================================================================
/**
    Keeps two updates apart on this computer, whichever program runs them and whoever runs it:
    the window takes it for its whole life, the command for its whole run.

    On Linux it is a Unix socket bound to a name in the abstract namespace ("@" and the lock's
    name, as `ss -xlp` shows it): there is no file that another user could plant, own or leave
    behind, and the kernel releases the name when the process ends, however it ends. A process
    that is refused asks the holder's socket for its credentials, so the refusal names the
    program, its process id and its user. The name is shared by every process in the same network
    namespace; one in another (a container) does not see it.

    On macOS there is no abstract namespace: it is an flock on a file of this user's own
    temporary directory, so it keeps one user's updates apart (see SingleRunLock_mac.cpp).
*/
class SingleRunLock final
{
public:
    /** The name that every copy of the updater takes. */
    static constexpr const char* updaterLockName = "velmir-tw38-updater";

    /** The exit status of a program that was refused (EX_TEMPFAIL): both front ends end with it. */
    static constexpr int refusedStatus = 75;

    /** Tries once, at once, to take the lock of this name. */
    explicit SingleRunLock (const std::string& name = updaterLockName);
    ~SingleRunLock();

    /** True when this process holds the lock; false when another one does. */
    bool isHeld() const noexcept    { return descriptor >= 0; }

    /** Who holds the lock, as far as the system tells a process that was refused. */
    struct Holder
    {
        int processId = 0;          // 0: not known
        long userId = -1;           // -1: not known
        std::string program;        // the name it was started by; empty: not known
        std::string userName;       // the account's name; empty: not known
        bool stopped = false;       // stopped by a signal (Ctrl-Z in its terminal), so it holds the lock until resumed
    };

    /** When the lock was refused: what holds it. */
    const Holder& holder() const noexcept   { return heldBy; }

    /** The holder in a few words: "velmir-tw38-updater, process 4242, user alice". */
    std::string holderDescription() const;

    /** What a refused program prints: that another update is running, and what runs it; for a
        holder that is stopped, that it is, and what resumes or ends it.
    */
    std::string refusal (const std::string& deviceName) const;

    /** The account's name of a user id; empty when the system does not know it. */
    static std::string nameOfUser (long userId);

private:
    int descriptor = -1;
    Holder heldBy;
    std::thread answering;

    void startAnsweringRefusedProcesses();

    SingleRunLock (const SingleRunLock&) = delete;
    SingleRunLock& operator= (const SingleRunLock&) = delete;
};
