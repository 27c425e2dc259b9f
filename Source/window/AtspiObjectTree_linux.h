#pragma once

#include "window/AtspiMapping.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <limits>
#include <map>
#include <vector>

//==============================================================================
/**
    The window's controls as the numbered objects of the accessibility bus: which control a
    number stands for, the objects below and above each, and what a screen reader reads off one.
    Read live from the controls' accessibility handlers; no bus here.

    A number is never given twice: an object that is gone stays gone, and a control that announces
    its text becomes a new object with each new text.
*/
class AtspiObjectTree final
{
public:
    /** An object as the bus names it: the connection that serves it and its path. */
    struct Reference
    {
        juce::String name;
        juce::String path;
    };

    /** What a screen reader reads off an object, kept from one look to the next to tell changes. */
    struct Snapshot
    {
        juce::String name;
        AtspiMapping::Role role = AtspiMapping::roleInvalid;
        std::array<uint32_t, 2> states {};
        double value = std::numeric_limits<double>::quiet_NaN();
        juce::String text;
        std::vector<int> children;
    };

    explicit AtspiObjectTree (juce::Component& windowToShow);

    /** The connection's unique name on the bus, which every reference to an object carries. */
    void setBusName (const juce::String& name);

    //==============================================================================
    juce::Component* componentFor (int objectId) const;
    juce::AccessibilityHandler* handlerFor (int objectId) const;
    bool isWindow (int objectId) const;

    std::vector<int> childrenOf (int objectId);

    /** The object above this one, or -1 for the window (and for the root). */
    int parentOf (int objectId);

    Reference referenceTo (int objectId) const;
    Snapshot snapshotOf (int objectId);

    /** The text a screen reader reads: for a control that announces its text, the one it was
        announced with.
    */
    juce::String textFor (int objectId, juce::AccessibilityHandler& handler) const;

    /** Where the object shows, in physical pixels: on the screen for coordinate type 0, within
        the window for any other.
    */
    juce::Rectangle<int> extentsOf (int objectId, uint32_t coordinateType) const;

    //==============================================================================
    static bool hasText (juce::AccessibilityHandler& handler);
    static bool hasNumericValue (juce::AccessibilityHandler& handler);

    /** The value within its range; NaN for a value outside it, as a progress bar that only
        says it is busy has (the framework's -1).
    */
    static double valueOf (juce::AccessibilityHandler& handler);

private:
    //==============================================================================
    int idFor (juce::Component& component);
    bool isAnnouncementOutdated (int objectId, juce::Component& component) const;
    void addShownChildren (juce::Component& parent, std::vector<juce::Component*>& shown);

    static bool isShownAsObject (juce::Component& component);
    static juce::String textOf (juce::AccessibilityHandler& handler);
    static juce::String applicationName();

    juce::Component::SafePointer<juce::Component> window;
    juce::String busName;

    std::map<int, juce::Component::SafePointer<juce::Component>> objects;
    std::map<juce::Component*, int> ids;
    int nextId = AtspiMapping::rootId + 1;
    std::map<int, juce::String> announcedTexts;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AtspiObjectTree)
};
