#pragma once

#include <juce_core/juce_core.h>

#include <csignal>
#include <functional>
#include <mutex>

//==============================================================================
/**
    The signals that ask a program to end (SIGINT, SIGTERM, SIGHUP and SIGQUIT: Ctrl-C,
    a logout, a closed terminal, Ctrl-\), turned into requests that the application decides
    on its message thread, under the same rule as the window's close.

    takeFromDefaults() is called first thing in main, before any thread starts, so that every
    thread inherits the blocked signals: none of them can end the process or reach the
    framework's own Ctrl-C handler, which would quit around that rule. An object of this class
    then reads them on a thread of its own and hands each to the message thread.
*/
class QuitSignals final : private juce::Thread
{
public:
    /** The signals that ask a program to end; the terminal command takes the same ones. */
    static constexpr int numbers[] { SIGINT, SIGTERM, SIGHUP, SIGQUIT };

    /** Blocks the quit signals in the calling thread (and so in every thread it starts), and
        ignores the stop signals (SIGTSTP, SIGTTIN, SIGTTOU: a stopped window would keep a
        half-written device in its boot loader) and SIGPIPE for the program's whole life.
        A child process that the program starts gets the defaults back.
    */
    static void takeFromDefaults();

    /** Calls onQuitSignal on the message thread with the number of each quit signal received. */
    explicit QuitSignals (std::function<void (int signalNumber)> onQuitSignal);

    ~QuitSignals() override;

private:
    //==============================================================================
    std::function<void (int)> onQuitSignal;
    std::mutex runningLock;
    bool running = true;

    void run() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuitSignals)
};
