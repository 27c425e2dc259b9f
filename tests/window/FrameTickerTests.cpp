#include "window/FrameTicker.h"

#include "MessageLoop.h"

#include <gtest/gtest.h>

#include <thread>

#if JUCE_LINUX
 #include <unistd.h>
#endif

TEST (FrameTicker, TicksOnTheMessageThreadUntilStopped)
{
    auto ticks = 0;
    auto offTheMessageThread = 0;
    FrameTicker ticker { [&]
    {
        ++ticks;
        offTheMessageThread += juce::MessageManager::existsAndIsCurrentThread() ? 0 : 1;
    } };

    EXPECT_FALSE (ticker.isRunning());
    ticker.start (10);
    EXPECT_TRUE (ticker.isRunning());
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ticks >= 3; }));
    EXPECT_EQ (offTheMessageThread, 0);

    // At most one tick for each interval that passed: ticks missed while the loop was busy come
    // as one, and a tick never comes twice for the same interval (a load only makes fewer).
    const auto ticksBefore = ticks;
    const auto before = juce::Time::getMillisecondCounter();
    runMessageLoopFor (200);
    const auto elapsedMs = (int) (juce::Time::getMillisecondCounter() - before);
    EXPECT_LE (ticks - ticksBefore, elapsedMs / 10 + 2);

    // Stopped from its own tick, as the busy bar stops it.
    FrameTicker stopsItself { [&] { ++ticks; stopsItself.stop(); } };
    stopsItself.start (1);
    ticker.stop();
    EXPECT_FALSE (ticker.isRunning());
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! stopsItself.isRunning(); }));

    const auto ticksWhenStopped = ticks;
    runMessageLoopFor (100);
    EXPECT_EQ (ticks, ticksWhenStopped);

    // Started again, it ticks again (its new descriptor may well have the old one's number).
    ticker.start (10);
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ticks >= ticksWhenStopped + 3; }));
    ticker.stop();
}

#if JUCE_LINUX
// The event loop gathers every ready callback before it calls the first: here the first one
// stops or destroys the ticker whose tick is gathered after it. That tick must not reach the ticker.
TEST (FrameTicker, ATickGatheredBeforeTheTickerIsStoppedOrDestroyedIsNotDelivered)
{
    for (const auto destroy : { true, false })
    {
        SCOPED_TRACE (destroy ? "destroyed" : "stopped");
        int pipeEnds[2];
        ASSERT_EQ (::pipe (pipeEnds), 0);

        auto ticks = 0;
        auto ticker = std::make_unique<FrameTicker> ([&ticks] { ++ticks; });

        // Made after the pipe, the ticker's descriptor has the higher number, and the loop calls
        // callbacks in the order of their descriptors.
        juce::LinuxEventLoop::registerFdCallback (pipeEnds[0], [&] (int)
        {
            char byte;
            [[maybe_unused]] const auto bytesRead = ::read (pipeEnds[0], &byte, 1);

            if (destroy)
                ticker.reset();
            else
                ticker->stop();
        });

        ticker->start (1);
        ASSERT_EQ (::write (pipeEnds[1], "x", 1), 1);
        std::this_thread::sleep_for (std::chrono::milliseconds (20));    // the tick is due as well

        runMessageLoopFor (50);
        EXPECT_EQ (ticker == nullptr, destroy);
        EXPECT_EQ (ticks, 0);

        juce::LinuxEventLoop::unregisterFdCallback (pipeEnds[0]);
        ::close (pipeEnds[0]);
        ::close (pipeEnds[1]);
    }
}
#endif
