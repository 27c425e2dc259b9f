/*
 * Answers the AT-SPI method calls that reach an object path on the accessibility bus, from the
 * window's object tree and its controls' accessibility handlers. answer maps the path to an object
 * id, rejects unknown objects, prepares one reply and routes it by interface to the property
 * answerer or to one of the answer methods here. Each of these appends to the reply and returns
 * whether it knew the member; false turns into an UnknownMethod error instead of the reply. Calls
 * that change the window (GrabFocus, DoAction) are answered at once, and their effect is queued to
 * the message loop through runLater.
 */
#include "window/AtspiCallAnswerer_linux.h"

#include <algorithm>

namespace
{
    // A reference is written as a (so) struct: the bus name, then the object path.
    void appendReference (sd_bus_message* reply, const AtspiObjectTree::Reference& reference)
    {
        sd_bus_message_append (reply, "(so)", reference.name.toRawUTF8(), reference.path.toRawUTF8());
    }
}

//==============================================================================
AtspiCallAnswerer::AtspiCallAnswerer (AtspiObjectTree& objectsToServe, AtspiPropertyAnswerer& propertiesToServe)
    : objects (objectsToServe), properties (propertiesToServe)
{
}

// Returns 0 for anything that is not a method call, so sd-bus passes it on. It returns 1 once a
// reply or error went out, or the negative sd-bus result if sending failed.
int AtspiCallAnswerer::answer (sd_bus_message* message)
{
    if (sd_bus_message_is_method_call (message, nullptr, nullptr) <= 0)
        return 0;

    // The root is always accepted. Any other id is accepted only while the tree still has a
    // component for it, so a control that has gone answers UnknownObject.
    const auto objectId = AtspiMapping::idFromPath (sd_bus_message_get_path (message));

    if (objectId < 0 || (objectId != AtspiMapping::rootId && objects.componentFor (objectId) == nullptr))
        return sd_bus_reply_method_errorf (message, "org.freedesktop.DBus.Error.UnknownObject", "No such object");

    const juce::String interface (sd_bus_message_get_interface (message));
    const juce::String member (sd_bus_message_get_member (message));
    sd_bus_message* reply = nullptr;

    // When no reply can be built, this handler leaves the call unanswered.
    if (sd_bus_message_new_method_return (message, &reply) < 0)
        return 0;

    auto answered = false;

    // The Application interface is served only on the root; asked of any other object, it falls
    // through to the UnknownMethod error.
    if (interface == AtspiMapping::propertiesInterface)
        answered = properties.answer (objectId, member, message, reply);
    else if (interface == AtspiMapping::accessibleInterface)
        answered = answerAccessible (objectId, member, message, reply);
    else if (interface == AtspiMapping::applicationInterface && objectId == AtspiMapping::rootId)
        answered = answerApplication (member, reply);
    else if (interface == AtspiMapping::componentInterface)
        answered = answerComponent (objectId, member, message, reply);
    else if (interface == AtspiMapping::actionInterface)
        answered = answerAction (objectId, member, message, reply);
    else if (interface == AtspiMapping::textInterface)
        answered = answerText (objectId, member, message, reply);

    // The reply was created either way, so it is released once below, including on the error path
    // where it was never sent.
    const auto result = answered ? sd_bus_send (nullptr, reply, nullptr)
                                 : sd_bus_reply_method_errorf (message, "org.freedesktop.DBus.Error.UnknownMethod",
                                                               "%s.%s is not answered here", interface.toRawUTF8(),
                                                               member.toRawUTF8());
    sd_bus_message_unref (reply);
    // A failed send is passed up as the negative result; anything else counts as handled.
    return result < 0 ? result : 1;
}

// The root offers only Accessible and Application. Every other object adds Component, then Action,
// Value and Text only where its handler has at least one available action, a numeric value or
// text. An object whose handler is gone lists just Accessible and Component.
juce::StringArray AtspiCallAnswerer::interfacesOf (int objectId) const
{
    juce::StringArray interfaces { AtspiMapping::accessibleInterface };

    if (objectId == AtspiMapping::rootId)
    {
        interfaces.add (AtspiMapping::applicationInterface);
        return interfaces;
    }

    interfaces.add (AtspiMapping::componentInterface);

    if (auto* handler = objects.handlerFor (objectId))
    {
        if (! AtspiMapping::availableActions (handler->getActions()).empty())
            interfaces.add (AtspiMapping::actionInterface);

        if (AtspiObjectTree::hasNumericValue (*handler))
            interfaces.add (AtspiMapping::valueInterface);

        if (AtspiObjectTree::hasText (*handler))
            interfaces.add (AtspiMapping::textInterface);
    }

    return interfaces;
}

