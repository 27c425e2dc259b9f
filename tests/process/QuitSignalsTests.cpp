#include "process/QuitSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    /** The signal masks of /proc/self/status: which signals a process ignores and blocks. */
    struct Dispositions
    {
        uint64_t ignored = 0, blocked = 0;

        bool ignores (int signalNumber) const   { return (ignored & bit (signalNumber)) != 0; }
        bool blocks (int signalNumber) const    { return (blocked & bit (signalNumber)) != 0; }

        static uint64_t bit (int signalNumber)  { return uint64_t { 1 } << (signalNumber - 1); }
    };

    Dispositions readStatus (const std::string& status)
    {
        Dispositions dispositions;
        std::istringstream lines (status);

        for (std::string line; std::getline (lines, line);)
        {
            if (line.rfind ("SigIgn:", 0) == 0)
                dispositions.ignored = std::stoull (line.substr (7), nullptr, 16);
            else if (line.rfind ("SigBlk:", 0) == 0)
                dispositions.blocked = std::stoull (line.substr (7), nullptr, 16);
        }

        return dispositions;
    }

    void copyOwnStatusToOutput()
    {
        const auto status = open ("/proc/self/status", O_RDONLY);
        char buffer[4096];

        for (ssize_t got; (got = read (status, buffer, sizeof (buffer))) > 0;)
            if (write (STDOUT_FILENO, buffer, (size_t) got) != got)
                break;

        close (status);
    }

    /** A process started with the given signals ignored, as nohup or a script's background job
        starts one, that takes the quit signals as the window does first thing in main, then
        starts a program (fork and exec, as the framework launches the web browser): what that
        program reads in its /proc/self/status, and what the process itself reads there.
    */
    std::pair<Dispositions, Dispositions> windowAndItsProgram (const std::vector<int>& ignoredAtStart)
    {
        int ends[2];

        if (pipe (ends) != 0)
            return {};

        const auto window = fork();

        if (window == 0)
        {
            for (auto number : ignoredAtStart)
                signal (number, SIG_IGN);

            QuitSignals::takeFromDefaults();
            dup2 (ends[1], STDOUT_FILENO);

            copyOwnStatusToOutput();

            const auto program = fork();

            if (program == 0)
            {
                execl ("/bin/cat", "cat", "/proc/self/status", static_cast<char*> (nullptr));
                _exit (127);
            }

            int status = 0;
            waitpid (program, &status, 0);
            _exit (WIFEXITED (status) ? WEXITSTATUS (status) : 1);
        }

        close (ends[1]);
        std::string both;
        char buffer[4096];

        for (ssize_t got; (got = read (ends[0], buffer, sizeof (buffer))) > 0;)
            both.append (buffer, (size_t) got);

        close (ends[0]);
        int status = 0;
        waitpid (window, &status, 0);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);

        const auto second = both.find ("Name:", 1);
        return { readStatus (both.substr (0, second)), readStatus (both.substr (second == std::string::npos ? both.size() : second)) };
    }
}

// The window takes the quit signals (blocked, read by a thread of its own) and ignores the stop
// signals and SIGPIPE; a program it starts gets the usual dispositions back, but a quit signal
// that the window was started with ignored stays ignored there too, as it would without it.
TEST (QuitSignals, AProgramTheWindowStartsGetsTheDispositionsTheWindowWasStartedWith)
{
    struct Case { const char* what; std::vector<int> ignoredAtStart; };

    const Case cases[] = {
        { "started as usual",                  {} },
        { "started by nohup",                  { SIGHUP } },
        { "started as a script's background job", { SIGINT, SIGQUIT } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto [window, program] = windowAndItsProgram (c.ignoredAtStart);

        for (auto number : QuitSignals::numbers)
        {
            SCOPED_TRACE (strsignal (number));
            const auto ignoredAtStart = std::find (c.ignoredAtStart.begin(), c.ignoredAtStart.end(), number) != c.ignoredAtStart.end();

            EXPECT_TRUE (window.blocks (number));
            EXPECT_FALSE (program.blocks (number));
            EXPECT_EQ (program.ignores (number), ignoredAtStart);
        }

        for (auto number : { SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE })
        {
            SCOPED_TRACE (strsignal (number));
            EXPECT_TRUE (window.ignores (number));
            EXPECT_FALSE (program.ignores (number));
        }
    }
}
