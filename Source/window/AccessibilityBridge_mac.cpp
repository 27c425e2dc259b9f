#include "window/AccessibilityBridge.h"

/*  The framework's own support puts the window before VoiceOver: nothing to add here. */
struct AccessibilityBridge::Implementation
{
};

AccessibilityBridge::AccessibilityBridge (juce::Component&) {}
AccessibilityBridge::~AccessibilityBridge() = default;

void AccessibilityBridge::contentChanged() {}
bool AccessibilityBridge::isOnTheBus() const    { return false; }
