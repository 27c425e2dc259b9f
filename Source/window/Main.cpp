#include "BinaryData.h"
#include "window/AccessibilityBridge.h"
#include "window/MainComponent.h"
#include "process/QuitSignals.h"
#include "process/SingleRunLock.h"
#include "process/StandardDescriptors.h"

#if JUCE_LINUX
 #include "window/DisplayLossGuard.h"
#endif

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

//==============================================================================
class VelmirTW38UpdaterApplication final : public juce::JUCEApplication
{
public:
    explicit VelmirTW38UpdaterApplication (QuitSignals& signalsOfTheProcess) : quitSignals (signalsOfTheProcess) {}
    ~VelmirTW38UpdaterApplication() override = default;

    const juce::String getApplicationName() override       { return "VelmirTW38Updater"; }
    const juce::String getApplicationVersion() override    { return "1.1.0"; }

    // The framework's own single-instance lock silently lets a copy run when it cannot open its
    // file; ours is taken in initialise() instead.
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String&) override
    {
        // Started from a terminal without a desktop (a text console, ssh without X forwarding),
        // there is no screen to place the window on: the framework would crash placing it.
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        {
            std::fprintf (stderr, "%s\n", noDisplayMessage);
            setApplicationReturnValue (EXIT_FAILURE);
            quit();
            return;
        }

        // A second copy, or a window started while the command updates, ends without a window
        // and says on the terminal what holds the device. The framework still calls shutdown().
        runLock = std::make_unique<SingleRunLock>();

        if (! runLock->isHeld())
        {
            std::fprintf (stderr, "%s\n", runLock->refusal (FirmwareUpdater::deviceName).c_str());
            setApplicationReturnValue (SingleRunLock::refusedStatus);
            quit();
            return;
        }

        mainWindow = std::make_unique<MainWindow> (getApplicationName() + " Version " + getApplicationVersion());
        accessibilityBridge = std::make_unique<AccessibilityBridge> (*mainWindow);

        if (auto* content = mainContent())
        {
            content->onRunStarted = [this] { lastRunUpdated.reset(); };
            content->onRunFinished = [this] (bool updated) { runFinished (updated); };
            content->onContentChanged = [this] { accessibilityBridge->contentChanged(); };

           #if JUCE_LINUX
            displayLossGuard = std::make_unique<DisplayLossGuard> (content->updater);
           #endif
        }

        quitSignals.handOver ([this] (int signalNumber) { quitSignalReceived (signalNumber); });
    }

    void shutdown() override
    {
        quitSignals.handOver (nullptr);

       #if JUCE_LINUX
        displayLossGuard = nullptr;
       #endif

        // A quit accepted before the device was claimed leaves the device untouched for good,
        // and the updater keeps no files or settings: if its thread is still held by a name
        // lookup that the name server never answers, the process ends here instead of waiting
        // for it in the updater's destructor. The system releases the single-run lock and
        // the display connection with the process, so a new start opens a window at once.
        if (auto* content = mainContent(); content != nullptr && content->updater.isStuckAfterQuit (quitGraceMs))
            std::_Exit (getApplicationReturnValue());

        accessibilityBridge = nullptr;
        mainWindow = nullptr;
    }

    void anotherInstanceStarted (const juce::String&) override
    {
    }

    /** Every quit request lands here, the window's close button included; none is
        honoured while the device is being changed.
    */
    void systemRequestedQuit() override
    {
        quitUnlessChanging();
    }

    /** A quit signal (Ctrl-C, a logout, a closed terminal, Ctrl-\) is a quit request like the
        window's close. One that is refused, while the device is being changed, is held: the
        update goes on, and the application ends by itself once the run's final report came.
        Ended at once, the application's exit status is 128 + the signal's number, as for a
        program that the signal ended, before the device is changed; once it has been, the status
        tells how the run ended, as after a held signal.
    */
    void quitSignalReceived (int signalNumber)
    {
        // A held quit's status is set again when the run ends.
        setApplicationReturnValue (statusOfAQuitSignal (signalNumber));

        if (! quitUnlessChanging())
            quitWhenRunEnds = true;
    }

    /** After a held quit signal the exit status tells how the run ended: 0 for the success
        text, 1 for an error or the warning that the device did not come back.
    */
    void runFinished (bool updated)
    {
        lastRunUpdated = updated;

        if (! quitWhenRunEnds)
            return;

        setApplicationReturnValue (updated ? 0 : 1);
        systemRequestedQuit();
    }

    //==============================================================================
    class MainWindow final : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (juce::String name)
            : DocumentWindow (name,
                              juce::Desktop::getInstance().getDefaultLookAndFeel()
                                                          .findColour (juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons,
                              false)
        {
            // Everything is settled before the window reaches the desktop: a window put there at
            // once is made again when the title bar changes to the system's own, and shown at
            // the minimum size before the content sizes it; the desktop would see both.
            setUsingNativeTitleBar (true);
            setContentOwned (new MainComponent(), true);
            centreWithSize (getWidth(), getHeight());

            // The keyboard's focus goes on to the content's action button.
            setWantsKeyboardFocus (false);

            addToDesktop();
            showApplicationIcon();
            setVisible (true);
        }

        ~MainWindow() override = default;

        void closeButtonPressed() override
        {
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }

    private:
        /** The desktop shows this in the task bar and the window switcher; it is the same
            picture as the launcher's, so the window is recognised as the menu entry's.
        */
        void showApplicationIcon()
        {
            auto icon = juce::ImageCache::getFromMemory (BinaryData::icon256_png, BinaryData::icon256_pngSize);
            setIcon (icon);

            // Only the native peer hands the icon to the desktop; it is there, not yet mapped.
            if (auto* peer = getPeer())
                peer->setIcon (icon);
        }

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    /** Quits unless the device is being changed; false when the request was refused. */
    bool quitUnlessChanging()
    {
        if (mainWindow != nullptr)
        {
            if (auto* content = mainContent())
                if (! content->updater.acceptQuit())
                    return false;

            // Gone at once: the person asked to close, even if the update thread takes a
            // moment to end.
            mainWindow->setVisible (false);
        }

        quit();
        return true;
    }

    /** Before any run, and during one until its image is in, a quit signal's own status; once the
        image is in and its drive has gone, the device's return is what the run waits for, and a
        quit then ends as the warning that it did not come back does (1); after a run's final
        text, how that run ended: 0 after the success text, 1 after an error or the warning, as
        for a signal held until then.
    */
    int statusOfAQuitSignal (int signalNumber) const
    {
        if (lastRunUpdated.has_value())
            return *lastRunUpdated ? EXIT_SUCCESS : EXIT_FAILURE;

        auto* content = mainContent();

        if (content != nullptr && content->updater.isThreadRunning() && content->updater.imageDelivered())
            return EXIT_FAILURE;

        return 128 + signalNumber;
    }

    static constexpr const char* noDisplayMessage =
        "No display to open the window on (DISPLAY is not set, or its X server cannot be reached). "
        "Without a desktop, velmir-tw38-update updates the device from a terminal.";

    /** How long a quit waits for the update thread to end before it ends the process without it. */
    static constexpr int quitGraceMs = 500;

    // Declared first, so that it is released only after the window and its update have gone.
    std::unique_ptr<SingleRunLock> runLock;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<AccessibilityBridge> accessibilityBridge;
    QuitSignals& quitSignals;
    bool quitWhenRunEnds = false;

    // How the run ended whose final text is up; none before the first and during a run.
    std::optional<bool> lastRunUpdated;

   #if JUCE_LINUX
    std::unique_ptr<DisplayLossGuard> displayLossGuard;
   #endif

    MainComponent* mainContent() const
    {
        return mainWindow != nullptr ? dynamic_cast<MainComponent*> (mainWindow->getContentComponent()) : nullptr;
    }
};

//==============================================================================
namespace
{
    // Made in main before the framework starts, so that a quit signal is read from the first
    // moment on, while the framework connects to the display too; the application takes it over.
    QuitSignals* quitSignalsOfTheProcess = nullptr;

    juce::JUCEApplicationBase* createApplication()
    {
        return new VelmirTW38UpdaterApplication (*quitSignalsOfTheProcess);
    }
}

/*  The framework's own main, with three steps before it: the standard descriptors are open
    before anything opens a file, the quit signals are blocked before the framework starts any
    thread, so that every thread inherits that, and they are read from then on.
*/
int main (int argc, char* argv[])
{
    if (! StandardDescriptors::openMissing())
        return StandardDescriptors::cannotOpenStatus;

    QuitSignals::takeFromDefaults();
    QuitSignals quitSignals;
    quitSignalsOfTheProcess = &quitSignals;

    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
