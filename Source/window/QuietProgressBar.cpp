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
bool QuietProgressBar::progressChanged()
{
    const auto previous = std::exchange (shownProgress, progress);
    const auto formChanged = (previous < 0.0) != isBusy();

    if (formChanged || (! isBusy() && edgeOf (previous) != edgeOf (shownProgress)))
    {
        followBusyForm();
        repaint();
    }

    if (! formChanged && (isBusy() || percentOf (previous) == percentOf (shownProgress)))
        return false;

    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::valueChanged);

    return true;
}

//==============================================================================
// As the framework's own bar draws itself, less the percentage text, which the window never shows.
void QuietProgressBar::paint (juce::Graphics& g)
{
    if (! isBusy())
    {
        getLookAndFeel().drawProgressBar (g, *this, getWidth(), getHeight(), shownProgress, {});
        return;
    }

    paintBusyForm (g);

    // Drawn, so showing: a window brought back from its icon tells nothing else.
    startBusyFrames();
}

// The framework's bar starts a timer of 30 ms here that looks at its value for as long as it is
// shown; this one is told of changes instead.
void QuietProgressBar::visibilityChanged()
{
    followBusyForm();
}

void QuietProgressBar::parentHierarchyChanged()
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
    if (isBusy() && isShowing())
        startBusyFrames();
    else
        busyFrames.stop();
}

void QuietProgressBar::startBusyFrames()
{
    if (! busyFrames.isRunning())
        busyFrames.start (busyFrameIntervalMs);
}

void QuietProgressBar::showBusyFrame()
{
    if (! isBusy() || ! isShowing())
    {
        busyFrames.stop();
        return;
    }

    repaint();

    // Drawn at once rather than on the display's next frame: on Linux the display's frames come
    // from a timer that would wake the window a second time for each of these. (On macOS the
    // system draws on its own display link, and this asks for nothing more.)
    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();
}

//==============================================================================
/*  The look-and-feel's busy form: the bar's background, and over it, inside the bar's rounded
    outline, slanted stripes of its foreground colour at 85 % that move a pixel every 15 ms.
    The stripes repeat every two heights, so one tile of that width, drawn at the offset of the
    moment, is the whole pattern.
*/
void QuietProgressBar::paintBusyForm (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    const auto cornerSize = (float) getHeight() * 0.5f;
    const auto& stripes = stripeTile (findColour (foregroundColourId));

    g.setColour (findColour (backgroundColourId));
    g.fillRoundedRectangle (bounds, cornerSize);

    if (stripes.isNull())
        return;

    const auto offset = (int) (juce::Time::getMillisecondCounter() / 15 % (juce::uint32) stripes.getWidth());
    g.setTiledImageFill (stripes, -offset, 0, 0.85f);
    g.fillRoundedRectangle (bounds, cornerSize);
}

const juce::Image& QuietProgressBar::stripeTile (juce::Colour stripeColour)
{
    const auto height = getHeight();
    const auto width = height * 2;

    if (height <= 0 || (tile.getHeight() == height && tileColour == stripeColour))
        return tile;

    tile = juce::Image (juce::Image::ARGB, width, height, true);
    tileColour = stripeColour;

    // One stripe, and the parts of its neighbours that reach into the tile.
    juce::Path stripesPath;

    for (auto x = -width; x <= width * 2; x += width)
        stripesPath.addQuadrilateral ((float) x, 0.0f,
                                      (float) x + (float) width * 0.5f, 0.0f,
                                      (float) x, (float) height,
                                      (float) x - (float) width * 0.5f, (float) height);

    juce::Graphics g (tile);
    g.setColour (stripeColour);
    g.fillPath (stripesPath);
    return tile;
}
