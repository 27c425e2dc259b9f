#include "update/FirmwareUpdaterTestAccess.h"
#include "window/AccessibilityBridge.h"
#include "window/ApplicationWindow.h"
#include "window/AtspiMapping.h"
#include "window/BusOnMessageLoop_linux.h"
#include "window/MainComponentTestAccess.h"
#include "MessageLoop.h"
#include "PrivateBus.h"
#include "ThreadWakeups.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <X11/Xlib.h>

// Xlib's name for its key event would hide the framework's KeyPress class.
#undef KeyPress

//==============================================================================
// The Linux bridge against a desktop of the test's own, on a real X display (the framework gives
// a control an accessibility handler only in a window): a session bus where a stand-in launcher
// answers for org.a11y.Status and the accessibility bus's address, and that accessibility bus,
// where a stand-in registry notes who registers and every event sent. Both are served on the
// message loop, as the bridge is.
namespace
{
    struct Event
    {
        std::string path, interface, member, kind;
        int detail1 = 0;
        double number = 0.0;

        /** "Object.StateChanged focused 1": the event's interface, less its common start, its
            member, its kind and its first detail.
        */
        std::string what() const
        {
            return interface.substr (interface.rfind ('.') + 1) + "." + member + (kind.empty() ? "" : " " + kind)
                 + " " + std::to_string (detail1);
        }
    };

    sd_bus* connectTo (const std::string& address)
    {
        sd_bus* bus = nullptr;

        if (sd_bus_new (&bus) < 0)
            return nullptr;

        if (sd_bus_set_address (bus, address.c_str()) < 0 || sd_bus_set_bus_client (bus, 1) < 0 || sd_bus_start (bus) < 0)
            return sd_bus_unref (bus);

        return bus;
    }

    void answerEmpty (sd_bus_message* call)
    {
        sd_bus_reply_method_return (call, "");
    }

    //==============================================================================
    class StandInDesktop final
    {
    public:
        explicit StandInDesktop (const juce::File& directory)
            : sessionDaemon (directory.getChildFile ("session").getFullPathName().toStdString()),
              accessibilityDaemon (directory.getChildFile ("accessibility").getFullPathName().toStdString())
        {
        }

        ~StandInDesktop()
        {
            endAccessibilityBus();
            session = nullptr;
        }

        bool start()
        {
            if (! sessionDaemon.isReady() || ! accessibilityDaemon.isReady())
                return false;

            auto* sessionBus = connectTo (sessionDaemon.address());
            auto* registryBus = connectTo (accessibilityDaemon.address());

            if (sessionBus == nullptr || registryBus == nullptr
                || sd_bus_request_name (sessionBus, "org.a11y.Bus", 0) < 0
                || sd_bus_request_name (registryBus, "org.a11y.atspi.Registry", 0) < 0)
                return false;

            add (sd_bus_add_object (sessionBus, nullptr, "/org/a11y/bus", launcherCall, this));
            add (sd_bus_add_object (registryBus, nullptr, AtspiMapping::rootPath, registryCall, this));

            for (const char* kind : { "Object", "Window", "Focus" })
                add (sd_bus_add_match (registryBus, nullptr,
                                       ("type='signal',interface='org.a11y.atspi.Event." + std::string (kind) + "'").c_str(),
                                       eventSeen, this));

            add (sd_bus_add_match (registryBus, nullptr, "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'",
                                   nameChanged, this));

            session = std::make_unique<BusOnMessageLoop> (sessionBus);
            registry = std::make_unique<BusOnMessageLoop> (registryBus);
            return started;
        }

        std::string sessionAddress() const    { return sessionDaemon.address(); }

