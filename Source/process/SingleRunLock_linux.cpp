#include "SingleRunLock.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <iterator>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    /** The lock's name in the abstract namespace: a leading zero byte, then the name, with no
        terminator (the address's length says where it ends).
    */
    socklen_t abstractAddress (const std::string& name, sockaddr_un& address)
    {
        address = {};
        address.sun_family = AF_UNIX;
        const auto length = std::min (name.size(), sizeof (address.sun_path) - 1);
        name.copy (address.sun_path + 1, length);
        return (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + length);
    }

    std::string firstLineOf (const std::string& path)
    {
        std::ifstream file (path);
        std::string line;
        std::getline (file, line);
        return line;
    }

    /** The name the process was started by: the last part of its first argument, which any
        user may read (its executable's link is readable only to its owner); its short
        command name where that is empty.
    */
    std::string programOf (int processId)
    {
        const auto proc = "/proc/" + std::to_string (processId);
        std::ifstream commandLine (proc + "/cmdline", std::ios::binary);
        std::string arguments ((std::istreambuf_iterator<char> (commandLine)), std::istreambuf_iterator<char>());
        const auto first = arguments.substr (0, arguments.find ('\0'));
        const auto program = first.substr (first.find_last_of ('/') == std::string::npos ? 0 : first.find_last_of ('/') + 1);

        return program.empty() ? firstLineOf (proc + "/comm") : program;
    }

    /** True when the process is stopped (by Ctrl-Z or another stop signal, or by a debugger). */
    bool isStopped (int processId)
    {
        const auto stat = firstLineOf ("/proc/" + std::to_string (processId) + "/stat");
        const auto endOfName = stat.rfind (')');

        // The state follows the name, which is in parentheses and may hold anything.
        return endOfName != std::string::npos && endOfName + 2 < stat.size()
            && (stat[endOfName + 2] == 'T' || stat[endOfName + 2] == 't');
    }

    /** Connects to the holder's socket and asks the kernel who listens there; the holder
        accepts the connection and closes it at once.
    */
    SingleRunLock::Holder findHolder (const sockaddr_un& address, socklen_t addressLength)
    {
        SingleRunLock::Holder holder;
        const auto probe = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

        if (probe < 0)
            return holder;

        ucred credentials {};
        auto credentialsLength = (socklen_t) sizeof (credentials);

        if (connect (probe, reinterpret_cast<const sockaddr*> (&address), addressLength) == 0
             && getsockopt (probe, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) == 0)
        {
            // A holder in another process namespace shows as process 0.
            holder.processId = (int) credentials.pid;
            holder.userId = (long) credentials.uid;
            holder.userName = SingleRunLock::nameOfUser ((long) credentials.uid);

            if (credentials.pid > 0)
            {
                holder.program = programOf ((int) credentials.pid);
                holder.stopped = isStopped ((int) credentials.pid);
            }
        }

        close (probe);
        return holder;
    }
}

SingleRunLock::SingleRunLock (const std::string& name)
{
    sockaddr_un address;
    const auto addressLength = abstractAddress (name, address);
    const auto lockSocket = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (lockSocket < 0)
        return;

    // Listening is what lets a refused process learn, from the kernel, who holds the name.
    if (bind (lockSocket, reinterpret_cast<const sockaddr*> (&address), addressLength) == 0
         && listen (lockSocket, SOMAXCONN) == 0)
    {
        descriptor = lockSocket;
        startAnsweringRefusedProcesses();
        return;
    }

    close (lockSocket);
    heldBy = findHolder (address, addressLength);
}

SingleRunLock::~SingleRunLock()
{
    if (descriptor < 0)
        return;

    // On Linux a listening socket that is shut down ends a blocked accept().
    shutdown (descriptor, SHUT_RDWR);

    if (answering.joinable())
        answering.join();

    // Closing the socket frees the name; so does the end of the process.
    close (descriptor);
}

void SingleRunLock::startAnsweringRefusedProcesses()
{
    // Each refused process has learnt who holds the name as it connected. A connection that
    // stayed in the queue would keep its place until this process ends, and a full queue would
    // leave later refusals unable to name the holder.
    answering = std::thread ([listening = descriptor]
                             {
                                 for (;;)
                                 {
                                     const auto connection = accept4 (listening, nullptr, nullptr, SOCK_CLOEXEC);

                                     if (connection >= 0)
                                         close (connection);
                                     else if (errno != EINTR && errno != ECONNABORTED)
                                         return;
                                 }
                             });
}
