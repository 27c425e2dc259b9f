#pragma once

#include "window/FrameTicker.h"

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/**
    The framework's progress bar, drawn by the look-and-feel as ever, that draws only when what
    it shows changes, and is told when that is: it keeps no timer that looks at its value.

    A fraction is redrawn when it moves the bar's edge by a pixel; the busy form (a negative
    value) moves its stripes ten times a second, enough for the eye to see them move, each frame
    one stripe tile drawn at an offset (as the look-and-feel's stripes look, which it would draw
    anew, image and path, for every frame). Its frames run only while the busy form is showing:
    hidden, or showing a fraction that stays, it asks for nothing.

    To assistive technology it is a progress bar whose read-only value is the fraction shown,
    from 0 to 1, announced as it moves by a whole percent; the busy form has no value.
*/
class QuietProgressBar final : public juce::ProgressBar
{
public:
    /** Shows the value that progress holds whenever progressChanged() is called. */
    explicit QuietProgressBar (double& progress);

    /** Takes the bound value: redraws what it changes and starts or stops the busy form's frames.
        Returns true when what assistive technology reads of it changed (its form, or its value
        by a whole percent).
    */
    bool progressChanged();

    /** True while the busy form's stripes move: only while it shows the busy form. */
    bool isMovingItsStripes() const noexcept    { return busyFrames.isRunning(); }

    /** Between two frames of the busy form's stripes. */
    static constexpr int busyFrameIntervalMs = 100;

protected:
    void paint (juce::Graphics&) override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

private:
    //==============================================================================
    class ShownValue;

    bool isBusy() const noexcept    { return shownProgress < 0.0; }
    int edgeOf (double fraction) const;
    static int percentOf (double fraction);
    void followBusyForm();
    void startBusyFrames();
    void showBusyFrame();

    void paintBusyForm (juce::Graphics&);
    const juce::Image& stripeTile (juce::Colour stripeColour);

    double& progress;
    double shownProgress;
    FrameTicker busyFrames { [this] { showBusyFrame(); } };
    juce::Image tile;
    juce::Colour tileColour;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuietProgressBar)
};