        /** The desktop's switches change, as a screen reader that starts or ends turns them. */
        void setStatus (bool isEnabled, bool screenReaderEnabled)
        {
            status = { isEnabled, screenReaderEnabled };
            sd_bus_message* signal = nullptr;
            sd_bus_message_new_signal (session->get(), &signal, "/org/a11y/bus", "org.freedesktop.DBus.Properties", "PropertiesChanged");
            sd_bus_message_append (signal, "sa{sv}as", "org.a11y.Status", 2, "IsEnabled", "b", (int) isEnabled,
                                   "ScreenReaderEnabled", "b", (int) screenReaderEnabled, 0);
            sd_bus_send (session->get(), signal, nullptr);
            sd_bus_message_unref (signal);
            session->pump();
        }

        /** The accessibility bus goes away, with every connection to it. */
        void endAccessibilityBus()
        {
            registry = nullptr;
            accessibilityDaemon.end();
        }

        /** What a client of the bus reads off an object: its role and name ("push button START"). */
        std::string describe (const std::string& path)
        {
            return ask (path, AtspiMapping::accessibleInterface, "GetRoleName") + " " + askName (path);
        }

        int statusQuestions = 0;
        std::vector<std::string> registered;
        std::set<std::string> gone;
        std::vector<Event> events;

    private:
        //==============================================================================
        static int launcherCall (sd_bus_message* call, void* self, sd_bus_error*)
        {
            auto& desktop = *static_cast<StandInDesktop*> (self);

            if (sd_bus_message_is_method_call (call, "org.a11y.Bus", "GetAddress"))
                return sd_bus_reply_method_return (call, "s", desktop.accessibilityDaemon.address().c_str());

            if (sd_bus_message_is_method_call (call, "org.freedesktop.DBus.Properties", "GetAll"))
            {
                ++desktop.statusQuestions;
                return sd_bus_reply_method_return (call, "a{sv}", 2, "IsEnabled", "b", (int) desktop.status.first,
                                                   "ScreenReaderEnabled", "b", (int) desktop.status.second);
            }

            return 0;
        }

        static int registryCall (sd_bus_message* call, void* self, sd_bus_error*)
        {
            if (! sd_bus_message_is_method_call (call, "org.a11y.atspi.Socket", "Embed"))
                return 0;

            static_cast<StandInDesktop*> (self)->registered.push_back (sd_bus_message_get_sender (call));
            return sd_bus_reply_method_return (call, "(so)", "org.a11y.atspi.Registry", AtspiMapping::rootPath);
        }

        static int eventSeen (sd_bus_message* signal, void* self, sd_bus_error*)
        {
            Event event;
            event.path = sd_bus_message_get_path (signal);
            event.interface = sd_bus_message_get_interface (signal);
            event.member = sd_bus_message_get_member (signal);
            const char* kind = nullptr;
            int32_t detail2 = 0;
            sd_bus_message_read (signal, "sii", &kind, &event.detail1, &detail2);
            event.kind = kind != nullptr ? kind : "";

            const char* contents = nullptr;

            if (sd_bus_message_peek_type (signal, nullptr, &contents) > 0 && std::string (contents) == "d")
                sd_bus_message_read (signal, "v", "d", &event.number);

            static_cast<StandInDesktop*> (self)->events.push_back (event);
            return 0;
        }

        static int nameChanged (sd_bus_message* signal, void* self, sd_bus_error*)
        {
            const char *name = nullptr, *before = nullptr, *after = nullptr;

            if (sd_bus_message_read (signal, "sss", &name, &before, &after) >= 0 && *after == 0)
                static_cast<StandInDesktop*> (self)->gone.insert (name);

            return 0;
        }

        //==============================================================================
        /** A call to the window's objects, answered on the message loop as everything is. */
        std::string ask (const std::string& path, const char* interface, const char* member)
        {
            struct Answer { bool arrived = false; std::string text; } answer;
            sd_bus_slot* slot = nullptr;

            sd_bus_call_method_async (registry->get(), &slot, registered.back().c_str(), path.c_str(), interface, member,
                                      [] (sd_bus_message* reply, void* userData, sd_bus_error*)
                                      {
                                          auto& result = *static_cast<Answer*> (userData);
                                          const char* text = nullptr;
                                          result.text = sd_bus_message_read (reply, "s", &text) >= 0 ? text : "(none)";
                                          result.arrived = true;
                                          return 0;
                                      },
                                      &answer, "");
            registry->pump();
            runMessageLoopUntil ([&] { return answer.arrived; });
            sd_bus_slot_unref (slot);
            return answer.text;
        }

