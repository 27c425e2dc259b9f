/*
 * Waits on the main thread for one of the given signals or for a call to wake(). next() polls a
 * signalfd and an eventfd together, returning the signal's number or 0 for a wake. When either
 * descriptor could not be made, it looks every 100 ms instead.
 */
#include "SignalWaiter.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{
    // Only where the kernel refuses the descriptors: a look for a signal or a wake this often.
    constexpr long fallbackPollNs = 100L * 1000000L;
}

//==============================================================================
SignalWaiter::SignalWaiter (const sigset_t& signalsToTake)
    : signals (signalsToTake),
      signalDescriptor (signalfd (-1, &signalsToTake, SFD_CLOEXEC)),
      wakeDescriptor (eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

SignalWaiter::~SignalWaiter()
{
    for (auto descriptor : { signalDescriptor, wakeDescriptor })
        if (descriptor >= 0)
            close (descriptor);
}

int SignalWaiter::next()
{
    // In the fallback, next() returns 0 after at most 100 ms, so a caller that loops rechecks its
    // own state that often.
    if (signalDescriptor < 0 || wakeDescriptor < 0)
        return nextByPolling();

    pollfd watched[] { { signalDescriptor, POLLIN, 0 }, { wakeDescriptor, POLLIN, 0 } };

    while (poll (watched, 2, -1) < 0)
        if (errno != EINTR)
            return nextByPolling();

    if ((watched[0].revents & POLLIN) != 0)
    {
        signalfd_siginfo info {};

        // A short read falls through and is answered like a wake.
        if (read (signalDescriptor, &info, sizeof (info)) == (ssize_t) sizeof (info))
            return (int) info.ssi_signo;
    }

    eventfd_t wakes = 0;
    // The read empties the counter, so several wake() calls give a single 0. Because the eventfd
    // is non-blocking, it never waits when only a signal woke the poll.
    eventfd_read (wakeDescriptor, &wakes);
    return 0;
}

void SignalWaiter::wake()
{
    if (wakeDescriptor >= 0)
        eventfd_write (wakeDescriptor, 1);
}

int SignalWaiter::nextByPolling()
{
    const timespec poll { 0, fallbackPollNs };
    siginfo_t info {};
    const auto signalNumber = sigtimedwait (&signals, &info, &poll);
    // A timeout returns -1, which becomes 0, as a wake does.
    return signalNumber > 0 ? signalNumber : 0;
}
