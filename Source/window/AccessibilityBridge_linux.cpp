#include "window/AccessibilityBridge.h"
#include "window/AtspiCallAnswerer_linux.h"
#include "window/AtspiChangeReporter_linux.h"
#include "window/AtspiObjectTree_linux.h"
#include "window/AtspiPropertyAnswerer_linux.h"
#include "window/BusOnMessageLoop_linux.h"

namespace
{
    constexpr const char* launcherName = "org.a11y.Bus";
    constexpr const char* launcherPath = "/org/a11y/bus";
    constexpr const char* statusInterface = "org.a11y.Status";
    constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

    /** The two switches of org.a11y.Status, as far as they are known. */
    struct AssistiveTechnologyStatus
    {
        bool isEnabled = false;
        bool screenReaderEnabled = false;

        bool wantsTheWindow() const noexcept    { return isEnabled || screenReaderEnabled; }
    };

    /** Reads the properties' dictionary (a{sv}) of a GetAll answer or a PropertiesChanged
        signal into what is known; false when the message holds no such dictionary.
    */
    bool readStatus (sd_bus_message* message, AssistiveTechnologyStatus& status)
    {
        if (sd_bus_message_enter_container (message, 'a', "{sv}") <= 0)
            return false;

        while (sd_bus_message_enter_container (message, 'e', "sv") > 0)
        {
            const char* name = nullptr;
            int value = 0;

            if (sd_bus_message_read (message, "s", &name) < 0)
                return false;

            const auto known = juce::String (name) == "IsEnabled" || juce::String (name) == "ScreenReaderEnabled";

            if (known && sd_bus_message_read (message, "v", "b", &value) >= 0)
                (juce::String (name) == "IsEnabled" ? status.isEnabled : status.screenReaderEnabled) = value != 0;
            else if (sd_bus_message_skip (message, "v") < 0)
                return false;

            sd_bus_message_exit_container (message);
        }

        return sd_bus_message_exit_container (message) >= 0;
    }
}

