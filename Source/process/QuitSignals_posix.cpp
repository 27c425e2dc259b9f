#include "QuitSignals.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <pthread.h>
#include <signal.h>

namespace
{
    constexpr int ignoredSignalNumbers[] = { SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE };

    // Sent to the reading thread alone, to end its wait when the object goes: one of the quit
    // signals, so that it is blocked there and taken by that wait.
    constexpr int wakeSignal = SIGTERM;

    // Filled once, first thing in main, before any thread exists; only read afterwards.
    sigset_t ignoredAtStart;

    sigset_t quitSignalSet()
    {
        sigset_t set;
        sigemptyset (&set);

        for (auto number : QuitSignals::numbers)
            sigaddset (&set, number);

        return set;
    }

    /** After a fork (the framework's launch of a web browser, say): blocked and ignored
        signals stay so across exec, and the child is another program. What the program was
        started with ignored, its children get ignored too, as they would without it.
    */
    void restoreDefaultsInChild()
    {
        for (auto number : ignoredSignalNumbers)
            signal (number, SIG_DFL);

        for (auto number : QuitSignals::numbers)
            if (QuitSignals::wasIgnoredAtStart (number))
                signal (number, SIG_IGN);

        const auto set = quitSignalSet();
        pthread_sigmask (SIG_UNBLOCK, &set, nullptr);
    }
}

//==============================================================================
void QuitSignals::takeFromDefaults()
{
    // All four are blocked and read, the ignored ones too: the framework installs its own Ctrl-C
    // handler over an ignored SIGINT, and the reading thread drops what was ignored.
    sigemptyset (&ignoredAtStart);

    for (auto number : numbers)
    {
        struct sigaction current {};

        if (sigaction (number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            sigaddset (&ignoredAtStart, number);
    }

    const auto set = quitSignalSet();
    pthread_sigmask (SIG_BLOCK, &set, nullptr);

    for (auto number : ignoredSignalNumbers)
        signal (number, SIG_IGN);

    pthread_atfork (nullptr, nullptr, restoreDefaultsInChild);
}

bool QuitSignals::wasIgnoredAtStart (int signalNumber)
{
    return sigismember (&ignoredAtStart, signalNumber) == 1;
}

QuitSignals::QuitSignals()
    : juce::Thread ("Quit signals")
{
    startThread();
}

QuitSignals::~QuitSignals()
{
    // The reading thread looks whether it should end only after each signal, so it is still
    // there to be sent one.
    signalThreadShouldExit();

    if (isThreadRunning())
        pthread_kill ((pthread_t) getThreadId(), wakeSignal);

    stopThread (2000);
}

void QuitSignals::handOver (std::function<void (int)> onQuitSignalCallback)
{
    const std::lock_guard<std::mutex> guard (receiverLock);
    onQuitSignal = std::move (onQuitSignalCallback);
    receiver = onQuitSignal != nullptr ? Receiver::handler : Receiver::nobody;
}

void QuitSignals::run()
{
    const auto set = quitSignalSet();

    for (;;)
    {
        auto number = 0;

        if (sigwait (&set, &number) != 0)
            continue;

        if (threadShouldExit())
            return;

        if (! wasIgnoredAtStart (number))
            received (number);
    }
}

void QuitSignals::received (int signalNumber)
{
    const std::lock_guard<std::mutex> guard (receiverLock);

    switch (receiver)
    {
        case Receiver::endAtOnce:
            // Nothing has reached the device yet, and nothing is written: the process ends as the
            // signal would have ended it.
            std::_Exit (128 + signalNumber);

        case Receiver::handler:
            juce::MessageManager::callAsync ([handler = onQuitSignal, signalNumber] { handler (signalNumber); });
            break;

        case Receiver::nobody:
            break;
    }
}
