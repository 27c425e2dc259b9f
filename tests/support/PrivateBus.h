/*
 * Runs a dbus-daemon of its own as a child process, set up by a configuration file it writes into
 * the directory and listening on a socket there. The constructor writes the file, spawns the
 * daemon and polls for the socket; end(), which the destructor also calls, kills and reaps it
 * once. address() gives the connect string even when the daemon never came up, so check isReady()
 * first.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

//==============================================================================
/**
    A message bus daemon of the test's own, listening on a socket in the given directory, until
    end() or the object's end (the daemon is ended and reaped then).
*/
class PrivateBus final
{
public:
    explicit PrivateBus (const std::string& directory)
        : socketPath (directory + "/bus_socket")
    {
        std::filesystem::create_directories (directory);
        const auto configPath = directory + "/bus.conf";
        std::ofstream (configPath) << configuration();

        // --nofork keeps the daemon in the spawned process itself, so pid is the daemon's own and
        // kill and waitpid reach it.
        std::string program = "/usr/bin/dbus-daemon", config = "--config-file=" + configPath, noFork = "--nofork";
        char* argv[] = { program.data(), config.data(), noFork.data(), nullptr };

        if (posix_spawn (&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
            pid = -1;

        // Unready when the spawn failed, the daemon exited or the socket never appeared.
        ready = pid > 0 && waitUntilListening();
    }

    ~PrivateBus()
    {
        end();
    }

    bool isReady() const               { return ready; }
    std::string address() const        { return "unix:path=" + socketPath; }

    /** The bus goes away, as a daemon that ends: every connection to it is cut. */
    void end()
    {
        if (pid <= 0)
            return;

        // SIGKILL ends the daemon at once, cutting every connection; waitpid reaps it, and pid =
        // -1 turns later calls, the destructor's among them, into no-ops.
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
        pid = -1;
    }

    PrivateBus (const PrivateBus&) = delete;
    PrivateBus& operator= (const PrivateBus&) = delete;

private:
    std::string configuration() const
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
               "    <allow eavesdrop=\"true\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }

    bool waitUntilListening()
    {
        struct stat info;

        // Up to 500 tries 20 ms apart, about ten seconds; a daemon that exits first is reaped here
        // and ends the wait at once.
        for (int i = 0; i < 500; ++i)
        {
            if (stat (socketPath.c_str(), &info) == 0)
                return true;

            if (waitpid (pid, nullptr, WNOHANG) == pid)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        return false;
    }

    const std::string socketPath;
    pid_t pid = -1;
    bool ready = false;
};
