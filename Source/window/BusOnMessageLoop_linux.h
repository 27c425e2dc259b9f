#pragma once

#include <juce_events/juce_events.h>

#include <systemd/sd-bus.h>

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

    /** Works through what sd-bus has to do now; called after sending anything too. Never from
        inside an sd-bus callback (it returns at once there: sd-bus is not re-entered).
    */
    void pump();

private:
    //==============================================================================
    void scheduleNextPump();
    void timerCallback() override;
    void stopServing();

    sd_bus* bus;
    int fd;
    bool pumping = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusOnMessageLoop)
};
