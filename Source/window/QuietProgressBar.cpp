#include "QuietProgressBar.h"

#include <utility>

//==============================================================================
QuietProgressBar::QuietProgressBar (double& progressToShow)
    : juce::ProgressBar (progressToShow),
      progress (progressToShow),
      shownProgress (progressToShow)
{
}

/*  Reports come far more often than the bar can change by a pixel (a download reports every
    8 KiB): each one that leaves the bar's edge where it is costs nothing.
*/
void QuietProgressBar::progressChanged()
{
    const auto previous = std::exchange (shownProgress, progress);
    const auto formChanged = (previous < 0.0) != isBusy();

    if (! formChanged && (isBusy() || edgeOf (previous) == edgeOf (shownProgress)))
        return;

    followBusyForm();
    repaint();

    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::valueChanged);
}

//==============================================================================
// As the framework's own bar draws itself, less the percentage text, which the window never shows.
void QuietProgressBar::paint (juce::Graphics& g)
{
    getLookAndFeel().drawProgressBar (g, *this, getWidth(), getHeight(), shownProgress, {});
}

// The framework's bar starts a timer of 30 ms here that looks at its value for as long as it is
// shown; this one is told of changes instead.
void QuietProgressBar::visibilityChanged()
{
    followBusyForm();
}

//==============================================================================
int QuietProgressBar::edgeOf (double fraction) const
{
    return juce::roundToInt (juce::jlimit (0.0, 1.0, fraction) * getWidth());
}

void QuietProgressBar::followBusyForm()
{
    const auto wanted = isBusy() && isVisible();

    if (wanted == ! busyFrames.isEmpty())
        return;

    busyFrames = wanted ? juce::VBlankAttachment (this, [this] (double frameTime) { showBusyFrameDue (frameTime); })
                        : juce::VBlankAttachment();
}

void QuietProgressBar::showBusyFrameDue (double frameTimeSeconds)
{
    if ((frameTimeSeconds - lastBusyFrameSeconds) * 1000.0 < busyFrameIntervalMs)
        return;

    lastBusyFrameSeconds = frameTimeSeconds;
    repaint();
}
