#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

//==============================================================================
/**
    Puts a window on the desktop's accessibility bus, so that screen readers read and operate
    it. On Linux, where the framework reaches no screen reader, this is a bridge of our own that
    reads the window's controls through their accessibility handlers; on macOS the framework's
    own support does it, and this does nothing.

    On Linux it registers only while the desktop says that assistive technology is on (its
    accessibility status: a screen reader, or another tool), and leaves when it is turned off or
    the bus goes. It does everything in the background of the message loop: without an
    accessibility bus, or with assistive technology off, it stays silent and costs nothing, and it
    never holds up the window.
*/
class AccessibilityBridge final
{
public:
    explicit AccessibilityBridge (juce::Component& window);
    ~AccessibilityBridge();

    /** Tells the bridge that what the window shows changed (a text, a value, a control enabled,
        shown or hidden): the bridge looks only when told, and at each change of the keyboard's
        focus, so whatever changes the window tells it.
    */
    void contentChanged();

    /** True while the window is registered on the accessibility bus, where screen readers find it. */
    bool isOnTheBus() const;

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
