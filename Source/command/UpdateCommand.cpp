#include "UpdateCommand.h"
#include "process/QuitSignals.h"
#include "device/DevicePlatform.h"
#include "process/SingleRunLock.h"
#include "device/UnmountedBootDrive.h"
#include "update/UpdateTexts.h"

#include <algorithm>
#include <cctype>
#include <pthread.h>
#include <unistd.h>

namespace
{
    constexpr int signalPollMs = 100;
    constexpr juce::uint32 refusalRepeatMs = 2000;

    // A stopped run has nothing left to do on the device; a thread that still waits for the
    // network (a name lookup does not give up before its own time limit), or an output that
    // takes nothing (a terminal stopped with Ctrl-S), is not waited for.
    constexpr int stoppedRunGraceMs = 500;

    // After the device was changed a quit leaves the run to report its own ending; its last
    // steps (an unmount through udisks, at most) are given this long.
    constexpr int finalReportWaitMs = 3000;

    /** The signals that stop a program: Ctrl-Z, and a background job's use of the terminal. */
    constexpr int stopSignals[] { SIGTSTP, SIGTTIN, SIGTTOU };

    bool isStopSignal (int signalNumber)
    {
        return std::find (std::begin (stopSignals), std::end (stopSignals), signalNumber) != std::end (stopSignals);
    }

