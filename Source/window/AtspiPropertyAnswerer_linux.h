#pragma once

#include "window/AtspiObjectTree_linux.h"

#include <systemd/sd-bus.h>

//==============================================================================
/**
    Answers a screen reader's questions about the objects' properties (the bus's own Properties
    interface, Get and GetAll): the name, parent and children of each, the application's toolkit,
    the number of actions, a value within its range, the length of a text. Read live from the
    object tree, as the calls are.
*/
class AtspiPropertyAnswerer final
{
public:
    explicit AtspiPropertyAnswerer (AtspiObjectTree& objectsToServe);

    /** The object the application's root is embedded in, its parent: known once registered. */
    void setDesktop (const AtspiObjectTree::Reference& desktopOfRegistry);

    /** Puts the answer to a call on the Properties interface in the reply; false where there is
        none.
    */
    bool answer (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply);

private:
    //==============================================================================
    bool append (int objectId, const juce::String& interface, const juce::String& property, sd_bus_message* reply);

    AtspiObjectTree& objects;
    AtspiObjectTree::Reference desktop;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AtspiPropertyAnswerer)
};
