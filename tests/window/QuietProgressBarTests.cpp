#include "window/QuietProgressBar.h"

#include <gtest/gtest.h>

namespace
{
    struct ShownValueCase
    {
        double bound;           // the value the window holds
        double value;           // -1, outside the range: the busy form, which has none
        const char* text;
    };

    const ShownValueCase shownValueCases[] =
    {
        { 0.0,    0.0,    "0%" },
        { 0.4567, 0.4567, "46%" },
        { 1.0,    1.0,    "100%" },
        { 1.5,    1.0,    "100%" },
        { -1.0,   -1.0,   "" },
    };

    /** The framework gives a component's handler only once it is in a window. */
    juce::AccessibilityValueInterface& shownValueOf (QuietProgressBar& bar)
    {
        bar.setSize (300, 20);
        bar.addToDesktop (0);

        auto* handler = bar.getAccessibilityHandler();
        EXPECT_NE (handler, nullptr);
        EXPECT_EQ (handler->getRole(), juce::AccessibilityRole::progressBar);
        EXPECT_NE (handler->getValueInterface(), nullptr);
        return *handler->getValueInterface();
    }
}

// What a screen reader reads: a read-only progress bar whose value is the fraction shown.
TEST (QuietProgressBarAccessibility, GivesAssistiveTechnologyItsRoleAndTheValueShown)
{
    for (const auto& shown : shownValueCases)
    {
        SCOPED_TRACE (shown.bound);

        double progress = 0.25;
        QuietProgressBar bar { progress };
        auto* value = &shownValueOf (bar);

        progress = shown.bound;
        bar.progressChanged();

        EXPECT_TRUE (value->isReadOnly());

        // The same range in every form, busy too.
        const auto range = value->getRange();
        EXPECT_TRUE (range.isValid());
        EXPECT_EQ (range.getMinimumValue(), 0.0);
        EXPECT_EQ (range.getMaximumValue(), 1.0);

        EXPECT_DOUBLE_EQ (value->getCurrentValue(), shown.value);
        EXPECT_EQ (value->getCurrentValueAsString(), juce::String (shown.text));
    }
}

// The value read is what was last shown, not the bound value that has moved on since.
TEST (QuietProgressBarAccessibility, GivesTheShownValueUntilToldOfAChange)
{
    double progress = 0.1;
    QuietProgressBar bar { progress };
    auto* value = &shownValueOf (bar);

    progress = 0.8;
    EXPECT_DOUBLE_EQ (value->getCurrentValue(), 0.1);

    bar.progressChanged();
    EXPECT_DOUBLE_EQ (value->getCurrentValue(), 0.8);
}
