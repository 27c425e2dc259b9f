#include "command/SignalWaiter.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <thread>

namespace
{
    /** SIGUSR1 blocked in this thread for the test's length, as the command blocks its signals. */
    struct BlockedSignal
    {
        BlockedSignal()
        {
            sigemptyset (&set);
            sigaddset (&set, SIGUSR1);
            pthread_sigmask (SIG_BLOCK, &set, &previous);
        }

        ~BlockedSignal()
        {
            pthread_sigmask (SIG_SETMASK, &previous, nullptr);
        }

        sigset_t set, previous;
    };
}

// The main thread sleeps until one of the two: a signal gives its number, a wake 0.
TEST (SignalWaiter, EndsOnASignalAndOnAWakeFromAnotherThread)
{
    BlockedSignal blocked;
    SignalWaiter waiter (blocked.set);

    pthread_kill (pthread_self(), SIGUSR1);
    EXPECT_EQ (waiter.next(), SIGUSR1);

    std::thread waker ([&waiter] { waiter.wake(); });
    EXPECT_EQ (waiter.next(), 0);
    waker.join();

    // A wake that comes before the wait is not lost, and is taken once.
    waiter.wake();
    EXPECT_EQ (waiter.next(), 0);
    pthread_kill (pthread_self(), SIGUSR1);
    EXPECT_EQ (waiter.next(), SIGUSR1);
}
