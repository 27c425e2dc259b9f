#include "BinaryData.h"
#include "MainComponent.h"
#include "SingleRunLock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>

//==============================================================================
class VelmirTW38UpdaterApplication final : public juce::JUCEApplication
{
public:
    VelmirTW38UpdaterApplication() = default;
    ~VelmirTW38UpdaterApplication() override = default;

    const juce::String getApplicationName() override       { return "VelmirTW38Updater"; }
    const juce::String getApplicationVersion() override    { return "1.1.0"; }

    // The framework's own single-instance lock silently lets a copy run when it cannot open its
    // file; ours is taken in initialise() instead.
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String&) override
    {
        // A second copy, or a window started while the command updates, ends without a window
        // and says on the terminal what holds the device. The framework still calls shutdown().
        runLock = std::make_unique<SingleRunLock>();

        if (! runLock->isHeld())
        {
            std::fprintf (stderr, "%s\n", runLock->refusal (FirmwareUpdater::deviceName).c_str());
            quit();
            return;
        }

        mainWindow = std::make_unique<MainWindow> (getApplicationName() + " Version " + getApplicationVersion());
    }

    void shutdown() override
    {
        // A quit accepted before the device was claimed leaves the device untouched for good,
        // and the updater keeps no files or settings: if its thread is still held by a name
        // lookup that the name server never answers, the process ends here instead of waiting
        // for it in the updater's destructor. The system releases the single-run lock and
        // the display connection with the process, so a new start opens a window at once.
        if (auto* content = mainContent(); content != nullptr && content->updater.isStuckAfterQuit (quitGraceMs))
            std::_Exit (EXIT_SUCCESS);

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
        if (mainWindow != nullptr)
        {
            if (auto* content = mainContent())
                if (! content->updater.acceptQuit())
                    return;

            // Gone at once: the person asked to close, even if the update thread takes a
            // moment to end.
            mainWindow->setVisible (false);
        }

        quit();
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
    /** How long a quit waits for the update thread to end before it ends the process without it. */
    static constexpr int quitGraceMs = 500;

    // Declared first, so that it is released only after the window and its update have gone.
    std::unique_ptr<SingleRunLock> runLock;
    std::unique_ptr<MainWindow> mainWindow;

    MainComponent* mainContent() const
    {
        return mainWindow != nullptr ? dynamic_cast<MainComponent*> (mainWindow->getContentComponent()) : nullptr;
    }
};

//==============================================================================
START_JUCE_APPLICATION (VelmirTW38UpdaterApplication)