    bool startedIgnoring (int signalNumber)
    {
        struct sigaction current {};
        return sigaction (signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }

    /** The signals above that the command takes itself, on the main thread, in its own time:
        all but those it was started with ignored, which stay ignored (nohup leaves SIGHUP so,
        a script's background job SIGINT and SIGQUIT).
    */
    sigset_t signalsTaken()
    {
        sigset_t signals;
        sigemptyset (&signals);

        const auto take = [&signals] (int signalNumber)
        {
            if (! startedIgnoring (signalNumber))
                sigaddset (&signals, signalNumber);
        };

        std::for_each (std::begin (QuitSignals::numbers), std::end (QuitSignals::numbers), take);
        std::for_each (std::begin (stopSignals), std::end (stopSignals), take);

        return signals;
    }

    int waitForSignal (const sigset_t& signals, int timeoutMs)
    {
        const timespec timeout { timeoutMs / 1000, (long) (timeoutMs % 1000) * 1000000L };
        siginfo_t info {};
        const auto signalNumber = sigtimedwait (&signals, &info, &timeout);
        return signalNumber > 0 ? signalNumber : 0;
    }

    /** Ends the process now, with what was printed through stdio written out: neither a thread
        held by the network library nor an output that takes nothing is waited for.
    */
    [[noreturn]] void endAtOnce (int status)
    {
        std::fflush (nullptr);
        _exit (status);
    }

    /** Stops the process as the signal does to any program, so that the shell sees the signal it
        sent; returns once the process is continued (at once when its process group has no shell
        to continue it, which the system then does not stop).
    */
    void stopLikeAnyProgram (int signalNumber)
    {
        sigset_t signal;
        sigemptyset (&signal);
        sigaddset (&signal, signalNumber);

        // Made pending first, so that it is taken once with a Ctrl-Z pressed meanwhile; it is
        // delivered as this thread alone unblocks it, before pthread_sigmask() returns.
        raise (signalNumber);
        pthread_sigmask (SIG_UNBLOCK, &signal, nullptr);
        pthread_sigmask (SIG_BLOCK, &signal, nullptr);
    }
}

//==============================================================================
int UpdateCommand::runOnce (std::FILE* output, std::FILE* errors, const std::string& serialNumber, const std::string& firmwareFile)
{
    // Before any thread exists, so that none of them is ever interrupted or stopped by these;
    // a closed pipe or terminal must not end a run that is changing the device either.
    const auto signals = signalsTaken();
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    std::signal (SIGPIPE, SIG_IGN);

    const SingleRunLock lock;

    if (! lock.isHeld())
    {
        // Refused, the command never touches the device: Ctrl-C ends it as any program, also
        // while a terminal stopped with Ctrl-S holds the refusal back.
        pthread_sigmask (SIG_UNBLOCK, &signals, nullptr);
        std::fprintf (errors, "%s\n", lock.refusal (FirmwareUpdater::deviceName).c_str());
        return SingleRunLock::refusedStatus;
    }

    UpdateCommand command (output, errors, signals, serialNumber, firmwareFile);
    return command.run();
}

UpdateCommand::UpdateCommand (std::FILE* output, std::FILE* errors, const sigset_t& signals, const std::string& serialNumber,
                              const std::string& firmwareFile)
    : signalsToTake (signals),
      progress (output, errors, isatty (fileno (output)) != 0),
      updater ([this] (const juce::String& message, double fraction)
               {
                   // The first report made with the device claimed ("Preparing the device...")
                   // comes before the device is touched: a stop that the main thread has let
                   // happen is waited out here, so that no stop ever falls into the change.
                   if (updater.deviceBusy() && ! deviceWasClaimed.exchange (true))
                   {
                       const std::lock_guard<std::mutex> noStopInProgress (stopDecision);
                   }

                   progress.showProgress (message, fraction);
               },
               [this] (bool success, const juce::String& message)
               {
                   showFinalText (success, message);
                   signalWaiter.wake();
               })
{
    updater.updateOnly (serialNumber);
    updater.updateFromFile (firmwareFile);
}

int UpdateCommand::run()
{
    updater.startThread (juce::Thread::Priority::normal);

    while (updater.isThreadRunning())
    {
        const auto signalNumber = signalWaiter.next();

        if (finishedStatus.load() >= 0)
        {
            // The final report is the run's last step: its thread is ending, and a signal now
            // changes nothing.
            updater.waitForThreadToExit (-1);
            break;
        }

        if (signalNumber == 0)
            continue;

        if (isStopSignal (signalNumber))
        {
            stopUnlessChanging (signalNumber);
            continue;
        }

        // Decided at once: a download in progress is cancelled on a thread of its own.
        if (updater.acceptQuit())
            return quit (signalNumber);

        refuse();
    }

    return waitForOutput (finishedStatus.load());
}

void UpdateCommand::stopUnlessChanging (int signalNumber)
{
    // Ctrl-Z stops the run as it stops any program, except while the device is being changed:
    // a device frozen half-written in its boot loader is what the quit rule keeps from happening.
    const std::lock_guard<std::mutex> decision (stopDecision);

    if (updater.deviceBusy())
        refuse();
    else
        stopLikeAnyProgram (signalNumber);
}

void UpdateCommand::refuse()
{
    // Refused as the window refuses a close; one line, not one per key press.
    const auto now = juce::Time::getMillisecondCounter();

    if (! refusedBefore || now - lastRefusal >= refusalRepeatMs)
        progress.showNotice (refusalText());

    refusedBefore = true;
    lastRefusal = now;
}

int UpdateCommand::quit (int signalNumber)
{
    // After the copy, while the device restarts, the firmware is in but its return is not
    // confirmed: a person and a script are told to check the device, as by the warning.
    if (deviceWasClaimed.load())
        return quitAfterTheChange();

    const auto status = 128 + signalNumber;
    progress.endOutput();

    // The device is out of the run's reach from the moment the quit was accepted; the process
    // ends without waiting for the network library (nor destroying what it still uses), nor
    // for a terminal that takes no output.
    const auto started = juce::Time::getMillisecondCounter();
    const auto written = progress.waitUntilWritten (stoppedRunGraceMs);
    const auto graceLeft = stoppedRunGraceMs - (int) (juce::Time::getMillisecondCounter() - started);

    if (! written || updater.isStuckAfterQuit (juce::jmax (0, graceLeft)))
        endAtOnce (status);

    return status;
}

int UpdateCommand::quitAfterTheChange()
{
    // A quit ends the wait for the device's return, and the run then reports the warning itself;
    // a quit that came just as the run ended keeps that run's own ending, an error among them.
    // Only a run whose image went in and that does not report in time gets the warning from here.
    // A run that ended without delivering it is making its error's final text (Error 5's asks
    // udisks, within that call's own limit), which is waited for.
    updater.waitForThreadToExit (updater.imageDelivered() ? finalReportWaitMs : -1);

    const auto status = updater.imageDelivered() ? showFinalText (true, FirmwareUpdater::notRestartedText())
                                                 : finishedStatus.load();
    progress.endOutput();

    // Asked to end: a terminal stopped with Ctrl-S does not keep the command.
    if (! progress.waitUntilWritten (stoppedRunGraceMs))
        endAtOnce (status);

    return status;
}

int UpdateCommand::waitForOutput (int status)
{
    // The device's part is over: a terminal stopped with Ctrl-S holds the final text, and the
    // exit, until Ctrl-Q, and a quit signal meanwhile ends the command without it.
    while (! progress.waitUntilWritten (signalPollMs))
    {
        const auto signalNumber = waitForSignal (signalsToTake, 0);

        if (signalNumber == 0)
            continue;

        if (isStopSignal (signalNumber))
        {
            stopLikeAnyProgram (signalNumber);
            continue;
        }

        endAtOnce (status);
    }

    return status;
}

int UpdateCommand::showFinalText (bool success, const juce::String& finalText)
{
    // Made before taking the lock: Error 5's advice looks for the drive's device.
    const auto status = exitStatusFor (success, finalText, updater.aDeviceDidNotRestart());
    const auto text = terminalText (finalText, updater.deviceUsbPort());

    // One final text per run, whether the run ends by itself or a quit ends it first.
    const std::lock_guard<std::mutex> guard (finalTextLock);

    if (finishedStatus.load() >= 0)
        return finishedStatus.load();

    progress.showFinished (success, text);
    finishedStatus = status;
    return status;
}

//==============================================================================
int UpdateCommand::listDevices (std::FILE* output, std::FILE* errors, const std::string& serialNumber)
{
    FirmwareUpdater updater ({}, {});
    updater.updateOnly (serialNumber);
    const auto selection = updater.selectDevices();
    const auto orUnknown = [] (const std::string& text) { return text.empty() ? std::string ("unknown") : printable (text); };

    if (selection.updatesNothing())
    {
        // As a run would refuse, and with its words; none connected at all is said shortly.
        if (selection.refusal == UpdateTexts::deviceNotFound() && serialNumber.empty())
            std::fprintf (errors, "No %s is connected to this computer.\n", FirmwareUpdater::deviceName);
        else
            std::fprintf (errors, "%s\n", selection.refusal.toRawUTF8());

        return 1;
    }

    for (const auto& port : selection.serialPorts)
        std::fprintf (output, "serial number %s, USB port %s, serial port %s\n", orUnknown (port.serialNumber).c_str(),
                      orUnknown (port.usbPort).c_str(), printable (port.devicePath).c_str());

    // A volume's name is the drive's own: it is shown escaped, as anything a device reports is.
    if (selection.serialPorts.empty() && ! selection.bootDriveNotMounted)
        std::fprintf (output, "in its boot loader, boot drive %s\n", printable (selection.bootDrive.getFullPathName().toStdString()).c_str());

    if (selection.serialPorts.empty() && selection.bootDriveNotMounted)
        std::fprintf (output, "in its boot loader, USB port %s, boot drive not mounted\n", orUnknown (selection.bootLoaderUsbPort).c_str());

    return updated;
}

std::string UpdateCommand::fromPrintable (const std::string& text)
{
    std::string bytes;

    for (size_t i = 0; i < text.size(); ++i)
    {
        const auto isEscape = text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x'
                           && std::isxdigit ((unsigned char) text[i + 2]) && std::isxdigit ((unsigned char) text[i + 3]);

        if (! isEscape)
        {
            bytes += text[i];
            continue;
        }

        bytes += (char) std::stoi (text.substr (i + 2, 2), nullptr, 16);
        i += 3;
    }

    return bytes;
}

std::string UpdateCommand::printable (const std::string& text)
{
    std::string shown;

    for (const auto byte : text)
    {
        const auto code = (unsigned char) byte;

        // The backslash too, so that a device's own "\x1b" cannot pass for an escaped byte.
        if (code >= 0x20 && code < 0x7f && code != '\\')
        {
            shown += byte;
        }
        else
        {
            char escaped[5];
            std::snprintf (escaped, sizeof (escaped), "\\x%02x", code);
            shown += escaped;
        }
    }

    return shown;
}

juce::String UpdateCommand::refusalText()
{
    return "Do not disconnect the device: the update goes on, and cannot be stopped while the device is being changed.";
}

juce::String UpdateCommand::terminalText (const juce::String& finalText, const std::string& deviceUsbPort)
{
    // Error 5's advice for a drive that nobody mounted; the other one, for a boot loader that this
    // user may not reach over USB, holds on a terminal as it is.
    const auto advice = [] (const juce::String& text) { return text.fromFirstOccurrenceOf ("\n", false, false).upToFirstOccurrenceOf ("\n", false, false); };

    if (exitStatusFor (false, finalText) != 5 || advice (finalText) != advice (UpdateTexts::noBootDrive()))
        return finalText;

    // Never another board's drive: a person told to mount it would have the other board written.
    const auto deviceNode = UnmountedBootDrive::findDeviceNode (deviceUsbPort);
    const auto howToMount = deviceNode.empty()
                                ? juce::String ("udisksctl mount -b followed by the drive's device (lsblk lists it)")
                                : "udisksctl mount -b " + juce::String (deviceNode);

    // Only the second line is the window's advice; a line after it names devices that did not restart.
    const auto linesAfterAdvice = finalText.fromFirstOccurrenceOf ("\n", false, false).fromFirstOccurrenceOf ("\n", true, false);

    return finalText.upToFirstOccurrenceOf ("\n", true, false)
         + "If its " + DevicePlatform::bootVolumePrefix + " drive was not mounted automatically, mount it with "
         + howToMount + ", then retry." + linesAfterAdvice;
}

int UpdateCommand::exitStatusFor (bool success, const juce::String& finalText, bool deviceNotRestartedBefore)
{
    if (success)
        return FirmwareUpdater::isNotRestartedText (finalText) ? (int) notRestarted : (int) updated;

    if (deviceNotRestartedBefore)
        return notRestarted;

    // Every error text begins with its number, and the number is the status.
    const auto number = finalText.fromFirstOccurrenceOf ("Error ", false, false).getIntValue();
    return finalText.startsWith ("Error ") && number >= 1 && number <= 6 ? number : 1;
}
