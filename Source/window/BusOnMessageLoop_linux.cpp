#include "window/BusOnMessageLoop_linux.h"

#include <poll.h>
#include <time.h>

#include <limits>

namespace
{
    uint64_t monotonicMicroseconds()
    {
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        return (uint64_t) now.tv_sec * 1000000u + (uint64_t) now.tv_nsec / 1000u;
    }
}

//==============================================================================
BusOnMessageLoop::BusOnMessageLoop (sd_bus* startedBus)
    : bus (startedBus), fd (sd_bus_get_fd (startedBus))
{
    // The event loop gathers every ready callback before it calls the first, so one of them may
    // destroy this connection while its own call waits in that list: it then finds it gone.
    if (fd >= 0)
        juce::LinuxEventLoop::registerFdCallback (fd, [this, served = std::weak_ptr<int> (alive)] (int)
        {
            if (served.lock() != nullptr)
                pump();
        });
}

BusOnMessageLoop::~BusOnMessageLoop()
{
    stopServing();
    sd_bus_close_unref (bus);
}

void BusOnMessageLoop::pump()
{
    if (fd < 0 || pumping)
        return;

    if (! processEverythingWaiting())
    {
        stopServing();

        if (onEnded != nullptr)
            onEnded();

        return;
    }

    scheduleNextPump();
}

/*  Every message that has arrived is handled now: sd_bus_process handles one a call, and what
    sd-bus has read ahead into its own queue is no longer in the socket, where the descriptor's
    poll() would tell of it.
*/
bool BusOnMessageLoop::processEverythingWaiting()
{
    const juce::ScopedValueSetter<bool> busy { pumping, true };
    int result = 0;

    do
    {
        result = sd_bus_process (bus, nullptr);
    }
    while (result > 0);

    return result >= 0;
}

void BusOnMessageLoop::scheduleNextPump()
{
    if (fd < 0)
        return;

    // The descriptor is watched for reading only: a write that waits for the socket is tried
    // again shortly.
    if ((sd_bus_get_events (bus) & POLLOUT) != 0)
    {
        startTimer (5);
        return;
    }

    uint64_t due = 0;

    if (sd_bus_get_timeout (bus, &due) < 0 || due == std::numeric_limits<uint64_t>::max())
    {
        stopTimer();
        return;
    }

    const auto now = monotonicMicroseconds();
    startTimer (due <= now ? 1 : (int) juce::jmin<uint64_t> ((due - now) / 1000u + 1u, 60000u));
}

void BusOnMessageLoop::timerCallback()
{
    stopTimer();
    pump();
}

void BusOnMessageLoop::stopServing()
{
    stopTimer();

    if (fd >= 0)
        juce::LinuxEventLoop::unregisterFdCallback (std::exchange (fd, -1));
}
