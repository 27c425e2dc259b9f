#pragma once

#include <juce_events/juce_events.h>

#include <functional>

//==============================================================================
/** Runs the framework's message loop on this (the message) thread until the condition
    holds or the time runs out; returns the condition's last value.
*/
inline bool runMessageLoopUntil (std::function<bool()> condition, int timeoutMs = 5000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return condition();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

/** Runs the message loop for a while, so that everything already posted is delivered. */
inline void runMessageLoopFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}
