#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

//==============================================================================
/**
    Puts a window on the desktop's accessibility bus, so that screen readers read and operate
    it. On Linux, where the framework reaches no screen reader, this is a bridge of our own that
    reads the window's controls through their accessibility handlers; on macOS the framework's
    own support does it, and this does nothing.

    It finds the bus and registers in the background of the message loop: without an
    accessibility bus it stays silent, and it never holds up the window.
*/
class AccessibilityBridge final
{
public:
    explicit AccessibilityBridge (juce::Component& window);
    ~AccessibilityBridge();

    /** Tells the bridge that a control's text changed, so that a screen reader hears it now
        rather than at the bridge's next look.
    */
    void contentChanged();

    /** Marks a control whose every new text is said to the person (the status text): a screen
        reader announces it when it changes, wherever the focus is.
    */
    static void announceTextOf (juce::Component& control);

    static bool announcesText (const juce::Component& control);

private:
    //==============================================================================
    struct Implementation;
    std::unique_ptr<Implementation> implementation;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AccessibilityBridge)
};
