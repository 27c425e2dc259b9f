#include "window/AccessibilityBridge.h"
#include "window/AtspiCallAnswerer_linux.h"
#include "window/AtspiChangeReporter_linux.h"
#include "window/AtspiObjectTree_linux.h"
#include "window/AtspiPropertyAnswerer_linux.h"
#include "window/BusOnMessageLoop_linux.h"

//==============================================================================
/*  The window's controls as objects (AtspiObjectTree), the answers to what a screen reader asks
    of them (AtspiCallAnswerer, AtspiPropertyAnswerer) and the events that tell it what changed
    (AtspiChangeReporter), put on the accessibility bus: found and registered on here.
*/
struct AccessibilityBridge::Implementation final : private juce::AsyncUpdater
{
    explicit Implementation (juce::Component& windowToShow)
        : objects (windowToShow)
    {
        // Looked for once the message loop runs: the window comes first.
        triggerAsyncUpdate();
    }

    ~Implementation() override
    {
        cancelPendingUpdate();
        changes = nullptr;

        for (auto* slot : slots)
            sd_bus_slot_unref (slot);

        accessibilityBus = nullptr;
        sessionBus = nullptr;
    }

    void contentChanged()
    {
        if (changes != nullptr)
            changes->lookForChanges();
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

        objects.setBusName (name);
        sd_bus_message* embed = nullptr;

        if (sd_bus_message_new_method_call (accessibilityBus->get(), &embed, "org.a11y.atspi.Registry", AtspiMapping::rootPath,
                                            "org.a11y.atspi.Socket", "Embed") < 0)
            return;

        sd_bus_message_append (embed, "(so)", name, AtspiMapping::rootPath);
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

        properties.setDesktop ({ desktopName, desktopPath });
        changes = std::make_unique<AtspiChangeReporter> (*accessibilityBus, objects);
    }

    //==============================================================================
    // Where a screen reader's questions arrive: each object's path, and a cache kept empty.
    void serveObjects()
    {
        auto* bus = accessibilityBus->get();
        sd_bus_slot* slot = nullptr;

        if (sd_bus_add_fallback (bus, &slot, "/org/a11y/atspi/accessible",
                                 [] (sd_bus_message* message, void* self, sd_bus_error*)
                                 {
                                     return static_cast<AtspiCallAnswerer*> (self)->answer (message);
                                 },
                                 &answerer) >= 0)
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

    //==============================================================================
    AtspiObjectTree objects;
    AtspiPropertyAnswerer properties { objects };
    AtspiCallAnswerer answerer { objects, properties };
    std::unique_ptr<BusOnMessageLoop> sessionBus, accessibilityBus;
    std::unique_ptr<AtspiChangeReporter> changes;
    std::vector<sd_bus_slot*> slots;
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
