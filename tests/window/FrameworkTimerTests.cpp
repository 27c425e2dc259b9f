#include "MessageLoop.h"
#include "ThreadWakeups.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <thread>

// The framework's timer thread sleeps until its first timer is due, with none for as long as
// nothing starts one. A timer started then counts its period from its own start: the time the
// thread slept belongs to nobody. (Under load a call only comes later, never earlier.)
//
// The thread lives as long as any timer object does: one kept for the whole test, as the
// window's controls keep it, so that a later start meets the thread that slept (a thread made
// afresh would count from its own start, and show nothing).
TEST (FrameworkTimer, ATimerStartedAfterTheTimerThreadSleptWaitsItsWholePeriod)
{
    juce::TimedCallback keepsTheTimerThread { [] {} };
    juce::TimedCallback farOff { [] {} };

    struct Case
    {
        const char* what;
        int quietMs;
        std::function<void (juce::TimedCallback&)> before;   // what runs, or starts, before the quiet while
    };

    const Case cases[] = {
        { "started at once", 0, [] (juce::TimedCallback&) {} },
        { "started after a quiet while with no timer", 1200, [] (juce::TimedCallback&) {} },
        { "started while another timer is far off", 1200, [&] (juce::TimedCallback&) { farOff.startTimer (60000); } },
        { "started again with a shorter period", 1200, [] (juce::TimedCallback& timer) { timer.startTimer (60000); } },
    };

    for (const auto& c : cases)
    {
        juce::uint32 firstCallAt = 0;
        juce::TimedCallback timer { [&]
        {
            firstCallAt = juce::Time::getMillisecondCounter();
            timer.stopTimer();
        } };

        // The thread runs a round before it sleeps; the quiet while begins after it.
        runMessageLoopFor (50);
        c.before (timer);
        runMessageLoopFor (50);
        std::this_thread::sleep_for (std::chrono::milliseconds (c.quietMs));

        const auto startedAt = juce::Time::getMillisecondCounter();
        timer.startTimer (400);

        ASSERT_TRUE (runMessageLoopUntil ([&] { return firstCallAt != 0; })) << c.what;
        EXPECT_GE (firstCallAt - startedAt, 400u) << c.what;
        farOff.stopTimer();
    }
}

// The action button disables itself when clicked, while it shows its click: its flash timer stops
// then (the framework as the set-up patches it), where it used to wake the process ten times a
// second until the button was enabled again, through a whole run. Without a window, as nothing
// paints the button either (a paint of the enabled button is the framework's other way out).
TEST (FrameworkButton, AButtonDisabledByItsOwnClickKeepsNoTimer)
{
    juce::TextButton button { "START" };
    button.onClick = [&button] { button.setEnabled (false); };
    button.triggerClick();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! button.isEnabled(); }));

    // The click's flash: one tick of its timer, then none.
    runMessageLoopFor (300);
    ThreadWakeups wakeups;
    runMessageLoopFor (1000);
    EXPECT_EQ (wakeups.sinceStart(), 0) << "the framework's timer thread woke while nothing was due";
}
