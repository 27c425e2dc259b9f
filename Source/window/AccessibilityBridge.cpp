/*
 * Marks a control by setting a flag among its component properties; announcesText reads that flag
 * back, and a control never marked reads false.
 */
#include "window/AccessibilityBridge.h"

namespace
{
    const juce::Identifier announcesTextProperty { "accessibilityAnnouncesText" };
}

void AccessibilityBridge::announceTextOf (juce::Component& control)
{
    control.getProperties().set (announcesTextProperty, true);
}

bool AccessibilityBridge::announcesText (const juce::Component& control)
{
    return control.getProperties()[announcesTextProperty];
}
