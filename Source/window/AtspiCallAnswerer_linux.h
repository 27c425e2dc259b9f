#pragma once

#include "window/AtspiObjectTree_linux.h"
#include "window/AtspiPropertyAnswerer_linux.h"

#include <systemd/sd-bus.h>

#include <functional>

//==============================================================================
/**
    Answers what a screen reader asks of the window's objects over the accessibility bus: the
    methods of the AT-SPI2 interfaces a small window needs (Accessible, Application, Component,
    Action, Text), each read live from the object tree, so that nothing is cached. Questions about
    properties go on to the property answerer.

    What a call asks to be done (an action, the focus) is done after the answer, on the message
    loop: sd-bus is not re-entered from its own callback.
*/
class AtspiCallAnswerer final
{
public:
    AtspiCallAnswerer (AtspiObjectTree& objectsToServe, AtspiPropertyAnswerer& propertiesToServe);

    /** Answers a call on one of the objects' paths, returning what sd-bus takes from a message
        callback.
    */
    int answer (sd_bus_message* message);

private:
    //==============================================================================
    juce::StringArray interfacesOf (int objectId) const;

    bool answerAccessible (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply);
    bool answerApplication (const juce::String& member, sd_bus_message* reply);
    bool answerComponent (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply);
    bool answerAction (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply);
    bool answerText (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply);

    void runLater (int objectId, std::function<void (juce::AccessibilityHandler&)> action);

    AtspiObjectTree& objects;
    AtspiPropertyAnswerer& properties;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AtspiCallAnswerer)
};
