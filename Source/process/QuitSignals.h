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
    framework's own Ctrl-C handler, which would quit around that rule. An object of this class,
    made right after it, reads them on a thread of its own from then on: until the application
    hands them over (its window open, the device within its reach), each ends the process at
    once, whatever the framework is doing meanwhile (connecting to a display that does not answer,
    say); afterwards each goes to the message thread. A signal that the program was started with
    ignored (nohup's SIGHUP, a script's background job's SIGINT and SIGQUIT) stays ignored.
*/
class QuitSignals final : private juce::Thread
{
public:
    /** The signals that ask a program to end; the terminal command takes the same ones. */
    static constexpr int numbers[] { SIGINT, SIGTERM, SIGHUP, SIGQUIT };

    /** Blocks the quit signals in the calling thread (and so in every thread it starts), and
        ignores the stop signals (SIGTSTP, SIGTTIN, SIGTTOU: a stopped window would keep a
        half-written device in its boot loader) and SIGPIPE for the program's whole life.
        A child process that the program starts gets the defaults back, and the quit signals
        that the program was started with ignored stay ignored there too.
    */
    static void takeFromDefaults();

    /** True when the program was started with this signal ignored (read by takeFromDefaults()). */
    static bool wasIgnoredAtStart (int signalNumber);

    /** Starts reading the quit signals: each ends the process at once, with status 128 + its
        number, until handOver() is called.
    */
    QuitSignals();

    ~QuitSignals() override;

    /** From now on each quit signal is passed to onQuitSignal on the message thread; an empty
        function drops them (the application is ending by itself).
    */
    void handOver (std::function<void (int signalNumber)> onQuitSignal);

private:
    //==============================================================================
    enum class Receiver { endAtOnce, handler, nobody };

    std::mutex receiverLock;
    Receiver receiver = Receiver::endAtOnce;
    std::function<void (int)> onQuitSignal;

    void run() override;
    void received (int signalNumber);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuitSignals)
};
