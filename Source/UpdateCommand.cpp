#include "UpdateCommand.h"
#include "DevicePlatform.h"
#include "SingleRunLock.h"
#include "UnmountedBootDrive.h"


#include <pthread.h>
#include <unistd.h>

namespace
{
    constexpr int signalPollMs = 100;
    constexpr juce::uint32 refusalRepeatMs = 2000;

    // A stopped run has nothing left to do on the device; a thread that still waits for the
    // network (a name lookup does not give up before its own time limit) is not waited for.
    constexpr int stoppedRunGraceMs = 500;

    /** The signals that ask the command to end: Ctrl-C, a kill, a lost ssh link. They are
        taken by the main thread alone, in its own time; every thread inherits the mask.
    */
    sigset_t terminationSignals()
    {
        sigset_t signals;
        sigemptyset (&signals);
        sigaddset (&signals, SIGINT);
        sigaddset (&signals, SIGTERM);
        sigaddset (&signals, SIGHUP);
        return signals;
    }

    int waitForSignal (const sigset_t& signals, int timeoutMs)
    {
        const timespec timeout { timeoutMs / 1000, (long) (timeoutMs % 1000) * 1000000L };
        siginfo_t info {};
        const auto signalNumber = sigtimedwait (&signals, &info, &timeout);
        return signalNumber > 0 ? signalNumber : 0;
    }
}

//==============================================================================
int UpdateCommand::runOnce (std::FILE* output, std::FILE* errors)
{
    // Before any thread exists, so that none of them is ever interrupted by these; a closed
    // pipe or terminal must not end a run that is changing the device either.
    const auto signals = terminationSignals();
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    std::signal (SIGPIPE, SIG_IGN);

    const SingleRunLock lock (JUCE_APPLICATION_NAME_STRING);

    if (! lock.isHeld())
    {
        std::fprintf (errors, "The %s updater is already running, in its window or from a terminal: "
                              "close its window or let that update end, then retry.\n",
                      FirmwareUpdater::deviceName);
        return anotherRunHoldsTheDevice;
    }

    UpdateCommand command (output, errors);
    return command.run();
}

UpdateCommand::UpdateCommand (std::FILE* output, std::FILE* errors)
    : progress (output, errors, isatty (fileno (output)) != 0),
      updater ([this] (const juce::String& message, double fraction)
               {
                   // Every report from "Preparing the device..." until the drive has gone is
                   // made while the device is claimed.
                   if (updater.deviceBusy())
                       deviceWasClaimed = true;

                   progress.showProgress (message, fraction);
               },
               [this] (bool success, const juce::String& message) { reportFinished (success, message); })
{
}

int UpdateCommand::run()
{
    const auto signals = terminationSignals();
    juce::uint32 lastRefusal = 0;
    auto refusedBefore = false;

    updater.startThread (juce::Thread::Priority::normal);

    while (updater.isThreadRunning())
    {
        const auto signalNumber = waitForSignal (signals, signalPollMs);

        if (signalNumber == 0 || finishedStatus.load() >= 0)
            continue;

        // Decided at once: a download in progress is cancelled on a thread of its own.
        if (updater.acceptQuit())
            return stop (signalNumber);

        // Refused as the window refuses a close; one line, not one per key press.
        const auto now = juce::Time::getMillisecondCounter();

        if (! refusedBefore || now - lastRefusal >= refusalRepeatMs)
            progress.showNotice (refusalText());

        refusedBefore = true;
        lastRefusal = now;
    }

    return finishedStatus.load();
}

int UpdateCommand::stop (int signalNumber)
{
    progress.endOutput();

    // After the copy, while the device restarts, the firmware is in but its return is not
    // confirmed: a script is told to check the device, as after the warning.
    const auto status = deviceWasClaimed.load() ? (int) notRestarted : 128 + signalNumber;

    // The device is out of the run's reach from the moment the quit was accepted; the process
    // ends without waiting for the network library (nor destroying what it still uses).
    if (updater.isStuckAfterQuit (stoppedRunGraceMs))
    {
        std::fflush (nullptr);
        _exit (status);
    }

    return status;
}

void UpdateCommand::reportFinished (bool success, const juce::String& message)
{
    finishedStatus = exitStatusFor (success, message);
    progress.showFinished (success, terminalText (message, updater.deviceUsbPort()));
}

//==============================================================================
juce::String UpdateCommand::refusalText()
{
    return "Do not disconnect the device: the update goes on, and cannot be stopped while the device is being changed.";
}

juce::String UpdateCommand::terminalText (const juce::String& finalText, const std::string& deviceUsbPort)
{
    if (exitStatusFor (false, finalText) != 5)
        return finalText;

    // Never another board's drive: a person told to mount it would have the other board written.
    const auto deviceNode = UnmountedBootDrive::findDeviceNode (deviceUsbPort);
    const auto howToMount = deviceNode.empty()
                                ? juce::String ("udisksctl mount -b followed by the drive's device (lsblk lists it)")
                                : "udisksctl mount -b " + juce::String (deviceNode);

    return finalText.upToFirstOccurrenceOf ("\n", true, false)
         + "If its " + DevicePlatform::bootVolumePrefix + " drive was not mounted automatically, mount it with "
         + howToMount + ", then retry.";
}

int UpdateCommand::exitStatusFor (bool success, const juce::String& finalText)
{
    if (success)
        return finalText == FirmwareUpdater::notRestartedText() ? (int) notRestarted : (int) updated;

    // Every error text begins with its number, and the number is the status.
    const auto number = finalText.fromFirstOccurrenceOf ("Error ", false, false).getIntValue();
    return finalText.startsWith ("Error ") && number >= 1 && number <= 6 ? number : 1;
}