        std::string askName (const std::string& path)
        {
            struct Answer { bool arrived = false; std::string text; } answer;
            sd_bus_slot* slot = nullptr;

            sd_bus_call_method_async (registry->get(), &slot, registered.back().c_str(), path.c_str(),
                                      "org.freedesktop.DBus.Properties", "Get",
                                      [] (sd_bus_message* reply, void* userData, sd_bus_error*)
                                      {
                                          auto& result = *static_cast<Answer*> (userData);
                                          const char* text = nullptr;
                                          result.text = sd_bus_message_read (reply, "v", "s", &text) >= 0 ? text : "(none)";
                                          result.arrived = true;
                                          return 0;
                                      },
                                      &answer, "ss", AtspiMapping::accessibleInterface, "Name");
            registry->pump();
            runMessageLoopUntil ([&] { return answer.arrived; });
            sd_bus_slot_unref (slot);
            return answer.text;
        }

        void add (int result)
        {
            started = started && result >= 0;
        }

        PrivateBus sessionDaemon, accessibilityDaemon;
        std::unique_ptr<BusOnMessageLoop> session, registry;
        std::pair<bool, bool> status { false, false };
        bool started = true;
    };

    //==============================================================================
    /** Settings under which a run finds no device and ends at once, without any network. */
    UpdaterSettings nothingConnected (const juce::File& directory)
    {
        UpdaterSettings settings;
        settings.deviceLocations.sysfsRoot = directory.getFullPathName().toStdString();
        settings.deviceLocations.mountTable = directory.getChildFile ("mountinfo").getFullPathName().toStdString();
        settings.deviceLocations.volumesDirectory = directory.getFullPathName().toStdString();
        settings.firmwareAddress = "https://127.0.0.1:9/never-asked";
        return settings;
    }

    bool hasDisplay()
    {
        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    /** The application's window with its bridge, on the stand-in desktop: the session bus is the
        one the desktop gives the program (DBUS_SESSION_BUS_ADDRESS), for as long as this lives.

        The window is the application's document window, or the panel alone on the desktop: a
        document window keeps a timer of the framework's own that checks the focus now and then
        for ever, where the panel alone lets the process rest.
    */
    struct WindowOnTheDesktop
    {
        enum class Kind { documentWindow, panelAlone };

        explicit WindowOnTheDesktop (Kind kind = Kind::documentWindow)
        {
            directory.createDirectory();
            started = desktop.start();

            if (const auto* previous = std::getenv ("DBUS_SESSION_BUS_ADDRESS"))
                previousAddress = previous;

            setenv ("DBUS_SESSION_BUS_ADDRESS", desktop.sessionAddress().c_str(), 1);
            component = std::make_unique<MainComponent> (nothingConnected (directory));

            if (kind == Kind::documentWindow)
            {
                window = std::make_unique<ApplicationWindow> (*component);
                bridge = std::make_unique<AccessibilityBridge> (window->window);
            }
            else
            {
                component->setVisible (true);
                component->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
                bridge = std::make_unique<AccessibilityBridge> (*component);
            }

            component->onContentChanged = [this] { bridge->contentChanged(); };
        }

        ~WindowOnTheDesktop()
        {
            bridge = nullptr;
            window = nullptr;
            component = nullptr;
            runMessageLoopFor (20);

            if (previousAddress.empty())
                unsetenv ("DBUS_SESSION_BUS_ADDRESS");
            else
                setenv ("DBUS_SESSION_BUS_ADDRESS", previousAddress.c_str(), 1);

            directory.deleteRecursively();
        }

        bool takeDesktopFocus()
        {
            if (window != nullptr)
                return window->takeDesktopFocus();

            const auto focused = runMessageLoopUntil ([this]
                                                      {
                                                          auto* peer = component->getPeer();
                                                          peer->grabFocus();
                                                          return peer->isFocused();
                                                      });
            component->grabKeyboardFocus();
            return focused;
        }

        /** Registered, and told of the window's focus. */
        bool registerWithTheFocus()
        {
            if (! takeDesktopFocus())
                return false;

            desktop.setStatus (false, true);
            return runMessageLoopUntil ([this] { return bridge->isOnTheBus() && seen ("Focus.Focus"); });
        }

        bool seen (const std::string& what) const
        {
            for (const auto& event : desktop.events)
                if (event.what().rfind (what, 0) == 0)
                    return true;

            return false;
        }

        juce::File directory { juce::File::createTempFile ("bridge") };
        StandInDesktop desktop { directory };
        bool started = false;
        std::string previousAddress;
        std::unique_ptr<MainComponent> component;
        std::unique_ptr<ApplicationWindow> window;
        std::unique_ptr<AccessibilityBridge> bridge;
    };
}

//==============================================================================
// The window joins the accessibility bus only while the desktop says that assistive technology
// is on, and leaves it when that is turned off: a desktop with the bus and nobody to use it (as
// every GNOME desktop has) costs the window nothing.
TEST (AccessibilityBridge, IsOnTheBusOnlyWhileAssistiveTechnologyIsOn)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    WindowOnTheDesktop desktopWindow;
    ASSERT_TRUE (desktopWindow.started);
    auto& desktop = desktopWindow.desktop;
    auto& bridge = *desktopWindow.bridge;