//==============================================================================
/*  The window's controls as objects (AtspiObjectTree), the answers to what a screen reader asks
    of them (AtspiCallAnswerer, AtspiPropertyAnswerer) and the events that tell it what changed
    (AtspiChangeReporter), put on the accessibility bus while assistive technology is on: the
    desktop's switches (org.a11y.Status, on the session bus) are followed here, and the window
    registers and leaves as they change.

    Every step answers the one before on the message loop; what changes the state of things (a
    switch, a bus that ended) is settled in handleAsyncUpdate, outside any sd-bus callback.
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
        stay = nullptr;
        sd_bus_slot_unref (statusWatch);
        sd_bus_slot_unref (statusQuestion);
        sessionBus = nullptr;
    }

    void contentChanged()
    {
        if (stay != nullptr && stay->changes != nullptr)
            stay->changes->lookForChanges();
    }

    bool isOnTheBus() const
    {
        return stay != nullptr && stay->changes != nullptr && stay->bus->isServed();
    }

    //==============================================================================
    void handleAsyncUpdate() override
    {
        if (sessionBus == nullptr)
        {
            watchStatus();
            return;
        }

        if (stay != nullptr && (stay->ended || ! status.wantsTheWindow()))
            stay = nullptr;   // closes its connection: the registry forgets the window

        if (stay == nullptr && status.wantsTheWindow() && ! waitingForNewStatus)
            join();
    }

    //==============================================================================
    // The desktop's switches. No session bus (ssh, a text console, CI): no screen reader to serve.
    void watchStatus()
    {
        sd_bus* session = nullptr;

        if (sd_bus_open_user (&session) < 0)
            return;

        sessionBus = std::make_unique<BusOnMessageLoop> (session);

        // Watched before the first question, so that no change falls between the two.
        sd_bus_match_signal_async (session, &statusWatch, nullptr, launcherPath, propertiesInterface, "PropertiesChanged",
                                   [] (sd_bus_message* signal, void* self, sd_bus_error*)
                                   {
                                       static_cast<Implementation*> (self)->statusChanged (signal);
                                       return 0;
                                   },
                                   nullptr, this);
        askForStatus();
    }

    /** A question still unanswered is dropped: the new answer tells the same, and later. */
    void askForStatus()
    {
        statusQuestion = sd_bus_slot_unref (statusQuestion);
        sd_bus_call_method_async (sessionBus->get(), &statusQuestion, launcherName, launcherPath, propertiesInterface,
                                  "GetAll",
                                  [] (sd_bus_message* reply, void* self, sd_bus_error*)
                                  {
                                      static_cast<Implementation*> (self)->statusRead (reply);
                                      return 0;
                                  },
                                  this, "s", statusInterface);
        sessionBus->pump();
    }

    // Without the launcher (a desktop without accessibility services) the answer is an error,
    // and nothing is there to serve until it says otherwise.
    void statusRead (sd_bus_message* reply)
    {
        if (! sd_bus_message_is_method_error (reply, nullptr) && readStatus (reply, status))
            settle();
    }

    void statusChanged (sd_bus_message* signal)
    {
        const char* interface = nullptr;

        if (sd_bus_message_read (signal, "s", &interface) < 0 || juce::String (interface) != statusInterface)
            return;

        if (! readStatus (signal, status))
            return;

        // A switch named without its value is asked for.
        if (sd_bus_message_enter_container (signal, 'a', "s") > 0 && sd_bus_message_at_end (signal, false) == 0)
            askForStatus();

        // A bus that ended is joined again only at the desktop's next word.
        waitingForNewStatus = false;
        settle();
    }

    void settle()
    {
        triggerAsyncUpdate();
    }

    //==============================================================================
    /** One stay on the accessibility bus, from the question for its address until assistive
        technology is off or the bus has gone: its end closes the connection, so that the
        registry forgets the window, and drops every answer still to come.
    */
    struct Stay
    {
        ~Stay()
        {
            changes = nullptr;

            for (auto* slot : slots)
                sd_bus_slot_unref (slot);

            bus = nullptr;
        }

        /** Slots end with the stay, so that no answer reaches a stay that is over. */
        void keep (sd_bus_slot* slot)
        {
            if (slot != nullptr)
                slots.push_back (slot);
        }

        std::unique_ptr<BusOnMessageLoop> bus;
        std::unique_ptr<AtspiChangeReporter> changes;
        std::vector<sd_bus_slot*> slots;
        bool ended = false;
    };

    void join()
    {
        stay = std::make_unique<Stay>();
        sd_bus_slot* slot = nullptr;

        if (sd_bus_call_method_async (sessionBus->get(), &slot, launcherName, launcherPath, launcherName, "GetAddress",
                                      [] (sd_bus_message* reply, void* self, sd_bus_error*)
                                      {
                                          static_cast<Implementation*> (self)->accessibilityBusFound (reply);
                                          return 0;
                                      },
                                      this, "") >= 0)
            stay->keep (slot);

        sessionBus->pump();
    }

    void accessibilityBusFound (sd_bus_message* reply)
    {
        const char* address = nullptr;

        if (sd_bus_message_is_method_error (reply, nullptr) || sd_bus_message_read (reply, "s", &address) < 0
            || address == nullptr || *address == 0)
            return leave();

        sd_bus* bus = nullptr;

        if (sd_bus_new (&bus) < 0)
            return leave();

        if (sd_bus_set_address (bus, address) < 0 || sd_bus_set_bus_client (bus, 1) < 0 || sd_bus_start (bus) < 0)
        {
            sd_bus_unref (bus);
            return leave();
        }

        stay->bus = std::make_unique<BusOnMessageLoop> (bus);
        stay->bus->onEnded = [this] { leave(); };
        serveObjects();

        // Any answer from the bus comes after its answer to our greeting, which names us.
        call (*stay->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
              [] (sd_bus_message* answer, void* self, sd_bus_error*)
              {
                  static_cast<Implementation*> (self)->connected (answer);
                  return 0;
              });
    }

    void connected (sd_bus_message* reply)
    {
        const char* name = nullptr;

        if (sd_bus_message_is_method_error (reply, nullptr) || sd_bus_get_unique_name (stay->bus->get(), &name) < 0)
            return leave();

        objects.setBusName (name);
        sd_bus_message* embed = nullptr;

        if (sd_bus_message_new_method_call (stay->bus->get(), &embed, "org.a11y.atspi.Registry", AtspiMapping::rootPath,
                                            "org.a11y.atspi.Socket", "Embed") < 0)
            return leave();

        sd_bus_message_append (embed, "(so)", name, AtspiMapping::rootPath);
        sd_bus_slot* slot = nullptr;
        sd_bus_call_async (stay->bus->get(), &slot, embed,
                           [] (sd_bus_message* answer, void* self, sd_bus_error*)
                           {
                               static_cast<Implementation*> (self)->embedded (answer);
                               return 0;
                           },
                           this, 0);
        sd_bus_message_unref (embed);
        stay->keep (slot);
        stay->bus->pump();
    }

    void embedded (sd_bus_message* reply)
    {
        const char* desktopName = nullptr;
        const char* desktopPath = nullptr;

        if (sd_bus_message_is_method_error (reply, nullptr)
            || sd_bus_message_read (reply, "(so)", &desktopName, &desktopPath) < 0)
            return leave();

        properties.setDesktop ({ desktopName, desktopPath });
        stay->changes = std::make_unique<AtspiChangeReporter> (*stay->bus, objects);
    }

    /** The bus went, or would not have the window: the stay ends, and the window joins again only
        once the desktop's switches change.
    */
    void leave()
    {
        stay->ended = true;
        waitingForNewStatus = true;
        settle();
    }

    //==============================================================================
    // Where a screen reader's questions arrive: each object's path, and a cache kept empty.
    void serveObjects()
    {
        auto* bus = stay->bus->get();
        sd_bus_slot* slot = nullptr;

        if (sd_bus_add_fallback (bus, &slot, "/org/a11y/atspi/accessible",
                                 [] (sd_bus_message* message, void* self, sd_bus_error*)
                                 {
                                     return static_cast<AtspiCallAnswerer*> (self)->answer (message);
                                 },
                                 &answerer) >= 0)
            stay->keep (slot);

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
            stay->keep (slot);
    }

    void call (BusOnMessageLoop& bus, const char* destination, const char* path, const char* interface,
               const char* member, sd_bus_message_handler_t callback)
    {
        sd_bus_slot* slot = nullptr;

        if (sd_bus_call_method_async (bus.get(), &slot, destination, path, interface, member, callback, this, "") >= 0)
            stay->keep (slot);

        bus.pump();
    }

    //==============================================================================
    AtspiObjectTree objects;
    AtspiPropertyAnswerer properties { objects };
    AtspiCallAnswerer answerer { objects, properties };

    std::unique_ptr<BusOnMessageLoop> sessionBus;
    sd_bus_slot* statusWatch = nullptr;
    sd_bus_slot* statusQuestion = nullptr;
    AssistiveTechnologyStatus status;
    bool waitingForNewStatus = false;

    std::unique_ptr<Stay> stay;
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

bool AccessibilityBridge::isOnTheBus() const
{
    return implementation->isOnTheBus();
}
