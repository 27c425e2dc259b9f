#include "QuitSignals.h"

#include <juce_events/juce_events.h>

#include <pthread.h>
#include <signal.h>

namespace
{
    constexpr int ignoredSignalNumbers[] = { SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE };

    sigset_t quitSignalSet()
    {
        sigset_t set;
        sigemptyset (&set);

        for (auto number : QuitSignals::numbers)
            sigaddset (&set, number);

        return set;
    }

    /** After a fork (the framework's launch of a web browser, say): blocked and ignored
        signals stay so across exec, and the child is another program.
    */
    void restoreDefaultsInChild()
    {
        for (auto number : ignoredSignalNumbers)
            signal (number, SIG_DFL);

        const auto set = quitSignalSet();
        pthread_sigmask (SIG_UNBLOCK, &set, nullptr);
    }
}

//==============================================================================
void QuitSignals::takeFromDefaults()
{
    const auto set = quitSignalSet();
    pthread_sigmask (SIG_BLOCK, &set, nullptr);

    for (auto number : ignoredSignalNumbers)
        signal (number, SIG_IGN);

    pthread_atfork (nullptr, nullptr, restoreDefaultsInChild);
}

QuitSignals::QuitSignals (std::function<void (int)> onQuitSignalCallback)
    : juce::Thread ("Quit signals"),
      onQuitSignal (std::move (onQuitSignalCallback))
{
    startThread();
}

QuitSignals::~QuitSignals()
{
    signalThreadShouldExit();

    {
        // The thread waits for one of its signals: one sent to it alone wakes it.
        const std::lock_guard<std::mutex> guard (runningLock);

        if (running && isThreadRunning())
            pthread_kill ((pthread_t) getThreadId(), SIGTERM);
    }

    stopThread (2000);
}

void QuitSignals::run()
{
    const auto set = quitSignalSet();

    for (;;)
    {
        auto number = 0;
        const auto failed = sigwait (&set, &number) != 0;

        if (threadShouldExit())
            break;

        if (! failed)
            juce::MessageManager::callAsync ([handler = onQuitSignal, number] { handler (number); });
    }

    const std::lock_guard<std::mutex> guard (runningLock);
    running = false;
}