    ASSERT_TRUE (runMessageLoopUntil ([&] { return desktop.statusQuestions > 0; }));
    runMessageLoopFor (300);
    EXPECT_TRUE (desktop.registered.empty()) << "registered with assistive technology off";
    EXPECT_FALSE (bridge.isOnTheBus());

    struct Step { const char* what; bool isEnabled, screenReaderEnabled; };

    for (const auto& step : { Step { "a screen reader started", false, true },
                              Step { "the screen reader ended", false, false },
                              Step { "assistive technology on", true, false },
                              Step { "all off again", false, false } })
    {
        SCOPED_TRACE (step.what);
        const auto registrations = desktop.registered.size();
        const auto on = step.isEnabled || step.screenReaderEnabled;
        desktop.setStatus (step.isEnabled, step.screenReaderEnabled);

        if (on)
        {
            EXPECT_TRUE (runMessageLoopUntil ([&] { return bridge.isOnTheBus() && desktop.registered.size() == registrations + 1; }));
        }
        else
        {
            ASSERT_FALSE (desktop.registered.empty());
            EXPECT_TRUE (runMessageLoopUntil ([&] { return ! bridge.isOnTheBus() && desktop.gone.count (desktop.registered.back()) == 1; }))
                << "the window's connection to the accessibility bus is still there";
        }
    }
}

// Nothing looks at the window on a clock: at rest, with a screen reader there, no thread of the
// window's wakes (a timer would wake the framework's timer thread), nor after the bus has gone.
TEST (AccessibilityBridge, WakesNothingAtRestNorAfterTheBusHasGone)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    WindowOnTheDesktop desktopWindow { WindowOnTheDesktop::Kind::panelAlone };
    ASSERT_TRUE (desktopWindow.started);
    ASSERT_TRUE (desktopWindow.registerWithTheFocus());

    // The window's own frames after the focus came: a few, then it rests.
    runMessageLoopFor (300);
    ThreadWakeups wakeups;
    runMessageLoopFor (1000);
    EXPECT_EQ (wakeups.sinceStart(), 0) << "at rest, with a screen reader";

    desktopWindow.desktop.endAccessibilityBus();
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! desktopWindow.bridge->isOnTheBus(); }));
    runMessageLoopFor (300);
    wakeups.restart();
    runMessageLoopFor (1000);
    EXPECT_EQ (wakeups.sinceStart(), 0) << "after the accessibility bus has gone";
}

