#pragma once

#include "MessageLoop.h"

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/**
    A panel as the application shows it, on a real X display: the content of a document window
    with the system's title bar, which does not want the keyboard's focus itself and hands it on
    to its content.
*/
struct ApplicationWindow
{
    explicit ApplicationWindow (juce::Component& content)
        : window ("VelmirTW38Updater Version 1.1.0", juce::Colours::black, juce::DocumentWindow::allButtons, false)
    {
        window.setUsingNativeTitleBar (true);
        window.setContentNonOwned (&content, true);
        window.setWantsKeyboardFocus (false);
        window.addToDesktop();
        window.setVisible (true);
    }

    ~ApplicationWindow()
    {
        window.clearContentComponent();
    }

    /** The desktop's focus, as a window manager gives it. */
    bool takeDesktopFocus()
    {
        const auto focused = runMessageLoopUntil ([this]
                                                  {
                                                      auto* peer = window.getPeer();
                                                      peer->grabFocus();
                                                      return peer->isFocused();
                                                  });
        window.grabKeyboardFocus();
        return focused;
    }

    void pressKey (int keyCode)
    {
        window.getPeer()->handleKeyPress (juce::KeyPress (keyCode));
    }

    juce::DocumentWindow window;
};
