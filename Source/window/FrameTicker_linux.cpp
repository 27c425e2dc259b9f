#include "window/FrameTicker.h"

#include <cstdint>
#include <utility>

#include <sys/timerfd.h>
#include <unistd.h>

//==============================================================================
class FrameTicker::Pimpl
{
public:
    explicit Pimpl (std::function<void()> tickCallback)
        : onTick (std::move (tickCallback)),
          fallback ([this] { onTick(); })
    {
    }

    ~Pimpl()
    {
        stop();
    }

    void start (int intervalMs)
    {
        stop();

        if (! startTimerDescriptor (juce::jmax (1, intervalMs)))
            fallback.startTimer (intervalMs);
    }

    void stop()
    {
        fallback.stopTimer();

        if (descriptor < 0)
            return;

        juce::LinuxEventLoop::unregisterFdCallback (descriptor);
        ::close (std::exchange (descriptor, -1));
        running.reset();
    }

    bool isRunning() const noexcept
    {
        return descriptor >= 0 || fallback.isTimerRunning();
    }

private:
    bool startTimerDescriptor (int intervalMs)
    {
        descriptor = ::timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);

        if (descriptor < 0)
            return false;

        const timespec interval { intervalMs / 1000, (long) (intervalMs % 1000) * 1000000L };
        const itimerspec schedule { interval, interval };

        if (::timerfd_settime (descriptor, 0, &schedule, nullptr) != 0)
        {
            ::close (std::exchange (descriptor, -1));
            return false;
        }

        // The event loop gathers every ready callback before it calls the first, so one of them
        // may stop or destroy this ticker while its own tick waits in that list: the tick then
        // finds its run over and does nothing.
        running = std::make_shared<int> (descriptor);

        juce::LinuxEventLoop::registerFdCallback (descriptor, [this, run = std::weak_ptr<int> (running)] (int)
        {
            if (run.lock() != nullptr)
                tick();
        });

        return true;
    }

    void tick()
    {
        // Ticks missed while the message thread was busy come as one. A read that takes no
        // expiry (none is due yet) is no tick.
        uint64_t expirations = 0;

        if (::read (descriptor, &expirations, sizeof (expirations)) != (ssize_t) sizeof (expirations))
            return;

        onTick();
    }

    std::function<void()> onTick;
    juce::TimedCallback fallback;
    int descriptor = -1;
    std::shared_ptr<int> running;
};

//==============================================================================
FrameTicker::FrameTicker (std::function<void()> onTick)
    : pimpl (std::make_unique<Pimpl> (std::move (onTick)))
{
}

FrameTicker::~FrameTicker() = default;

void FrameTicker::start (int intervalMs)
{
    pimpl->start (intervalMs);
}

void FrameTicker::stop()
{
    pimpl->stop();
}

bool FrameTicker::isRunning() const noexcept
{
    return pimpl->isRunning();
}
