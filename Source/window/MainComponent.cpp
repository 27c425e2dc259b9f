#include "MainComponent.h"
#include "window/AccessibilityBridge.h"

#include <BinaryData.h>

namespace
{
    const juce::String readyText { "Make sure the device is connected then press Start button." };
    const juce::Colour backgroundColour { 0xFF202020 };
    const juce::Colour buttonColour { 0xFF808080 };
    const juce::Colour focusRingColour { 0xFF64B5F6 };
    constexpr float focusRingThickness = 3.0f;
}

//==============================================================================
MainComponent::MainComponent()
    : MainComponent (UpdaterSettings())
{
}

MainComponent::MainComponent (UpdaterSettings settings)
    : updater ([safeThis = juce::Component::SafePointer<MainComponent> (this)] (const juce::String& message, double progress)
               {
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
    // First in the focus order: the window hands its keyboard focus to the button when it
    // gets the focus itself, so Return starts a run without a mouse.
    actionButton.setExplicitFocusOrder (1);
    addAndMakeVisible (actionButton);

    progressBar.setPercentageDisplay (false);
    addChildComponent (progressBar);

    statusLabel.setText (readyText, juce::dontSendNotification);
    statusLabel.setJustificationType (juce::Justification::centred);
    AccessibilityBridge::announceTextOf (statusLabel);
    addAndMakeVisible (statusLabel);

    setSize (600, 400);
}

MainComponent::~MainComponent() = default;

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

/*  The keyboard's place, drawn over the button's face: a person without a mouse sees which
    control Return and Space press. Drawn inside the button's bounds, so that the button's own
    repaint when it gains or loses the focus redraws it.
*/
void MainComponent::paintOverChildren (juce::Graphics& g)
{
    if (! actionButton.hasKeyboardFocus (false) || ! actionButton.isEnabled())
        return;

    g.setColour (focusRingColour);
    g.drawRoundedRectangle (actionButton.getBounds().toFloat().reduced (focusRingThickness), 4.0f, focusRingThickness);
}

void MainComponent::resized()
{
    const auto w = getWidth();

    logo.setBounds (10, 10, w - 20, 134);
    websiteLink.setBounds (10, logo.getBottom() + 12, 120, 20);
    actionButton.setBounds (w / 2 - 100, 190, 200, 60);
    progressBar.setBounds (40, 270, w - 80, 16);
    statusLabel.setBounds (10, 296, w - 20, 90);
}

/*  The button clicks on Return by itself; Space presses it too, as it does a desktop's own
    buttons.
*/
bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    if (key.isKeyCode (juce::KeyPress::spaceKey) && actionButton.hasKeyboardFocus (false) && actionButton.isEnabled())
    {
        actionButton.triggerClick();
        return true;
    }

    return false;
}

//==============================================================================
void MainComponent::actionButtonClicked()
{
    if (updateSucceeded)
    {
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
        return;
    }

    progressBar.setVisible (true);
    holdTheFocusDuringTheRun();
    actionButton.setEnabled (false);
    contentChanged();

    if (onRunStarted != nullptr)
        onRunStarted();

    if (! updater.isThreadRunning())
        updater.startThread (juce::Thread::Priority::normal);
}

void MainComponent::showProgress (const juce::String& message, double progress)
{
    const auto textChanged = statusLabel.getText() != message;
    statusLabel.setText (message, juce::dontSendNotification);
    progressValue = progress;

    if (progressBar.progressChanged() || textChanged)
        contentChanged();
}

void MainComponent::showFinished (bool success, const juce::String& message)
{
    updateSucceeded = success;
    statusLabel.setText (message, juce::dontSendNotification);
    progressBar.setVisible (false);
    actionButton.setButtonText (success ? "CLOSE" : "RETRY");
    actionButton.setEnabled (true);
    setWantsKeyboardFocus (false);
    focusActionButton();
    contentChanged();

    if (onRunFinished != nullptr)
        onRunFinished (success && ! FirmwareUpdater::isNotRestartedText (message));
}

/*  Disabled during the run, the button lost the keyboard focus; it takes it back when the run
    ends, so that Return and Space answer RETRY or CLOSE. Only while the window has the desktop's
    focus: a window in the background does not take the keyboard from another application, and
    when it comes to the front the focus goes to the button, first in the focus order.
*/
void MainComponent::focusActionButton()
{
    if (auto* peer = getPeer(); peer != nullptr && peer->isFocused())
        actionButton.grabKeyboardFocus();
}

/*  A disabled button cannot keep the keyboard's focus, and the framework would hand it on to the
    next control, the link: a screen reader would then say "www.velmir.com link" as the update
    begins, as if that were the next thing to do. The panel holds the focus instead, which is no
    control of its own to a screen reader: its focus stays on the disabled button, and the status
    texts are spoken as they come. Return, Space and Tab then press nothing; the button takes the
    focus back as the run ends.
*/
void MainComponent::holdTheFocusDuringTheRun()
{
    setWantsKeyboardFocus (true);

    if (actionButton.hasKeyboardFocus (false))
        grabKeyboardFocus();
}

void MainComponent::contentChanged()
{
    if (onContentChanged != nullptr)
        onContentChanged();
}
