/*
 * Hands tests references to the window's controls so they can press and inspect them, and copies
 * of the progress value and the success flag. Each accessor only forwards to the named member of
 * the component passed in.
 */
#pragma once

#include "window/MainComponent.h"

//==============================================================================
/** The window's controls, for the tests that press and read them. */
struct MainComponentTestAccess
{
    static juce::ImageComponent& logo (MainComponent& c)               { return c.logo; }
    static juce::HyperlinkButton& websiteLink (MainComponent& c)       { return c.websiteLink; }
    static juce::TextButton& actionButton (MainComponent& c)           { return c.actionButton; }
    static juce::Label& statusLabel (MainComponent& c)                 { return c.statusLabel; }
    static juce::ProgressBar& progressBar (MainComponent& c)           { return c.progressBar; }
    // Returned by value: a test sees the value at the moment of the call.
    static double progressValue (MainComponent& c)                     { return c.progressValue; }
    static bool updateSucceeded (MainComponent& c)                     { return c.updateSucceeded; }
};
