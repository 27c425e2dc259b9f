#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

//==============================================================================
/**
    How often this process's threads other than the calling one (the message thread, which the
    test itself keeps busy) were woken: each wake-up of a thread that then sleeps again is one
    switch away from it, which the kernel counts per thread. A timer that runs wakes the
    framework's timer thread at each period; at rest nothing wakes.

    A thread found asleep on a clock of its own (nanosleep) is left out: the program's threads
    wait for each other, and such a thread belongs to a sanitizer's runtime, whose background
    thread wakes ten times a second whatever the program does.
*/
class ThreadWakeups final
{
public:
    ThreadWakeups() : before (count()) {}

    /** The wake-ups since this object was made (or since the last restart()), of the threads
        there now: a thread that ended meanwhile is left out, one that began counts in full.
    */
    long sinceStart() const
    {
        long woken = 0;

        for (const auto& [thread, switches] : count())
        {
            const auto earlier = before.find (thread);
            woken += switches - (earlier != before.end() ? earlier->second : 0);
        }

        return woken;
    }

    void restart()    { before = count(); }

private:
    static std::map<long, long> count()
    {
        std::map<long, long> switches;
        const auto self = (long) syscall (SYS_gettid);

        if (auto* tasks = opendir ("/proc/self/task"))
        {
            while (auto* entry = readdir (tasks))
            {
                const auto thread = std::atol (entry->d_name);

                if (thread <= 0 || thread == self || sleepsOnItsOwnClock (entry->d_name))
                    continue;

                std::ifstream status ("/proc/self/task/" + std::string (entry->d_name) + "/status");

                for (std::string line; std::getline (status, line);)
                    if (line.rfind ("voluntary_ctxt_switches:", 0) == 0 || line.rfind ("nonvoluntary_ctxt_switches:", 0) == 0)
                        switches[thread] += std::atol (line.substr (line.find (':') + 1).c_str());
            }

            closedir (tasks);
        }

        return switches;
    }

    static bool sleepsOnItsOwnClock (const std::string& thread)
    {
        std::ifstream waitingIn ("/proc/self/task/" + thread + "/wchan");
        std::string function;
        std::getline (waitingIn, function);
        return function.find ("nanosleep") != std::string::npos;
    }

    std::map<long, long> before;
};
