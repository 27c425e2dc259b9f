#include "window/AccessibilityBridge.h"
#include "window/AtspiMapping.h"
#include "window/BusOnMessageLoop_linux.h"

#include <cmath>
#include <limits>
#include <map>

namespace
{
    /** How often the bridge looks at the window for changes that the framework tells nobody
        about on Linux (a button's new text, a control enabled or hidden); only while a screen
        reader's bus is there.
    */
    constexpr int lookEveryMs = 150;

    constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
    constexpr const char* applicationInterface = "org.a11y.atspi.Application";
    constexpr const char* componentInterface = "org.a11y.atspi.Component";
    constexpr const char* actionInterface = "org.a11y.atspi.Action";
    constexpr const char* valueInterface = "org.a11y.atspi.Value";
    constexpr const char* textInterface = "org.a11y.atspi.Text";
    constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
}

//==============================================================================
struct AccessibilityBridge::Implementation final : private juce::AsyncUpdater,
                                                   private juce::FocusChangeListener,
                                                   private juce::Timer
{
    explicit Implementation (juce::Component& windowToShow)
        : window (&windowToShow)
    {
        // Looked for once the message loop runs: the window comes first.
        triggerAsyncUpdate();
    }

    ~Implementation() override
    {
        cancelPendingUpdate();
        stopTimer();

        if (registered)
            juce::Desktop::getInstance().removeFocusChangeListener (this);

        for (auto* slot : slots)
            sd_bus_slot_unref (slot);

        accessibilityBus = nullptr;
        sessionBus = nullptr;
    }

    void contentChanged()
    {
        if (registered)
            lookForChanges();
    }

    //==============================================================================
    // Finding the bus and registering: each step answers the one before, on the message loop.
    void handleAsyncUpdate() override
    {
        sd_bus* session = nullptr;

        // No session bus (ssh, a text console, CI): no screen reader to serve.
        if (sd_bus_open_user (&session) < 0)
            return;

        sessionBus = std::make_unique<BusOnMessageLoop> (session);
        call (*sessionBus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
              [] (sd_bus_message* reply, void* self, sd_bus_error*)
              {
                  static_cast<Implementation*> (self)->accessibilityBusFound (reply);
                  return 0;
              });
    }

    void accessibilityBusFound (sd_bus_message* reply)
    {
        const char* address = nullptr;

        if (sd_bus_message_is_method_error (reply, nullptr) || sd_bus_message_read (reply, "s", &address) < 0
            || address == nullptr || *address == 0)
            return;

        sd_bus* bus = nullptr;

        if (sd_bus_new (&bus) < 0)
            return;

        if (sd_bus_set_address (bus, address) < 0 || sd_bus_set_bus_client (bus, 1) < 0 || sd_bus_start (bus) < 0)
        {
            sd_bus_unref (bus);
            return;
        }

        accessibilityBus = std::make_unique<BusOnMessageLoop> (bus);
        serveObjects();

        // Any answer from the bus comes after its answer to our greeting, which names us.
        call (*accessibilityBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
              [] (sd_bus_message* answer, void* self, sd_bus_error*)
              {
                  static_cast<Implementation*> (self)->connected (answer);
                  return 0;
              });
    }

    void connected (sd_bus_message* reply)
    {
        const char* name = nullptr;

        if (sd_bus_message_is_method_error (reply, nullptr) || sd_bus_get_unique_name (accessibilityBus->get(), &name) < 0)
            return;

        uniqueName = name;
        sd_bus_message* embed = nullptr;

        if (sd_bus_message_new_method_call (accessibilityBus->get(), &embed, "org.a11y.atspi.Registry", AtspiMapping::rootPath,
                                            "org.a11y.atspi.Socket", "Embed") < 0)
            return;

        sd_bus_message_append (embed, "(so)", uniqueName.toRawUTF8(), AtspiMapping::rootPath);
        sd_bus_slot* slot = nullptr;
        sd_bus_call_async (accessibilityBus->get(), &slot, embed,
                           [] (sd_bus_message* answer, void* self, sd_bus_error*)
                           {
                               static_cast<Implementation*> (self)->embedded (answer);
                               return 0;
                           },
                           this, 0);
        sd_bus_message_unref (embed);
        keep (slot);
        accessibilityBus->pump();
    }

    void embedded (sd_bus_message* reply)
    {
        const char* desktopName = nullptr;
        const char* desktopPath = nullptr;

        if (sd_bus_message_is_method_error (reply, nullptr)
            || sd_bus_message_read (reply, "(so)", &desktopName, &desktopPath) < 0)
            return;

        desktop = { desktopName, desktopPath };
        registered = true;
        juce::Desktop::getInstance().addFocusChangeListener (this);

        // What is there now is known without events, but the window's activation and the focus
        // are told, so that a screen reader starts in the window.
        lookForChanges (false);
        startTimer (lookEveryMs);
    }

    //==============================================================================
    // The window's controls as objects on the bus.
    struct Reference
    {
        juce::String name;
        juce::String path;
    };

    struct Snapshot
    {
        juce::String name;
        AtspiMapping::Role role = AtspiMapping::roleInvalid;
        std::array<uint32_t, 2> states {};
        double value = std::numeric_limits<double>::quiet_NaN();
        juce::String text;
        std::vector<int> children;
    };

    juce::Component* componentFor (int objectId) const
    {
        if (objectId == AtspiMapping::rootId)
            return nullptr;

        const auto found = objects.find (objectId);
        return found != objects.end() ? found->second.getComponent() : nullptr;
    }

    int idFor (juce::Component& component)
    {
        const auto found = ids.find (&component);
        const auto known = found != ids.end() && componentFor (found->second) == &component;

        if (known && ! isAnnouncementOutdated (found->second, component))
            return found->second;

        const auto objectId = nextId++;
        ids[&component] = objectId;
        objects[objectId] = &component;

        if (AccessibilityBridge::announcesText (component))
            if (auto* handler = component.getAccessibilityHandler())
                announcedTexts[objectId] = textOf (*handler);

        return objectId;
    }

    /*  A control that announces its text is a new notification for each new text, which keeps
        the text it came with: a screen reader that reads it a moment later, when the next text is
        up already, still says the one it was told of.
    */
    bool isAnnouncementOutdated (int objectId, juce::Component& component) const
    {
        const auto announced = announcedTexts.find (objectId);
        auto* handler = component.getAccessibilityHandler();

        return announced != announcedTexts.end() && handler != nullptr && announced->second != textOf (*handler);
    }

    juce::String textFor (int objectId, juce::AccessibilityHandler& handler) const
    {
        const auto announced = announcedTexts.find (objectId);
        return announced != announcedTexts.end() ? announced->second : textOf (handler);
    }

    static bool isShownAsObject (juce::Component& component)
    {
        auto* handler = component.getAccessibilityHandler();

        if (handler == nullptr)
            return false;

        const auto role = handler->getRole();
        return role != juce::AccessibilityRole::ignored && role != juce::AccessibilityRole::unspecified;
    }

    /** The controls inside one, in their order on screen: a component without a role of its own
        (a panel that only holds controls) is passed through, as it says nothing to the person.
    */
    void addShownChildren (juce::Component& parent, std::vector<juce::Component*>& shown)
    {
        for (auto* child : parent.getChildren())
        {
            if (! child->isVisible())
                continue;

            if (isShownAsObject (*child))
                shown.push_back (child);
            else
                addShownChildren (*child, shown);
        }
    }

    std::vector<int> childrenOf (int objectId)
    {
        std::vector<juce::Component*> shown;

        if (objectId == AtspiMapping::rootId)
        {
            if (window != nullptr && window->isShowing())
                shown.push_back (window.getComponent());
        }
        else if (auto* component = componentFor (objectId))
        {
            addShownChildren (*component, shown);
        }

        std::vector<int> children;

        for (auto* component : shown)
            children.push_back (idFor (*component));

        return children;
    }

    int parentOf (int objectId)
    {
        auto* component = componentFor (objectId);

        if (component == nullptr || component == window.getComponent())
            return -1;

        for (auto* parent = component->getParentComponent(); parent != nullptr; parent = parent->getParentComponent())
            if (parent == window.getComponent() || isShownAsObject (*parent))
                return idFor (*parent);

        return -1;
    }

    Reference referenceTo (int objectId) const
    {
        if (objectId < 0)
            return { uniqueName, AtspiMapping::nullPath };

        return { uniqueName, AtspiMapping::pathFor (objectId) };
    }

    static juce::String textOf (juce::AccessibilityHandler& handler)
    {
        if (auto* text = handler.getTextInterface())
            return text->getText ({ 0, text->getTotalNumCharacters() });

        if (auto* value = handler.getValueInterface(); value != nullptr && ! value->getRange().isValid())
            return value->getCurrentValueAsString();

        return {};
    }

    static bool hasText (juce::AccessibilityHandler& handler)
    {
        auto* value = handler.getValueInterface();
        return handler.getTextInterface() != nullptr || (value != nullptr && ! value->getRange().isValid());
    }

    /** The value within its range; NaN for a value outside it, as a progress bar that only
        says it is busy has (the framework's -1).
    */
    static double valueOf (juce::AccessibilityHandler& handler)
    {
        auto* value = handler.getValueInterface();
        const auto range = value->getRange();
        const auto current = value->getCurrentValue();

        if (current < range.getMinimumValue() || current > range.getMaximumValue())
            return std::numeric_limits<double>::quiet_NaN();

        return current;
    }

    static bool hasNumericValue (juce::AccessibilityHandler& handler)
    {
        auto* value = handler.getValueInterface();
        return value != nullptr && value->getRange().isValid();
    }

    Snapshot snapshotOf (int objectId)
    {
        Snapshot snapshot;
        snapshot.children = childrenOf (objectId);

        if (objectId == AtspiMapping::rootId)
        {
            snapshot.role = AtspiMapping::roleApplication;
            snapshot.name = applicationName();
            return snapshot;
        }

        auto* component = componentFor (objectId);
        auto* handler = component != nullptr ? component->getAccessibilityHandler() : nullptr;

        if (handler == nullptr)
            return snapshot;

        snapshot.role = AtspiMapping::roleFor (handler->getRole(), AccessibilityBridge::announcesText (*component));
        snapshot.name = handler->getTitle();

        if (const auto announced = announcedTexts.find (objectId); announced != announcedTexts.end())
            snapshot.name = announced->second;

        // A window's title is its name, as the desktop shows it in the title bar.
        if (snapshot.name.isEmpty() && handler->getRole() == juce::AccessibilityRole::window)
            snapshot.name = component->getName();
        snapshot.text = textFor (objectId, *handler);

        if (hasNumericValue (*handler))
            snapshot.value = valueOf (*handler);

        AtspiMapping::ControlState state;
        state.framework = handler->getCurrentState();
        state.enabled = component->isEnabled();
        state.showing = component->isShowing();

        if (component->hasKeyboardFocus (false))
            state.framework = state.framework.withFocused();

        if (component == window.getComponent())
            if (auto* peer = component->getPeer())
                state.active = peer->isFocused();

        snapshot.states = AtspiMapping::stateWords (state);
        return snapshot;
    }

    static juce::String applicationName()
    {
        if (auto* application = juce::JUCEApplicationBase::getInstance())
            return application->getApplicationName();

        return {};
    }

    //==============================================================================
    // Changes, told as the protocol's events.
    void timerCallback() override
    {
        lookForChanges();
    }

    void globalFocusChanged (juce::Component*) override
    {
        lookForChanges();
    }

    static bool hasState (const Snapshot& snapshot, AtspiMapping::State state)
    {
        return (snapshot.states[state / 32] & (1u << (state % 32))) != 0;
    }

    void lookForChanges (bool tellWhatIsNew = true)
    {
        if (accessibilityBus == nullptr || ! accessibilityBus->isServed())
            return;

        std::vector<std::pair<int, AtspiMapping::Event>> events, announcements, focusEvents;
        std::vector<int> toVisit { AtspiMapping::rootId };
        std::map<int, Snapshot> seen;

        while (! toVisit.empty())
        {
            const auto objectId = toVisit.back();
            toVisit.pop_back();

            if (seen.count (objectId) != 0)
                continue;

            auto now = snapshotOf (objectId);
            toVisit.insert (toVisit.end(), now.children.begin(), now.children.end());

            if (const auto before = snapshots.find (objectId); before != snapshots.end())
                compare (objectId, before->second, now, events, focusEvents);
            else if (! tellWhatIsNew)
                forgetFocusAndActivation (now);
            else if (now.role == AtspiMapping::roleNotification && hasState (now, AtspiMapping::stateShowing))
                announcements.push_back ({ objectId, AtspiMapping::stateChanged (AtspiMapping::stateShowing, true) });

            seen[objectId] = std::move (now);
        }

        // Told of objects that are gone no more; their numbers are never given again.
        snapshots = std::move (seen);

        // The parent tells of a new notification before the notification speaks.
        for (auto* list : { &events, &announcements })
            for (auto& [objectId, event] : *list)
                send (objectId, event);

        for (auto& [objectId, event] : focusEvents)
            send (objectId, event);

        accessibilityBus->pump();
    }

    /** Taken before the first look, so that the first look tells them. */
    static void forgetFocusAndActivation (Snapshot& snapshot)
    {
        for (auto state : { AtspiMapping::stateFocused, AtspiMapping::stateActive })
            snapshot.states[state / 32] &= ~(1u << (state % 32));
    }

    void compare (int objectId, Snapshot& before, Snapshot& now,
                  std::vector<std::pair<int, AtspiMapping::Event>>& events,
                  std::vector<std::pair<int, AtspiMapping::Event>>& focusEvents)
    {
        for (size_t index = 0; index < before.children.size(); ++index)
            if (std::find (now.children.begin(), now.children.end(), before.children[index]) == now.children.end())
                events.push_back ({ objectId, AtspiMapping::childRemoved ((int) index, before.children[index]) });

        for (size_t index = 0; index < now.children.size(); ++index)
            if (std::find (before.children.begin(), before.children.end(), now.children[index]) == before.children.end())
                events.push_back ({ objectId, AtspiMapping::childAdded ((int) index, now.children[index]) });

        if (now.name != before.name)
            events.push_back ({ objectId, AtspiMapping::nameChanged (now.name) });

        if (now.text != before.text)
        {
            events.push_back ({ objectId, AtspiMapping::textRemoved (before.text) });
            events.push_back ({ objectId, AtspiMapping::textInserted (now.text) });
        }

        for (auto state : { AtspiMapping::stateEnabled, AtspiMapping::stateSensitive, AtspiMapping::stateShowing,
                            AtspiMapping::stateVisible, AtspiMapping::stateFocusable })
            if (hasState (now, state) != hasState (before, state))
                events.push_back ({ objectId, AtspiMapping::stateChanged (state, hasState (now, state)) });

        if (hasState (now, AtspiMapping::stateActive) != hasState (before, AtspiMapping::stateActive))
        {
            const auto active = hasState (now, AtspiMapping::stateActive);
            focusEvents.push_back ({ objectId, AtspiMapping::stateChanged (AtspiMapping::stateActive, active) });
            focusEvents.push_back ({ objectId, active ? AtspiMapping::windowActivated (now.name)
                                                      : AtspiMapping::windowDeactivated (now.name) });
        }

        if (hasState (now, AtspiMapping::stateFocused) != hasState (before, AtspiMapping::stateFocused))
        {
            const auto focused = hasState (now, AtspiMapping::stateFocused);
            focusEvents.push_back ({ objectId, AtspiMapping::focused (focused) });

            if (focused)
                focusEvents.push_back ({ objectId, AtspiMapping::focus() });
        }

        compareValue (objectId, before, now, events);
    }

    void compareValue (int objectId, Snapshot& before, Snapshot& now,
                       std::vector<std::pair<int, AtspiMapping::Event>>& events)
    {
        // A bar that only says "busy" has no value to tell.
        if (std::isnan (now.value))
            return;

        const auto msSinceTold = juce::Time::getMillisecondCounterHiRes() - lastProgressToldAt;

        if (! std::isnan (before.value) && ! AtspiMapping::isProgressWorthTelling (before.value, now.value, msSinceTold))
        {
            // The value last told stays the one the next is measured from.
            now.value = before.value;
            return;
        }

        lastProgressToldAt = juce::Time::getMillisecondCounterHiRes();
        events.push_back ({ objectId, AtspiMapping::valueChanged (now.value) });
    }

    void send (int objectId, const AtspiMapping::Event& event)
    {
        auto* bus = accessibilityBus->get();
        sd_bus_message* signal = nullptr;

        if (sd_bus_message_new_signal (bus, &signal, AtspiMapping::pathFor (objectId).toRawUTF8(),
                                       event.interface.toRawUTF8(), event.member.toRawUTF8()) < 0)
            return;

        sd_bus_message_append (signal, "sii", event.kind.toRawUTF8(), event.detail1, event.detail2);

        switch (event.payload)
        {
            case AtspiMapping::Event::Payload::text:
                sd_bus_message_append (signal, "v", "s", event.text.toRawUTF8());
                break;
            case AtspiMapping::Event::Payload::number:
                sd_bus_message_append (signal, "v", "d", event.number);
                break;
            case AtspiMapping::Event::Payload::child:
            {
                const auto child = referenceTo (event.childId);
                sd_bus_message_append (signal, "v", "(so)", child.name.toRawUTF8(), child.path.toRawUTF8());
                break;
            }
            case AtspiMapping::Event::Payload::none:
                sd_bus_message_append (signal, "v", "i", 0);
                break;
        }

        sd_bus_message_append (signal, "a{sv}", 0);
        sd_bus_send (bus, signal, nullptr);
        sd_bus_message_unref (signal);
    }

    //==============================================================================
    // Answering the screen reader's questions.
    void serveObjects()
    {
        auto* bus = accessibilityBus->get();
        sd_bus_slot* slot = nullptr;

        if (sd_bus_add_fallback (bus, &slot, "/org/a11y/atspi/accessible",
                                 [] (sd_bus_message* message, void* self, sd_bus_error*)
                                 {
                                     return static_cast<Implementation*> (self)->answer (message);
                                 },
                                 this) >= 0)
            keep (slot);

        if (sd_bus_add_object (bus, &slot, "/org/a11y/atspi/cache",
                               [] (sd_bus_message* message, void*, sd_bus_error*)
                               {
                                   if (! sd_bus_message_is_method_call (message, "org.a11y.atspi.Cache", "GetItems"))
                                       return 0;

                                   // Every question is answered live; nothing is cached.
                                   sd_bus_message* reply = nullptr;
                                   sd_bus_message_new_method_return (message, &reply);
                                   sd_bus_message_open_container (reply, 'a', "((so)(so)(so)iiassusau)");
                                   sd_bus_message_close_container (reply);
                                   sd_bus_send (nullptr, reply, nullptr);
                                   sd_bus_message_unref (reply);
                                   return 1;
                               },
                               this) >= 0)
            keep (slot);
    }

    int answer (sd_bus_message* message)
    {
        if (sd_bus_message_is_method_call (message, nullptr, nullptr) <= 0)
            return 0;

        const auto objectId = AtspiMapping::idFromPath (sd_bus_message_get_path (message));

        if (objectId < 0 || (objectId != AtspiMapping::rootId && componentFor (objectId) == nullptr))
            return sd_bus_reply_method_errorf (message, "org.freedesktop.DBus.Error.UnknownObject", "No such object");

        const juce::String interface (sd_bus_message_get_interface (message));
        const juce::String member (sd_bus_message_get_member (message));
        sd_bus_message* reply = nullptr;

        if (sd_bus_message_new_method_return (message, &reply) < 0)
            return 0;

        auto answered = false;

        if (interface == propertiesInterface)
            answered = answerProperties (objectId, member, message, reply);
        else if (interface == accessibleInterface)
            answered = answerAccessible (objectId, member, message, reply);
        else if (interface == applicationInterface && objectId == AtspiMapping::rootId)
            answered = answerApplication (member, reply);
        else if (interface == componentInterface)
            answered = answerComponent (objectId, member, message, reply);
        else if (interface == actionInterface)
            answered = answerAction (objectId, member, message, reply);
        else if (interface == textInterface)
            answered = answerText (objectId, member, message, reply);

        const auto result = answered ? sd_bus_send (nullptr, reply, nullptr)
                                     : sd_bus_reply_method_errorf (message, "org.freedesktop.DBus.Error.UnknownMethod",
                                                                   "%s.%s is not answered here", interface.toRawUTF8(),
                                                                   member.toRawUTF8());
        sd_bus_message_unref (reply);
        return result < 0 ? result : 1;
    }

    static void appendReference (sd_bus_message* reply, const Reference& reference)
    {
        sd_bus_message_append (reply, "(so)", reference.name.toRawUTF8(), reference.path.toRawUTF8());
    }

    juce::AccessibilityHandler* handlerFor (int objectId) const
    {
        auto* component = componentFor (objectId);
        return component != nullptr ? component->getAccessibilityHandler() : nullptr;
    }

    juce::StringArray interfacesOf (int objectId) const
    {
        juce::StringArray interfaces { accessibleInterface };

        if (objectId == AtspiMapping::rootId)
        {
            interfaces.add (applicationInterface);
            return interfaces;
        }

        interfaces.add (componentInterface);

        if (auto* handler = handlerFor (objectId))
        {
            if (! AtspiMapping::availableActions (handler->getActions()).empty())
                interfaces.add (actionInterface);

            if (hasNumericValue (*handler))
                interfaces.add (valueInterface);

            if (hasText (*handler))
                interfaces.add (textInterface);
        }

        return interfaces;
    }

    bool answerAccessible (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply)
    {
        if (member == "GetChildren")
        {
            sd_bus_message_open_container (reply, 'a', "(so)");

            for (auto child : childrenOf (objectId))
                appendReference (reply, referenceTo (child));

            sd_bus_message_close_container (reply);
            return true;
        }

        if (member == "GetChildAtIndex")
        {
            int32_t index = 0;
            sd_bus_message_read (message, "i", &index);
            const auto children = childrenOf (objectId);
            appendReference (reply, referenceTo (juce::isPositiveAndBelow (index, (int) children.size()) ? children[(size_t) index] : -1));
            return true;
        }

        if (member == "GetIndexInParent")
        {
            const auto parent = parentOf (objectId);
            const auto siblings = objectId == AtspiMapping::rootId ? std::vector<int>() : childrenOf (parent < 0 ? AtspiMapping::rootId : parent);
            const auto found = std::find (siblings.begin(), siblings.end(), objectId);
            return sd_bus_message_append (reply, "i", found != siblings.end() ? (int32_t) (found - siblings.begin()) : -1) >= 0;
        }

        if (member == "GetRelationSet")
            return sd_bus_message_append (reply, "a(ua(so))", 0) >= 0;

        if (member == "GetRole")
            return sd_bus_message_append (reply, "u", (uint32_t) snapshotOf (objectId).role) >= 0;

        if (member == "GetRoleName" || member == "GetLocalizedRoleName")
            return sd_bus_message_append (reply, "s", AtspiMapping::roleName (snapshotOf (objectId).role).toRawUTF8()) >= 0;

        if (member == "GetState")
        {
            const auto states = objectId == AtspiMapping::rootId ? std::array<uint32_t, 2> {} : snapshotOf (objectId).states;
            return sd_bus_message_append_array (reply, 'u', states.data(), sizeof (states)) >= 0;
        }

        if (member == "GetAttributes")
            return sd_bus_message_append (reply, "a{ss}", 1, "toolkit", "JUCE") >= 0;

        if (member == "GetApplication")
        {
            appendReference (reply, referenceTo (AtspiMapping::rootId));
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

    bool answerApplication (const juce::String& member, sd_bus_message* reply)
    {
        if (member == "GetLocale")
            return sd_bus_message_append (reply, "s", "") >= 0;

        if (member == "GetApplicationBusAddress")
            return sd_bus_message_append (reply, "s", "") >= 0;

        return member == "RegisterEventListener" || member == "DeregisterEventListener";
    }

    juce::Rectangle<int> extentsOf (int objectId, uint32_t coordinateType) const
    {
        auto* component = componentFor (objectId);

        if (component == nullptr || ! component->isShowing())
            return {};

        auto bounds = component->getScreenBounds();

        // Relative to the window (1) or to its parent (2) instead of the screen (0).
        if (coordinateType != 0 && window != nullptr)
            bounds = bounds - window->getScreenPosition();

        const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (bounds);
        const auto scale = display != nullptr ? display->scale : 1.0;
        return (bounds.toDouble() * scale).toNearestInt();
    }

    bool answerComponent (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply)
    {
        if (member == "GetExtents")
        {
            uint32_t coordinateType = 0;
            sd_bus_message_read (message, "u", &coordinateType);
            const auto area = extentsOf (objectId, coordinateType);
            return sd_bus_message_append (reply, "(iiii)", area.getX(), area.getY(), area.getWidth(), area.getHeight()) >= 0;
        }

        if (member == "GetPosition")
        {
            uint32_t coordinateType = 0;
            sd_bus_message_read (message, "u", &coordinateType);
            const auto area = extentsOf (objectId, coordinateType);
            return sd_bus_message_append (reply, "ii", area.getX(), area.getY()) >= 0;
        }

        if (member == "GetSize")
        {
            const auto area = extentsOf (objectId, 0);
            return sd_bus_message_append (reply, "ii", area.getWidth(), area.getHeight()) >= 0;
        }

        if (member == "Contains")
            return sd_bus_message_append (reply, "b", 0) >= 0;

        if (member == "GetAccessibleAtPoint")
        {
            appendReference (reply, referenceTo (-1));
            return true;
        }

        if (member == "GetLayer")    // the window's layer for the frame, a widget's for its controls
            return sd_bus_message_append (reply, "u", componentFor (objectId) == window.getComponent() ? 7u : 3u) >= 0;

        if (member == "GetMDIZOrder")
            return sd_bus_message_append (reply, "n", (int16_t) 0) >= 0;

        if (member == "GetAlpha")
            return sd_bus_message_append (reply, "d", 1.0) >= 0;

        if (member == "GrabFocus")
        {
            runLater (objectId, [] (juce::AccessibilityHandler& handler) { handler.grabFocus(); });
            return sd_bus_message_append (reply, "b", 1) >= 0;
        }

        return false;
    }

    bool answerAction (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply)
    {
        auto* handler = handlerFor (objectId);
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

            return sd_bus_message_append (reply, "b", valid ? 1 : 0) >= 0;
        }

        return false;
    }

    bool answerText (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply)
    {
        auto* handler = handlerFor (objectId);
        const auto text = handler != nullptr ? textFor (objectId, *handler) : juce::String();
        const auto length = text.length();

        if (member == "GetText")
        {
            int32_t start = 0, end = -1;
            sd_bus_message_read (message, "ii", &start, &end);
            start = juce::jlimit (0, length, (int) start);
            end = end < 0 ? length : juce::jlimit (start, length, (int) end);
            return sd_bus_message_append (reply, "s", text.substring (start, end).toRawUTF8()) >= 0;
        }

        if (member == "GetTextAtOffset" || member == "GetStringAtOffset" || member == "GetTextAfterOffset"
            || member == "GetTextBeforeOffset")
            return sd_bus_message_append (reply, "sii", text.toRawUTF8(), 0, length) >= 0;

        if (member == "GetCharacterAtOffset")
        {
            int32_t offset = 0;
            sd_bus_message_read (message, "i", &offset);
            return sd_bus_message_append (reply, "i", juce::isPositiveAndBelow (offset, length) ? (int32_t) text[offset] : 0) >= 0;
        }

        if (member == "GetNSelections")
            return sd_bus_message_append (reply, "i", 0) >= 0;

        if (member == "GetAttributeRun" || member == "GetAttributes")
            return sd_bus_message_append (reply, "a{ss}ii", 0, 0, length) >= 0;

        if (member == "GetDefaultAttributes" || member == "GetDefaultAttributeSet")
            return sd_bus_message_append (reply, "a{ss}", 0) >= 0;

        if (member == "GetCharacterExtents" || member == "GetRangeExtents")
        {
            const auto area = extentsOf (objectId, 0);
            return sd_bus_message_append (reply, "iiii", area.getX(), area.getY(), area.getWidth(), area.getHeight()) >= 0;
        }

        return false;
    }

    bool answerProperties (int objectId, const juce::String& member, sd_bus_message* message, sd_bus_message* reply)
    {
        const char* interface = nullptr;

        if (member == "Get")
        {
            const char* property = nullptr;

            if (sd_bus_message_read (message, "ss", &interface, &property) < 0)
                return false;

            return appendProperty (objectId, interface, property, reply);
        }

        if (member == "GetAll")
        {
            if (sd_bus_message_read (message, "s", &interface) < 0)
                return false;

            sd_bus_message_open_container (reply, 'a', "{sv}");

            for (auto& property : propertiesOf (interface))
            {
                sd_bus_message_open_container (reply, 'e', "sv");
                sd_bus_message_append (reply, "s", property.toRawUTF8());
                appendProperty (objectId, interface, property, reply);
                sd_bus_message_close_container (reply);
            }

            sd_bus_message_close_container (reply);
            return true;
        }

        // The registry gives the application its number; nothing else is written.
        return member == "Set";
    }

    static juce::StringArray propertiesOf (const juce::String& interface)
    {
        if (interface == accessibleInterface)
            return { "Name", "Description", "Parent", "ChildCount", "Locale", "AccessibleId" };

        if (interface == applicationInterface)
            return { "ToolkitName", "Version", "AtspiVersion", "Id" };

        if (interface == actionInterface)
            return { "NActions" };

        if (interface == valueInterface)
            return { "MinimumValue", "MaximumValue", "MinimumIncrement", "CurrentValue", "Text" };

        if (interface == textInterface)
            return { "CharacterCount", "CaretOffset" };

        return {};
    }

    bool appendProperty (int objectId, const juce::String& interface, const juce::String& property, sd_bus_message* reply)
    {
        auto* handler = handlerFor (objectId);
        const auto isRoot = objectId == AtspiMapping::rootId;

        if (interface == accessibleInterface)
        {
            if (property == "Name")
                return sd_bus_message_append (reply, "v", "s", snapshotOf (objectId).name.toRawUTF8()) >= 0;

            if (property == "Description")
                return sd_bus_message_append (reply, "v", "s", handler != nullptr ? handler->getDescription().toRawUTF8() : "") >= 0;

            if (property == "Parent")
            {
                const auto parent = isRoot ? desktop : referenceTo (parentOf (objectId) < 0 ? AtspiMapping::rootId : parentOf (objectId));
                return sd_bus_message_append (reply, "v", "(so)", parent.name.toRawUTF8(), parent.path.toRawUTF8()) >= 0;
            }

            if (property == "ChildCount")
                return sd_bus_message_append (reply, "v", "i", (int32_t) childrenOf (objectId).size()) >= 0;

            if (property == "Locale" || property == "AccessibleId")
                return sd_bus_message_append (reply, "v", "s", "") >= 0;
        }

        if (interface == applicationInterface && isRoot)
        {
            if (property == "ToolkitName")
                return sd_bus_message_append (reply, "v", "s", "JUCE") >= 0;

            if (property == "Version")
                return sd_bus_message_append (reply, "v", "s", JUCE_STRINGIFY (JUCE_MAJOR_VERSION) "." JUCE_STRINGIFY (JUCE_MINOR_VERSION)) >= 0;

            if (property == "AtspiVersion")
                return sd_bus_message_append (reply, "v", "s", "2.1") >= 0;

            if (property == "Id")
                return sd_bus_message_append (reply, "v", "i", 0) >= 0;
        }

        if (interface == actionInterface && property == "NActions")
        {
            const auto count = handler != nullptr ? AtspiMapping::availableActions (handler->getActions()).size() : 0;
            return sd_bus_message_append (reply, "v", "i", (int32_t) count) >= 0;
        }

        if (interface == valueInterface && handler != nullptr && hasNumericValue (*handler))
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
                const auto current = valueOf (*handler);
                return sd_bus_message_append (reply, "v", "d", std::isnan (current) ? range.getMinimumValue() : current) >= 0;
            }

            if (property == "Text")
                return sd_bus_message_append (reply, "v", "s", value->getCurrentValueAsString().toRawUTF8()) >= 0;
        }

        if (interface == textInterface && handler != nullptr)
        {
            if (property == "CharacterCount")
                return sd_bus_message_append (reply, "v", "i", (int32_t) textFor (objectId, *handler).length()) >= 0;

            if (property == "CaretOffset")
                return sd_bus_message_append (reply, "v", "i", 0) >= 0;
        }

        return false;
    }

    //==============================================================================
    void runLater (int objectId, std::function<void (juce::AccessibilityHandler&)> action)
    {
        juce::Component::SafePointer<juce::Component> target { componentFor (objectId) };

        juce::MessageManager::callAsync ([target, action = std::move (action)]
                                         {
                                             if (target != nullptr)
                                                 if (auto* handler = target->getAccessibilityHandler())
                                                     action (*handler);
                                         });
    }

    void call (BusOnMessageLoop& bus, const char* destination, const char* path, const char* interface,
               const char* member, sd_bus_message_handler_t callback)
    {
        sd_bus_slot* slot = nullptr;

        if (sd_bus_call_method_async (bus.get(), &slot, destination, path, interface, member, callback, this, "") >= 0)
            keep (slot);

        bus.pump();
    }

    /** Slots end with the bridge, so that no answer reaches a bridge that is gone. */
    void keep (sd_bus_slot* slot)
    {
        if (slot != nullptr)
            slots.push_back (slot);
    }

    juce::Component::SafePointer<juce::Component> window;
    std::unique_ptr<BusOnMessageLoop> sessionBus, accessibilityBus;
    std::vector<sd_bus_slot*> slots;
    juce::String uniqueName;
    Reference desktop;
    bool registered = false;

    std::map<int, juce::Component::SafePointer<juce::Component>> objects;
    std::map<juce::Component*, int> ids;
    int nextId = AtspiMapping::rootId + 1;
    std::map<int, juce::String> announcedTexts;
    std::map<int, Snapshot> snapshots;
    double lastProgressToldAt = 0.0;
};

//==============================================================================
AccessibilityBridge::AccessibilityBridge (juce::Component& window)
    : implementation (std::make_unique<Implementation> (window))
{
}

AccessibilityBridge::~AccessibilityBridge() = default;

void AccessibilityBridge::contentChanged()
{
    implementation->contentChanged();
}
