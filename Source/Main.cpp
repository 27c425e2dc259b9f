#include "BinaryData.h"
#include "MainComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
class VelmirTW38UpdaterApplication final : public juce::JUCEApplication
{
public:
    VelmirTW38UpdaterApplication() = default;
    ~VelmirTW38UpdaterApplication() override = default;

    const juce::String getApplicationName() override       { return "VelmirTW38Updater"; }
    const juce::String getApplicationVersion() override    { return "1.1.0"; }
    bool moreThanOneInstanceAllowed() override             { return false; }

    void initialise (const juce::String&) override
    {
        mainWindow = std::make_unique<MainWindow> (getApplicationName() + " Version " + getApplicationVersion());
    }

    void shutdown() override
    {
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
            if (auto* content = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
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
                              DocumentWindow::allButtons)
        {
            setUsingNativeTitleBar (true);
            showApplicationIcon();
            setContentOwned (new MainComponent(), true);
            centreWithSize (getWidth(), getHeight());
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

            // The window has its native peer by now; only the peer hands the icon to the desktop.
            if (auto* peer = getPeer())
                peer->setIcon (icon);
        }

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};

//==============================================================================
START_JUCE_APPLICATION (VelmirTW38UpdaterApplication)
