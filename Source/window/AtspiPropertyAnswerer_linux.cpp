/*
 * Answers Get and GetAll on the bus's Properties interface for an object number, reading every
 * value live from the object tree. answer reads the interface name, and for Get the property name,
 * from the incoming message; append then writes one property as a variant into the reply and
 * returns false for any it does not answer. For GetAll, propertiesOf gives the list of names
 * walked, each written as a name and variant dictionary entry. The desktop reference, set once the
 * application is registered, is what the root reports as its parent.
 */
#include "window/AtspiPropertyAnswerer_linux.h"

#include <cmath>

namespace
{
    juce::StringArray propertiesOf (const juce::String& interface)
    {
        // An interface not listed here gives GetAll an empty dictionary.
        if (interface == AtspiMapping::accessibleInterface)
            return { "Name", "Description", "Parent", "ChildCount", "Locale", "AccessibleId" };

        if (interface == AtspiMapping::applicationInterface)
            return { "ToolkitName", "Version", "AtspiVersion", "Id" };

        if (interface == AtspiMapping::actionInterface)
            return { "NActions" };

        if (interface == AtspiMapping::valueInterface)
            return { "MinimumValue", "MaximumValue", "MinimumIncrement", "CurrentValue", "Text" };

        if (interface == AtspiMapping::textInterface)
            return { "CharacterCount", "CaretOffset" };

        return {};
    }
}

//==============================================================================
AtspiPropertyAnswerer::AtspiPropertyAnswerer (AtspiObjectTree& objectsToServe)
    : objects (objectsToServe)
{
}

void AtspiPropertyAnswerer::setDesktop (const AtspiObjectTree::Reference& desktopOfRegistry)
{
    desktop = desktopOfRegistry;
}

bool AtspiPropertyAnswerer::answer (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply)
{
    const char* interface = nullptr;

    // Get carries two strings: the interface name, then the property name.
    if (member == "Get")
    {
        const char* property = nullptr;

        if (sd_bus_message_read (message, "ss", &interface, &property) < 0)
            return false;

        // A property append does not know gives false, so the call gets no answer.
        return append (objectId, interface, property, reply);
    }

    if (member == "GetAll")
    {
        if (sd_bus_message_read (message, "s", &interface) < 0)
            return false;

        // GetAll answers with an array of dictionary entries, each a property name and its
        // variant.
        sd_bus_message_open_container (reply, 'a', "{sv}");

        for (auto& property : propertiesOf (interface))
        {
            sd_bus_message_open_container (reply, 'e', "sv");
            sd_bus_message_append (reply, "s", property.toRawUTF8());
            append (objectId, interface, property, reply);
            sd_bus_message_close_container (reply);
        }

        sd_bus_message_close_container (reply);
        return true;
    }

    // The registry gives the application its number; nothing else is written.
    return member == "Set";
}

bool AtspiPropertyAnswerer::append (int objectId, const juce::String& interface, const juce::String& property, sd_bus_message* reply)
{
    auto* handler = objects.handlerFor (objectId);
    const auto isRoot = objectId == AtspiMapping::rootId;

    if (interface == AtspiMapping::accessibleInterface)
    {
        if (property == "Name")
            return sd_bus_message_append (reply, "v", "s", objects.snapshotOf (objectId).name.toRawUTF8()) >= 0;

        if (property == "Description")
            return sd_bus_message_append (reply, "v", "s", handler != nullptr ? handler->getDescription().toRawUTF8() : "") >= 0;

        if (property == "Parent")
        {
            // The root's parent is the registry's desktop; the window, for which parentOf gives
            // -1, points to the root.
            const auto parent = isRoot ? desktop : objects.referenceTo (objects.parentOf (objectId) < 0 ? AtspiMapping::rootId : objects.parentOf (objectId));
            return sd_bus_message_append (reply, "v", "(so)", parent.name.toRawUTF8(), parent.path.toRawUTF8()) >= 0;
        }

        if (property == "ChildCount")
            return sd_bus_message_append (reply, "v", "i", (int32_t) objects.childrenOf (objectId).size()) >= 0;

        if (property == "Locale" || property == "AccessibleId")
            return sd_bus_message_append (reply, "v", "s", "") >= 0;
    }

    // Application properties are answered only on the root.
    if (interface == AtspiMapping::applicationInterface && isRoot)
    {
        if (property == "ToolkitName")
            return sd_bus_message_append (reply, "v", "s", "JUCE") >= 0;

        if (property == "Version")
            return sd_bus_message_append (reply, "v", "s", JUCE_STRINGIFY (JUCE_MAJOR_VERSION) "." JUCE_STRINGIFY (JUCE_MINOR_VERSION)) >= 0;

        if (property == "AtspiVersion")
            return sd_bus_message_append (reply, "v", "s", "2.1") >= 0;

        // Always 0: a Set is acknowledged without storing the number the registry gives.
        if (property == "Id")
            return sd_bus_message_append (reply, "v", "i", 0) >= 0;
    }

    if (interface == AtspiMapping::actionInterface && property == "NActions")
    {
        // Counts only the actions AtspiMapping reports available among the handler's.
        const auto count = handler != nullptr ? AtspiMapping::availableActions (handler->getActions()).size() : 0;
        return sd_bus_message_append (reply, "v", "i", (int32_t) count) >= 0;
    }

    // Value properties need a valid range, the same test that makes snapshotOf report a value.
    if (interface == AtspiMapping::valueInterface && handler != nullptr && AtspiObjectTree::hasNumericValue (*handler))
    {
        auto* value = handler->getValueInterface();
        const auto range = value->getRange();

        if (property == "MinimumValue")
            return sd_bus_message_append (reply, "v", "d", range.getMinimumValue()) >= 0;

        if (property == "MaximumValue")
            return sd_bus_message_append (reply, "v", "d", range.getMaximumValue()) >= 0;

        if (property == "MinimumIncrement")
            return sd_bus_message_append (reply, "v", "d", range.getInterval()) >= 0;

        if (property == "CurrentValue")
        {
            const auto current = AtspiObjectTree::valueOf (*handler);
            // An out-of-range value, NaN from valueOf, is sent as the minimum. Example: a busy
            // progress bar at -1 with range 0 to 1 reads 0.
            return sd_bus_message_append (reply, "v", "d", std::isnan (current) ? range.getMinimumValue() : current) >= 0;
        }

        if (property == "Text")
            return sd_bus_message_append (reply, "v", "s", value->getCurrentValueAsString().toRawUTF8()) >= 0;
    }

    if (interface == AtspiMapping::textInterface && handler != nullptr)
    {
        if (property == "CharacterCount")
            return sd_bus_message_append (reply, "v", "i", (int32_t) objects.textFor (objectId, *handler).length()) >= 0;

        if (property == "CaretOffset")
            return sd_bus_message_append (reply, "v", "i", 0) >= 0;
    }

    // Reached for an unknown interface or property, a missing handler, or application properties
    // asked of a non-root object.
    return false;
}
