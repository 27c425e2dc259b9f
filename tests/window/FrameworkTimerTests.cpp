#include "MessageLoop.h"

#include <gtest/gtest.h>

#include <thread>

// The framework's timer thread sleeps until its first timer is due, with none for as long as
// nothing starts one. A timer started then counts its period from its own start: the time the
// thread slept belongs to nobody. (Under load a call only comes later, never earlier.)
TEST (FrameworkTimer, ATimerStartedAfterTheTimerThreadSleptWaitsItsWholePeriod)
{
    for (const auto quietMs : { 0, 1200 })
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (quietMs));

        juce::uint32 firstCallAt = 0;
        juce::TimedCallback timer { [&]
        {
            firstCallAt = juce::Time::getMillisecondCounter();
            timer.stopTimer();
        } };

        const auto startedAt = juce::Time::getMillisecondCounter();
        timer.startTimer (400);

        ASSERT_TRUE (runMessageLoopUntil ([&] { return firstCallAt != 0; }));
        EXPECT_GE (firstCallAt - startedAt, 400u) << "after a quiet while of " << quietMs << " ms";
    }
}
