#pragma once

#include "update/FirmwareUpdater.h"
#include "command/SignalWaiter.h"
#include "command/TerminalProgress.h"

#include <atomic>
#include <csignal>
#include <mutex>

//==============================================================================
/**
    One update from a terminal: the very sequence that the window's START button runs,
    with its reports printed, its ending turned into the exit status, and Ctrl-C, Ctrl-\,
    SIGTERM and SIGHUP under the window's quit rule: they end the run at once until the device
    is claimed, and are refused, with a line saying why, while it is being changed. Ctrl-Z
    (and the other stop signals) stops the run as usual, except while the device is changed,
    when it is refused the same way.
*/
class UpdateCommand final
{
public:
    /** Exit statuses besides 1 to 6, which stand for Error 1 to Error 6. */
    enum ExitStatus
    {
        updated = 0,
        notRestarted = 7,             // copied, but the device did not come back: turn it off and on
        wrongArgument = 64,           // EX_USAGE
        anotherRunHoldsTheDevice = 75 // EX_TEMPFAIL
        // 128 + the signal's number when a signal ended the run before the device was changed
    };

    /** Runs one update, printing on the given streams; returns the exit status. With a serial
        number, only the TW38 with that USB serial number is updated; without, every one. With a
        firmware file ("-" for standard input), the image is read from it instead of downloaded.
    */
    static int runOnce (std::FILE* output, std::FILE* errors, const std::string& serialNumber = {},
                        const std::string& firmwareFile = {});

    /** Prints a line for each TW38 that a run would update now (with a serial number, only the
        one that has it), in the order a run takes them; returns 0 when there is one or more. When
        a run would update none, says why as the run would, and returns 1.
    */
    static int listDevices (std::FILE* output, std::FILE* errors, const std::string& serialNumber = {});

    /** The text with each byte outside printable ASCII written as \xNN (a backslash as \x5c), so
        that what a device reports about itself can never drive the terminal it is printed on.
    */
    static std::string printable (const std::string& text);

    /** A serial number given on the command line as --list shows it: each \xNN is the byte it
        stands for; anything else is taken as it is.
    */
    static std::string fromPrintable (const std::string& text);

    /** The line printed when a signal is refused while the device is being changed. */
    static juce::String refusalText();

    /** The final text as the command prints it: the window's, except for Error 5, whose
        second line names the way to mount the boot drive from a terminal: with the device's
        own drive, the one on deviceUsbPort, where that can be told, and generically otherwise.
    */
    static juce::String terminalText (const juce::String& finalText, const std::string& deviceUsbPort = {});

    /** The exit status for a final report of a run: that of its first failure, which is a device
        that did not come back when the run went on after it (deviceNotRestartedBefore).
    */
    static int exitStatusFor (bool success, const juce::String& finalText, bool deviceNotRestartedBefore = false);

private:
    UpdateCommand (std::FILE* output, std::FILE* errors, const sigset_t& signalsToTake, const std::string& serialNumber,
                   const std::string& firmwareFile);

    int run();
    void stopUnlessChanging (int signalNumber);
    void refuse();
    int quit (int signalNumber);
    int quitAfterTheChange();
    int waitForOutput (int status);
    int showFinalText (bool success, const juce::String& finalText);

    const sigset_t signalsToTake;
    // Woken by the run's final report, so that the main thread sleeps until a signal or the end.
    SignalWaiter signalWaiter { signalsToTake };
    TerminalProgress progress;

    // Held by the main thread while it decides on a stop signal and while the process is
    // stopped; the update thread passes through it before it first touches the device.
    std::mutex stopDecision;

    std::mutex finalTextLock;
    std::atomic<int> finishedStatus { -1 };
    std::atomic<bool> deviceWasClaimed { false };
    juce::uint32 lastRefusal = 0;
    bool refusedBefore = false;
    FirmwareUpdater updater;

    JUCE_DECLARE_NON_COPYABLE (UpdateCommand)
};
