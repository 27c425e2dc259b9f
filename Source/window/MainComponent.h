#pragma once

#include "update/FirmwareUpdater.h"
#include "window/QuietProgressBar.h"

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/**
    The window's content: the maker's logo, a link to the maker's web site, the one
    action button, a progress bar and the status text. It owns the updater, starts a
    run when the button is pressed, and shows the updater's reports.
*/
class MainComponent final : public juce::Component
{
public:
    MainComponent();

    /** Builds the panel around an updater that uses the given settings. */
    explicit MainComponent (UpdaterSettings settings);

    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override;

private:
    //==============================================================================
    juce::ImageComponent logo;
    juce::HyperlinkButton websiteLink;
    juce::TextButton actionButton { "START" };
    juce::Label statusLabel;
    double progressValue = 0.0;
    QuietProgressBar progressBar { progressValue };
    bool updateSucceeded = false;

public:
    /** Called on the message thread as a run starts (START or RETRY pressed). */
    std::function<void()> onRunStarted;

    /** Called on the message thread once a run's final report is on screen; updated is true
        for the success text alone (neither an error nor the warning that the device did not
        come back).
    */
    std::function<void (bool updated)> onRunFinished;

    /** Called on the message thread whenever what the window shows has changed (the status text,
        the progress, the button's text or state, where the keyboard's focus rests), so that a
        screen reader hears of it: nothing looks at the window on a clock.
    */
    std::function<void()> onContentChanged;

    /** Declared last, so that it is destroyed first: its thread stops before the
        controls it reports to go away.
    */
    FirmwareUpdater updater;

private:
    //==============================================================================
    void actionButtonClicked();
    void showProgress (const juce::String& message, double progress);
    void showFinished (bool success, const juce::String& message);
    void focusActionButton();
    void holdTheFocusDuringTheRun();
    void contentChanged();

    friend struct MainComponentTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
