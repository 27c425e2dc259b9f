/*
 * Main window of the updater: a logo, a website link, an action button, a progress bar that starts
 * hidden and a status label on a dark background. The updater reports progress and its end through
 * two callbacks, which may run off the message thread, so each one posts its work to the message
 * thread with callAsync. A click starts the updater thread. showFinished turns the button into
 * CLOSE or RETRY, and after a success the next click quits the application instead of starting
 * another run.
 */
#include "MainComponent.h"

#include <BinaryData.h>

namespace
{
    const juce::String readyText { "Make sure the device is connected then press Start button." };
    const juce::Colour backgroundColour { 0xFF202020 };
    const juce::Colour buttonColour { 0xFF808080 };
}

//==============================================================================
MainComponent::MainComponent()
    : MainComponent (UpdaterSettings())
{
}

MainComponent::MainComponent (UpdaterSettings settings)
    : updater ([safeThis = juce::Component::SafePointer<MainComponent> (this)] (const juce::String& message, double progress)
               {
                   // The label and button may only be touched on the message thread; the
                   // SafePointer turns null if this component was deleted before the posted call
                   // runs, and the report is then dropped.
                   juce::MessageManager::callAsync ([safeThis, message, progress]
                                                    {
                                                        if (safeThis != nullptr)
                                                            safeThis->showProgress (message, progress);
                                                    });
               },
               [safeThis = juce::Component::SafePointer<MainComponent> (this)] (bool success, const juce::String& message)
               {
                   juce::MessageManager::callAsync ([safeThis, success, message]
                                                    {
                                                        if (safeThis != nullptr)
                                                            safeThis->showFinished (success, message);
                                                    });
               },
               std::move (settings))
{
    logo.setImage (juce::ImageFileFormat::loadFrom (BinaryData::logo_png, BinaryData::logo_pngSize));
    addAndMakeVisible (logo);

    websiteLink.setButtonText (UpdaterSettings::websiteHost);
    websiteLink.setURL (juce::URL (UpdaterSettings::websiteAddress));
    addAndMakeVisible (websiteLink);

    actionButton.setColour (juce::TextButton::buttonColourId, buttonColour);
    actionButton.onClick = [this] { actionButtonClicked(); };
    addAndMakeVisible (actionButton);

    progressBar.setPercentageDisplay (false);
    // Added hidden; the first click makes it visible.
    addChildComponent (progressBar);

    statusLabel.setText (readyText, juce::dontSendNotification);
    statusLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (statusLabel);

    setSize (600, 400);
}

MainComponent::~MainComponent() = default;

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void MainComponent::resized()
{
    const auto w = getWidth();

    logo.setBounds (10, 10, w - 20, 134);
    websiteLink.setBounds (10, logo.getBottom() + 12, 120, 20);
    // The button is centred: at the default width of 600 it spans x 200 to 400.
    actionButton.setBounds (w / 2 - 100, 190, 200, 60);
    progressBar.setBounds (40, 270, w - 80, 16);
    statusLabel.setBounds (10, 296, w - 20, 90);
}

//==============================================================================
void MainComponent::actionButtonClicked()
{
    // updateSucceeded is only set by showFinished, so this branch is reached only once the button
    // reads CLOSE.
    if (updateSucceeded)
    {
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
        return;
    }

    actionButton.setEnabled (false);
    progressBar.setVisible (true);

    // After a failure the thread has ended, so RETRY starts it again; the check keeps a running
    // thread from being started a second time.
    if (! updater.isThreadRunning())
        updater.startThread (juce::Thread::Priority::normal);
}

void MainComponent::showProgress (const juce::String& message, double progress)
{
    statusLabel.setText (message, juce::dontSendNotification);
    progressValue = progress;
}

void MainComponent::showFinished (bool success, const juce::String& message)
{
    updateSucceeded = success;
    statusLabel.setText (message, juce::dontSendNotification);
    progressBar.setVisible (false);
    actionButton.setButtonText (success ? "CLOSE" : "RETRY");
    actionButton.setEnabled (true);
}
