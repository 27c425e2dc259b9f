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

    if (formChanged || (! isBusy() && edgeOf (previous) != edgeOf (shownProgress)))
    {
        followBusyForm();
        repaint();
    }

    if (formChanged || (! isBusy() && percentOf (previous) != percentOf (shownProgress)))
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
/*  The framework's own bar gives the bound value, which may be ahead of what is drawn; this one
    gives what the person sees. While busy it reads as the framework's own does: the range 0 to 1
    with -1, outside it, and no text. Its range stays the same throughout, so that a screen reader
    that learnt at the start that this is a bar with a value keeps reading it as one.
*/
class QuietProgressBar::ShownValue final : public juce::AccessibilityValueInterface
{
public:
    explicit ShownValue (const QuietProgressBar& barToRead) : bar (barToRead) {}

    bool isReadOnly() const override    { return true; }

    double getCurrentValue() const override
    {
        return bar.isBusy() ? -1.0 : juce::jlimit (0.0, 1.0, bar.shownProgress);
    }

    juce::String getCurrentValueAsString() const override
    {
        return bar.isBusy() ? juce::String() : juce::String (percentOf (bar.shownProgress)) + "%";
    }

    AccessibleValueRange getRange() const override
    {
        return AccessibleValueRange ({ 0.0, 1.0 }, 0.01);
    }

    void setValue (double) override                         {}
    void setValueAsString (const juce::String&) override    {}

private:
    const QuietProgressBar& bar;
};

std::unique_ptr<juce::AccessibilityHandler> QuietProgressBar::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (*this,
                                                         juce::AccessibilityRole::progressBar,
                                                         juce::AccessibilityActions(),
                                                         juce::AccessibilityHandler::Interfaces { std::make_unique<ShownValue> (*this) });
}

//==============================================================================
int QuietProgressBar::edgeOf (double fraction) const
{
    return juce::roundToInt (juce::jlimit (0.0, 1.0, fraction) * getWidth());
}

int QuietProgressBar::percentOf (double fraction)
{
    return juce::roundToInt (juce::jlimit (0.0, 1.0, fraction) * 100.0);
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