// Each branch writes its answer into reply; a member not named here returns false, and answer then
// sends UnknownMethod.
bool AtspiCallAnswerer::answerAccessible (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply)
{
    if (member == "GetChildren")
    {
        sd_bus_message_open_container (reply, 'a', "(so)");

        for (auto child : objects.childrenOf (objectId))
            appendReference (reply, objects.referenceTo (child));

        sd_bus_message_close_container (reply);
        return true;
    }

    if (member == "GetChildAtIndex")
    {
        int32_t index = 0;
        sd_bus_message_read (message, "i", &index);
        const auto children = objects.childrenOf (objectId);
        // An index outside 0 to count-1 yields the reference for -1. For example, index 3 with
        // three children, or any negative index, gets that reference.
        appendReference (reply, objects.referenceTo (juce::isPositiveAndBelow (index, (int) children.size()) ? children[(size_t) index] : -1));
        return true;
    }

    if (member == "GetIndexInParent")
    {
        const auto parent = objects.parentOf (objectId);
        // The root has no siblings and reports -1. A control whose parent is negative is looked
        // for among the root's children, so the root's third child reports 2.
        const auto siblings = objectId == AtspiMapping::rootId ? std::vector<int>() : objects.childrenOf (parent < 0 ? AtspiMapping::rootId : parent);
        const auto found = std::find (siblings.begin(), siblings.end(), objectId);
        return sd_bus_message_append (reply, "i", found != siblings.end() ? (int32_t) (found - siblings.begin()) : -1) >= 0;
    }

    // An empty relation set: the array's count is 0.
    if (member == "GetRelationSet")
        return sd_bus_message_append (reply, "a(ua(so))", 0) >= 0;

    if (member == "GetRole")
        return sd_bus_message_append (reply, "u", (uint32_t) objects.snapshotOf (objectId).role) >= 0;

    if (member == "GetRoleName" || member == "GetLocalizedRoleName")
        return sd_bus_message_append (reply, "s", AtspiMapping::roleName (objects.snapshotOf (objectId).role).toRawUTF8()) >= 0;

    if (member == "GetState")
    {
        // The root sends two zero words, no state bits. Other objects send their snapshot's two
        // 32-bit state words, and sizeof gives the 8 bytes.
        const auto states = objectId == AtspiMapping::rootId ? std::array<uint32_t, 2> {} : objects.snapshotOf (objectId).states;
        return sd_bus_message_append_array (reply, 'u', states.data(), sizeof (states)) >= 0;
    }

    // A dictionary with a single entry.
    if (member == "GetAttributes")
        return sd_bus_message_append (reply, "a{ss}", 1, "toolkit", "JUCE") >= 0;

    if (member == "GetApplication")
    {
        appendReference (reply, objects.referenceTo (AtspiMapping::rootId));
        return true;
    }

    if (member == "GetInterfaces")
    {
        sd_bus_message_open_container (reply, 'a', "s");

        for (auto& name : interfacesOf (objectId))
            sd_bus_message_append (reply, "s", name.toRawUTF8());

        sd_bus_message_close_container (reply);
        return true;
    }

    return false;
}

// Locale and bus address are empty strings. RegisterEventListener and DeregisterEventListener are
// accepted with an empty reply, and any other member is left unanswered.
bool AtspiCallAnswerer::answerApplication (const juce::String& member, sd_bus_message* reply)
{
    if (member == "GetLocale")
        return sd_bus_message_append (reply, "s", "") >= 0;

    if (member == "GetApplicationBusAddress")
        return sd_bus_message_append (reply, "s", "") >= 0;

    return member == "RegisterEventListener" || member == "DeregisterEventListener";
}

// The requested coordinate type is passed on to extentsOf, while GetSize always uses type 0.
// Contains always answers false and GetAccessibleAtPoint the reference for -1, so hit-testing by
// point finds nothing.
bool AtspiCallAnswerer::answerComponent (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply)
{
    if (member == "GetExtents")
    {
        uint32_t coordinateType = 0;
        sd_bus_message_read (message, "u", &coordinateType);
        const auto area = objects.extentsOf (objectId, coordinateType);
        return sd_bus_message_append (reply, "(iiii)", area.getX(), area.getY(), area.getWidth(), area.getHeight()) >= 0;
    }

    if (member == "GetPosition")
    {
        uint32_t coordinateType = 0;
        sd_bus_message_read (message, "u", &coordinateType);
        const auto area = objects.extentsOf (objectId, coordinateType);
        return sd_bus_message_append (reply, "ii", area.getX(), area.getY()) >= 0;
    }

    if (member == "GetSize")
    {
        const auto area = objects.extentsOf (objectId, 0);
        return sd_bus_message_append (reply, "ii", area.getWidth(), area.getHeight()) >= 0;
    }

    if (member == "Contains")
        return sd_bus_message_append (reply, "b", 0) >= 0;

    if (member == "GetAccessibleAtPoint")
    {
        appendReference (reply, objects.referenceTo (-1));
        return true;
    }

    if (member == "GetLayer")    // the window's layer for the frame, a widget's for its controls
        return sd_bus_message_append (reply, "u", objects.isWindow (objectId) ? 7u : 3u) >= 0;

    if (member == "GetMDIZOrder")
        return sd_bus_message_append (reply, "n", (int16_t) 0) >= 0;

    if (member == "GetAlpha")
        return sd_bus_message_append (reply, "d", 1.0) >= 0;

    if (member == "GrabFocus")
    {
        // The reply says true before the focus has moved; the handler grabs it later on the
        // message loop.
        runLater (objectId, [] (juce::AccessibilityHandler& handler) { handler.grabFocus(); });
        return sd_bus_message_append (reply, "b", 1) >= 0;
    }

    return false;
}