// What the screen reader is told, in order, as the desktop's focus comes and goes and a run
// (no device: Error 1) goes by: each focus with its focus event, the window's activation and
// deactivation, the button's state, and the button taking the focus back with its new name.
TEST (AccessibilityBridge, TellsTheFocusAndTheWindowsActivationAsTheyChange)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    WindowOnTheDesktop desktopWindow;
    ASSERT_TRUE (desktopWindow.started);
    ASSERT_TRUE (desktopWindow.registerWithTheFocus());
    auto& desktop = desktopWindow.desktop;
    auto& button = MainComponentTestAccess::actionButton (*desktopWindow.component);

    // The desktop's focus goes elsewhere, then comes back; then START. On this display without a
    // window manager the framework does not see its window lose the focus, and so does not tell of
    // the change as it does on a desktop: the test tells the bridge instead.
    {
        auto* display = XOpenDisplay (nullptr);
        ASSERT_NE (display, nullptr);
        XSetInputFocus (display, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync (display, False);
        XCloseDisplay (display);
        desktopWindow.bridge->contentChanged();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return desktopWindow.seen ("Window.Deactivate"); }));
    }

    ASSERT_TRUE (desktopWindow.window->takeDesktopFocus());
    desktopWindow.bridge->contentChanged();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return desktopWindow.desktop.events.back().what() == "Window.Activate 0"; }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return button.hasKeyboardFocus (false); }));
    desktopWindow.window->pressKey (juce::KeyPress::returnKey);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return button.getButtonText() == "RETRY" && button.hasKeyboardFocus (false); }));
    runMessageLoopFor (200);

    // Told of objects by what a screen reader reads off them; notifications are gone by now.
    std::map<std::string, std::string> names;
    std::vector<std::string> told;

    for (const auto& event : desktop.events)
    {
        if (names.count (event.path) == 0)
            names[event.path] = desktop.describe (event.path);

        if (event.member != "ChildrenChanged" && event.kind != "showing" && event.member != "TextChanged")
            told.push_back (names[event.path] + ": " + event.what());
    }

    const auto frame = std::string ("frame VelmirTW38Updater Version 1.1.0: ");
    const std::vector<std::string> expected {
        frame + "Object.StateChanged active 1",
        frame + "Window.Activate 0",
        "push button RETRY: Object.StateChanged focused 1",
        "push button RETRY: Focus.Focus 0",
        frame + "Object.StateChanged active 0",
        frame + "Window.Deactivate 0",
        frame + "Object.StateChanged active 1",
        frame + "Window.Activate 0",
        "push button RETRY: Object.StateChanged enabled 0",
        "push button RETRY: Object.StateChanged sensitive 0",
        "push button RETRY: Object.StateChanged focusable 0",
        "push button RETRY: Object.StateChanged focused 0",
        "push button RETRY: Object.PropertyChange accessible-name 0",
        "push button RETRY: Object.StateChanged enabled 1",
        "push button RETRY: Object.StateChanged sensitive 1",
        "push button RETRY: Object.StateChanged focusable 1",
        "push button RETRY: Object.StateChanged focused 1",
        "push button RETRY: Focus.Focus 0",
    };

    juce::StringArray toldLines;

    for (const auto& line : told)
        toldLines.add (line);

    EXPECT_EQ (told, expected) << "told:\n" << toldLines.joinIntoString ("\n");
}

