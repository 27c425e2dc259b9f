#include "QuitSignals.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <signal.h>

namespace
{
    constexpr int ignoredSignalNumbers[] = { SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE };

    // How often the reading thread looks whether it should end.
    constexpr long readingPollNs = 100L * 1000000L;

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
    const timespec poll { 0, readingPollNs };

    while (! threadShouldExit())
    {
        siginfo_t info {};
        const auto number = sigtimedwait (&set, &info, &poll);

        if (number > 0 && ! wasIgnoredAtStart (number))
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