// The action list is rebuilt from the handler on every call, so an index means a position in what
// availableActions gives now. Without a handler the list is empty and every index is invalid.
bool AtspiCallAnswerer::answerAction (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply)
{
    auto* handler = objects.handlerFor (objectId);
    const auto actions = handler != nullptr ? AtspiMapping::availableActions (handler->getActions())
                                            : std::vector<juce::AccessibilityActionType>();

    if (member == "GetActions")
    {
        sd_bus_message_open_container (reply, 'a', "(sss)");

        for (auto type : actions)
            sd_bus_message_append (reply, "(sss)", AtspiMapping::actionName (type).toRawUTF8(), "", "");

        sd_bus_message_close_container (reply);
        return true;
    }

    // Every member after GetActions reads an int index. It stays -1 when the message carries none,
    // and -1 counts as invalid.
    int32_t index = -1;
    sd_bus_message_read (message, "i", &index);
    const auto valid = juce::isPositiveAndBelow (index, (int) actions.size());

    if (member == "GetName" || member == "GetLocalizedName")
        return sd_bus_message_append (reply, "s", valid ? AtspiMapping::actionName (actions[(size_t) index]).toRawUTF8() : "") >= 0;

    if (member == "GetDescription" || member == "GetKeyBinding")
        return sd_bus_message_append (reply, "s", "") >= 0;

    if (member == "DoAction")
    {
        // Answered first: what the action does (a run starting, the window closing) comes
        // after, on the message loop, and sd-bus is not re-entered from its own callback.
        if (valid)
        {
            const auto type = actions[(size_t) index];
            runLater (objectId, [type] (juce::AccessibilityHandler& target) { target.getActions().invoke (type); });
        }

        // With an invalid index nothing is queued and the reply is false.
        return sd_bus_message_append (reply, "b", valid ? 1 : 0) >= 0;
    }

    return false;
}

// The text is fetched whole for each call, and offsets count juce::String characters.
bool AtspiCallAnswerer::answerText (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply)
{
    auto* handler = objects.handlerFor (objectId);
    const auto text = handler != nullptr ? objects.textFor (objectId, *handler) : juce::String();
    const auto length = text.length();

    if (member == "GetText")
    {
        int32_t start = 0, end = -1;
        sd_bus_message_read (message, "ii", &start, &end);
        // Start is clamped into 0 to length and end into start to length, a negative end meaning
        // the text's end. For "Ready" (length 5), start -2 and end 99 become 0 and 5, the whole
        // text.
        start = juce::jlimit (0, length, (int) start);
        end = end < 0 ? length : juce::jlimit (start, length, (int) end);
        return sd_bus_message_append (reply, "s", text.substring (start, end).toRawUTF8()) >= 0;
    }

    // These queries ignore the offset and boundary type and return the whole text with the range 0
    // to length.
    if (member == "GetTextAtOffset" || member == "GetStringAtOffset" || member == "GetTextAfterOffset"
        || member == "GetTextBeforeOffset")
        return sd_bus_message_append (reply, "sii", text.toRawUTF8(), 0, length) >= 0;

    if (member == "GetCharacterAtOffset")
    {
        int32_t offset = 0;
        sd_bus_message_read (message, "i", &offset);
        // The character goes out as its code point; an offset outside 0 to length-1 gives 0.
        return sd_bus_message_append (reply, "i", juce::isPositiveAndBelow (offset, length) ? (int32_t) text[offset] : 0) >= 0;
    }

    if (member == "GetNSelections")
        return sd_bus_message_append (reply, "i", 0) >= 0;

    // An empty attribute set over one run that covers 0 to length.
    if (member == "GetAttributeRun" || member == "GetAttributes")
        return sd_bus_message_append (reply, "a{ss}ii", 0, 0, length) >= 0;

    if (member == "GetDefaultAttributes" || member == "GetDefaultAttributeSet")
        return sd_bus_message_append (reply, "a{ss}", 0) >= 0;

    // Both return the whole object's area in coordinate type 0, whatever range was asked for.
    if (member == "GetCharacterExtents" || member == "GetRangeExtents")
    {
        const auto area = objects.extentsOf (objectId, 0);
        return sd_bus_message_append (reply, "iiii", area.getX(), area.getY(), area.getWidth(), area.getHeight()) >= 0;
    }

    return false;
}

// The component is held through a SafePointer, so if it is deleted before the message loop runs
// the action, nothing happens. The handler is looked up again at that point rather than taken at
// the time of the call.
void AtspiCallAnswerer::runLater (int objectId, std::function<void (juce::AccessibilityHandler&)> action)
{
    juce::Component::SafePointer<juce::Component> target { objects.componentFor (objectId) };

    juce::MessageManager::callAsync ([target, action = std::move (action)]
                                     {
                                         if (target != nullptr)
                                             if (auto* handler = target->getAccessibilityHandler())
                                                 action (*handler);
                                     });
}