// Progress values reach the screen reader at most every 250 ms however fast the bar moves, and
// the last one is told even when the bar stops moving before its time has come.
TEST (AccessibilityBridge, TellsProgressAtMostEveryQuarterSecondAndTheLastValueAtItsTime)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    WindowOnTheDesktop desktopWindow;
    ASSERT_TRUE (desktopWindow.started);
    ASSERT_TRUE (desktopWindow.registerWithTheFocus());
    auto& desktop = desktopWindow.desktop;
    auto report = FirmwareUpdaterTestAccess::progressCallback (desktopWindow.component->updater);

    MainComponentTestAccess::progressBar (*desktopWindow.component).setVisible (true);
    report ("Updating the firmware. Do not disconnect the device...", 0.0);
    runMessageLoopFor (300);

    const auto valuesTold = [&]
    {
        std::vector<double> values;

        for (const auto& event : desktop.events)
            if (event.kind == "accessible-value")
                values.push_back (event.number);

        return values;
    };

    const auto toldBefore = valuesTold().size();
    const auto started = juce::Time::getMillisecondCounterHiRes();

    for (int percent = 1; percent <= 57; ++percent)
    {
        report ("Updating the firmware. Do not disconnect the device...", percent / 100.0);
        runMessageLoopFor (20);
    }

    const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - started;
    const auto toldDuring = valuesTold().size() - toldBefore;
    EXPECT_LE ((double) toldDuring, elapsedMs / AtspiMapping::minimumMsBetweenProgressEvents + 1.0)
        << toldDuring << " values told in " << elapsedMs << " ms";

    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! valuesTold().empty() && juce::approximatelyEqual (valuesTold().back(), 0.57); }))
        << "the last value told is " << (valuesTold().empty() ? -1.0 : valuesTold().back());
}

//==============================================================================
// Every call that has arrived is answered in one pump: sd-bus reads ahead into a queue of its own,
// which the descriptor's poll() never tells of. On a connection of two peers, so that all the
// calls are there before the pump.
TEST (BusOnMessageLoop, AnswersEveryCallThatHasArrivedInOnePump)
{
    int ends[2];
    ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);

    sd_bus *server = nullptr, *client = nullptr;
    sd_id128_t id {};
    ASSERT_GE (sd_id128_randomize (&id), 0);
    ASSERT_GE (sd_bus_new (&server), 0);
    ASSERT_GE (sd_bus_new (&client), 0);
    ASSERT_GE (sd_bus_set_fd (server, ends[0], ends[0]), 0);
    ASSERT_GE (sd_bus_set_server (server, 1, id), 0);
    ASSERT_GE (sd_bus_set_anonymous (server, 1), 0);
    ASSERT_GE (sd_bus_set_fd (client, ends[1], ends[1]), 0);
    ASSERT_GE (sd_bus_start (server), 0);
    ASSERT_GE (sd_bus_start (client), 0);

    for (int i = 0; i < 1000 && (sd_bus_is_ready (server) <= 0 || sd_bus_is_ready (client) <= 0); ++i)
    {
        sd_bus_process (server, nullptr);
        sd_bus_process (client, nullptr);
    }

    ASSERT_GT (sd_bus_is_ready (client), 0);

    sd_bus_slot* object = nullptr;
    ASSERT_GE (sd_bus_add_object (server, &object, "/answers",
                                  [] (sd_bus_message* call, void*, sd_bus_error*) { answerEmpty (call); return 1; },
                                  nullptr), 0);

    BusOnMessageLoop served (server);
    constexpr int calls = 5;
    int answered = 0;
    std::vector<sd_bus_slot*> pending;

    for (int i = 0; i < calls; ++i)
    {
        sd_bus_slot* slot = nullptr;
        sd_bus_call_method_async (client, &slot, nullptr, "/answers", "org.example.Answers", "Answer",
                                  [] (sd_bus_message*, void* count, sd_bus_error*) { ++*static_cast<int*> (count); return 0; },
                                  &answered, "");
        pending.push_back (slot);
    }

    ASSERT_GE (sd_bus_flush (client), 0);
    served.pump();

    while (sd_bus_process (client, nullptr) > 0)
    {
    }

    EXPECT_EQ (answered, calls);

    for (auto* slot : pending)
        sd_bus_slot_unref (slot);

    sd_bus_slot_unref (object);
    sd_bus_close_unref (client);
}
