#include "process/SingleRunLock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
    /** A name of this test's own, so that no updater running on the computer is disturbed. */
    std::string uniqueLockName()
    {
        static int count = 0;
        return "velmir-tw38-updater-test-" + std::to_string (getpid()) + "-" + std::to_string (++count);
    }

    constexpr uid_t otherUser = 65534;

    /** Waits (a few seconds at most) until the child runs the given program. An emulator that
        starts programs of another architecture returns from a spawn before the child has
        replaced itself: until then the child holds copies of all the parent's descriptors,
        close-on-exec or not.
    */
    void waitUntilItRuns (pid_t child, const std::string& program)
    {
        for (int tries = 0; tries < 500; ++tries)
        {
            std::string commandLine;
            std::getline (std::ifstream ("/proc/" + std::to_string (child) + "/cmdline"), commandLine, '\0');

            if (commandLine == program)
                return;

            usleep (10000);
        }
    }

    //==============================================================================
    /** Another program holding the lock's name: a few lines of Python, as the user "nobody" when
        the tests run as root, that bind and listen on the name and wait to be ended.
    */
    class OtherHolder final
    {
    public:
        explicit OtherHolder (const std::string& name)
        {
            int ready[2];

            if (pipe (ready) != 0)
                return;

            const auto script = "import socket, sys, time\n"
                                "s = socket.socket(socket.AF_UNIX)\n"
                                "s.bind('\\0" + name + "')\n"
                                "s.listen(8)\n"
                                "sys.stdout.write('ready\\n'); sys.stdout.flush()\n"
                                "time.sleep(60)\n";

            std::vector<std::string> arguments { "/usr/bin/python3", "-c", script };

            if (geteuid() == 0)
                arguments.insert (arguments.begin(), { "/usr/bin/setpriv", "--reuid=" + std::to_string (otherUser),
                                                       "--regid=" + std::to_string (otherUser), "--clear-groups" });

            std::vector<char*> argv;

            for (auto& argument : arguments)
                argv.push_back (argument.data());

            argv.push_back (nullptr);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_adddup2 (&actions, ready[1], STDOUT_FILENO);
            posix_spawn_file_actions_addclose (&actions, ready[0]);

            if (posix_spawn (&processId, argv[0], &actions, nullptr, argv.data(), environ) != 0)
                processId = 0;

            posix_spawn_file_actions_destroy (&actions);
            close (ready[1]);

            char line[6] {};
            isReady = processId > 0 && read (ready[0], line, sizeof (line)) == 6;
            close (ready[0]);
        }

        ~OtherHolder()
        {
            end();
        }

        void end()
        {
            if (processId > 0)
            {
                kill (processId, SIGKILL);
                waitpid (processId, nullptr, 0);
                processId = 0;
            }
        }

        pid_t processId = 0;
        bool isReady = false;
    };

    std::string nameOfUser (uid_t user)
    {
        const auto* entry = getpwuid (user);
        return entry != nullptr ? entry->pw_name : "";
    }
}

//==============================================================================
TEST (SingleRunLock, ASecondTakerIsRefusedAndTold_WhoHoldsIt)
{
    const auto name = uniqueLockName();
    const SingleRunLock first (name);
    ASSERT_TRUE (first.isHeld());

    const SingleRunLock second (name);
    EXPECT_FALSE (second.isHeld());
    EXPECT_EQ (second.holder().processId, (int) getpid());
    EXPECT_EQ (second.holder().userId, (long) geteuid());
    EXPECT_EQ (second.holder().userName, nameOfUser (geteuid()));
    EXPECT_EQ (second.holder().program, "DeviceAccessTests");

    const auto expected = "DeviceAccessTests, process " + std::to_string (getpid()) + ", user " + nameOfUser (geteuid());
    EXPECT_EQ (second.holderDescription(), expected);
    EXPECT_EQ (second.refusal ("VELMIR TW38"),
               "The VELMIR TW38 updater is already running, in its window or from a terminal (" + expected
                 + "): close its window or let that update end, then retry.");
}

TEST (SingleRunLock, IsReleasedWhenTheHolderLetsGo)
{
    const auto name = uniqueLockName();

    {
        const SingleRunLock first (name);
        ASSERT_TRUE (first.isHeld());
    }

    const SingleRunLock again (name);
    EXPECT_TRUE (again.isHeld());
}

// Another user's program holds it: the refusal names that program, its process and its user;
// once that process has been killed, the lock is free, with nothing left behind.
TEST (SingleRunLock, AnotherUsersHolderIsNamedAndItsEndFreesTheLock)
{
    const auto name = uniqueLockName();
    OtherHolder other (name);
    ASSERT_TRUE (other.isReady);

    const SingleRunLock refused (name);
    EXPECT_FALSE (refused.isHeld());
    EXPECT_EQ (refused.holder().processId, (int) other.processId);
    EXPECT_EQ (refused.holder().program, "python3");

    const auto user = geteuid() == 0 ? otherUser : geteuid();
    EXPECT_EQ (refused.holder().userId, (long) user);
    EXPECT_EQ (refused.holder().userName, nameOfUser (user));

    other.end();
    const SingleRunLock taken (name);
    EXPECT_TRUE (taken.isHeld());
}

// A holder stopped with Ctrl-Z keeps the lock until it is resumed or ended: the refusal says that
// it is stopped, and what resumes or ends it; a running holder's does not.
TEST (SingleRunLock, ARefusalSaysWhenTheHolderIsStopped)
{
    const auto name = uniqueLockName();
    OtherHolder other (name);
    ASSERT_TRUE (other.isReady);

    const SingleRunLock whileRunning (name);
    EXPECT_FALSE (whileRunning.holder().stopped);
    EXPECT_EQ (whileRunning.refusal ("VELMIR TW38").find ("stopped"), std::string::npos);

    ASSERT_EQ (kill (other.processId, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ (waitpid (other.processId, &status, WUNTRACED), other.processId);

    const SingleRunLock whileStopped (name);
    const auto refusal = whileStopped.refusal ("VELMIR TW38");
    EXPECT_FALSE (whileStopped.isHeld());
    EXPECT_TRUE (whileStopped.holder().stopped);
    const auto processId = std::to_string (other.processId);
    EXPECT_NE (refusal.find ("is stopped: resume it with fg in its terminal (or kill -CONT " + processId + "), or end it with kill "
                             + processId + " and then kill -CONT " + processId + ", then retry."), std::string::npos) << refusal;
}

// A program that the holder starts (the web browser that the window's link opens) does not take
// the lock with it: it would hold it after the window has closed, and every later run would be refused.
TEST (SingleRunLock, IsNotInheritedByAProgramThatTheHolderStarts)
{
    const auto name = uniqueLockName();
    pid_t child = 0;

    {
        const SingleRunLock lock (name);
        ASSERT_TRUE (lock.isHeld());

        std::string program = "/bin/sleep", seconds = "30";
        char* argv[] { program.data(), seconds.data(), nullptr };
        ASSERT_EQ (posix_spawn (&child, argv[0], nullptr, nullptr, argv, environ), 0);
        waitUntilItRuns (child, program);
    }

    EXPECT_TRUE (SingleRunLock (name).isHeld());

    kill (child, SIGKILL);
    waitpid (child, nullptr, 0);
}
