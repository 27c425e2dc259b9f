#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

//==============================================================================
/**
    A private message bus of the tests' own with a stand-in udisks service on it
    (udisks_standin.py, which the scenario text describes), made this process's system
    bus through DBUS_SYSTEM_BUS_ADDRESS for as long as the object lives.

    Both processes are ended and reaped when the object goes, and the variable gets
    its former value back. Without the scenario, the bus has no udisks on it at all.
*/
class StandInUdisks final
{
public:
    /** scenarioJson: the scenario's fields less log, ready and the volumes' paths, which
        the test fills in itself; pass "" for a bus without the service.
    */
    StandInUdisks (const std::string& directory, const std::string& scenarioJson)
        : socketPath (directory + "/system_bus_socket"),
          logPath (directory + "/udisks-calls.jsonl")
    {
        if (const auto* previous = std::getenv (variable))
            previousAddress = previous;

        writeFile (directory + "/bus.conf", busConfiguration());
        busPid = start ({ "/usr/bin/dbus-daemon", "--config-file=" + directory + "/bus.conf", "--nofork", "--nopidfile" },
                        directory + "/bus.log");

        if (! waitUntilExists (socketPath))
            return;

        setenv (variable, ("unix:path=" + socketPath).c_str(), 1);

        if (scenarioJson.empty())
        {
            ready = true;
            return;
        }

        const auto readyPath = directory + "/udisks-ready";
        writeFile (logPath, "");
        writeFile (directory + "/scenario.json",
                   "{ \"log\": \"" + logPath + "\", \"ready\": \"" + readyPath + "\", " + scenarioJson + " }");
        servicePid = start ({ "/usr/bin/python3", VELMIR_TEST_SUPPORT_DIR "/udisks_standin.py", directory + "/scenario.json" },
                            directory + "/udisks.log");
        ready = waitUntilExists (readyPath);
    }

    ~StandInUdisks()
    {
        end (servicePid);
        end (busPid);

        if (previousAddress.empty())
            unsetenv (variable);
        else
            setenv (variable, previousAddress.c_str(), 1);
    }

    /** True when the bus, and the service if one was asked for, are up. */
    bool isReady() const   { return ready; }

    /** The calls that the service received, one JSON line each. */
    std::vector<std::string> calls() const
    {
        std::ifstream log (logPath);
        std::vector<std::string> lines;

        for (std::string line; std::getline (log, line);)
            lines.push_back (line);

        return lines;
    }

    int countCalls (const std::string& name) const
    {
        int count = 0;

        for (const auto& line : calls())
            count += line.find ("\"call\": \"" + name + "\"") != std::string::npos ? 1 : 0;

        return count;
    }

    StandInUdisks (const StandInUdisks&) = delete;
    StandInUdisks& operator= (const StandInUdisks&) = delete;

private:
    static constexpr const char* variable = "DBUS_SYSTEM_BUS_ADDRESS";

    std::string busConfiguration() const
    {
        return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <listen>unix:path=" + socketPath + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }

    static void writeFile (const std::string& path, const std::string& text)
    {
        std::ofstream (path) << text;
    }

    static bool waitUntilExists (const std::string& path)
    {
        struct stat info;

        for (int i = 0; i < 500; ++i)
        {
            if (stat (path.c_str(), &info) == 0)
                return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        return false;
    }

    /** Starts the program with its output going to the log file. */
    static pid_t start (std::vector<std::string> arguments, const std::string& logPath)
    {
        std::vector<char*> argv;

        for (auto& argument : arguments)
            argv.push_back (argument.data());

        argv.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);

        pid_t pid = -1;
        const auto started = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy (&actions);
        return started ? pid : -1;
    }

    /** Asks politely, and after two seconds no longer. */
    static void end (pid_t pid)
    {
        if (pid <= 0)
            return;

        kill (pid, SIGTERM);

        for (int i = 0; i < 100; ++i)
        {
            if (waitpid (pid, nullptr, WNOHANG) == pid)
                return;

            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
    }

    const std::string socketPath, logPath;
    std::string previousAddress;
    pid_t busPid = -1, servicePid = -1;
    bool ready = false;
};
