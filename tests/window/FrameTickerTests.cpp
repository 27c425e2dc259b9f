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

    // Stopped from its own tick, as the busy bar stops it.
    FrameTicker stopsItself { [&] { ++ticks; stopsItself.stop(); } };
    stopsItself.start (1);
    ticker.stop();
    EXPECT_FALSE (ticker.isRunning());
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! stopsItself.isRunning(); }));

    const auto ticksWhenStopped = ticks;
    runMessageLoopFor (100);
    EXPECT_EQ (ticks, ticksWhenStopped);
}

#if JUCE_LINUX
// The event loop gathers every ready callback before it calls the first: here the first one
// destroys the ticker whose tick is gathered after it. That tick must not reach the ticker.
TEST (FrameTicker, ATickGatheredBeforeTheTickerIsDestroyedIsNotDelivered)
{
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
        ticker.reset();
    });

    ticker->start (1);
    ASSERT_EQ (::write (pipeEnds[1], "x", 1), 1);
    std::this_thread::sleep_for (std::chrono::milliseconds (20));    // the tick is due as well

    runMessageLoopFor (50);
    EXPECT_EQ (ticker, nullptr);
    EXPECT_EQ (ticks, 0);

    juce::LinuxEventLoop::unregisterFdCallback (pipeEnds[0]);
    ::close (pipeEnds[0]);
    ::close (pipeEnds[1]);
}
#endif
