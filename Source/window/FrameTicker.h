#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

//==============================================================================
/**
    Calls back on the message thread at a steady interval while it runs: the clock of an
    animation that should cost the window one wake-up a frame and nothing more.

    Linux: the message thread's own poll() waits on a timer descriptor. The framework's timers
    run on a thread of their own that wakes for each one, posts a message to the message thread
    and then waits for it to be handled, which is three more wake-ups a frame. Where no timer
    descriptor can be made, the framework's timer does it.
    macOS: the framework's timer.
*/
class FrameTicker final
{
public:
    explicit FrameTicker (std::function<void()> onTick);
    ~FrameTicker();

    /** Ticks every intervalMs from now on; a ticker that runs starts over. */
    void start (int intervalMs);

    /** No tick comes after this, not even one that was already due. */
    void stop();

    bool isRunning() const noexcept;

private:
    class Pimpl;
    std::unique_ptr<Pimpl> pimpl;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FrameTicker)
};
