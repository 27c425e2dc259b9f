#pragma once

#include <juce_core/juce_core.h>

#include <csignal>

//==============================================================================
/**
    The main thread's sleep between signals: it ends when one of the given signals arrives
    (they are blocked in every thread, and taken here) or when another thread calls wake(),
    and looks at no clock meanwhile.
*/
class SignalWaiter final
{
public:
    /** The signals must already be blocked in every thread. */
    explicit SignalWaiter (const sigset_t& signalsToTake);
    ~SignalWaiter();

    /** Sleeps until a signal or a wake(); returns the signal's number, or 0 for a wake. */
    int next();

    /** Ends the current or the next call of next(), from any thread. */
    void wake();

private:
    const sigset_t signals;
    int signalDescriptor = -1;
    int wakeDescriptor = -1;

    int nextByPolling();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SignalWaiter)
};
