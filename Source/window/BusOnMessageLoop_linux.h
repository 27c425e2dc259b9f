#pragma once

#include <juce_events/juce_events.h>

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>

//==============================================================================
/**
    An sd-bus connection served on the message thread: its descriptor on the framework's event
    loop, and a timer for what sd-bus wants done later (a call's timeout, a write that waits for
    the socket). Nothing blocks: a bus that went away only stops being served.
*/
class BusOnMessageLoop final : private juce::Timer
{
public:
    /** Takes over the connection, started (sd_bus_start) but not necessarily connected yet. */
    explicit BusOnMessageLoop (sd_bus* startedBus);
    ~BusOnMessageLoop() override;

    sd_bus* get() const noexcept    { return bus; }
    bool isServed() const noexcept  { return fd >= 0; }

    /** Called once on the message thread when the connection has ended (the bus went away, or
        broke the connection), after it stopped being served: what owns it lets it go later
        (posted), not from inside this call.
    */
    std::function<void()> onEnded;

    /** Works through what sd-bus has to do now; called after sending anything too. Never from
        inside an sd-bus callback (it returns at once there: sd-bus is not re-entered).
    */
    void pump();

private:
    //==============================================================================
    bool processEverythingWaiting();
    void scheduleNextPump();
    void timerCallback() override;
    void stopServing();

    sd_bus* bus;
    int fd;
    bool pumping = false;
    std::shared_ptr<int> alive = std::make_shared<int> (0);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusOnMessageLoop)
};
