#include "update/FirmwareUpdaterTestAccess.h"
#include "window/ApplicationWindow.h"
#include "window/MainComponentTestAccess.h"
#include "LocalHttpServer.h"
#include "MessageLoop.h"
#include "SimulatedDevice.h"
#include "Uf2TestImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>

namespace
{
    using Access = MainComponentTestAccess;

    const juce::String readyText { "Make sure the device is connected then press Start button." };

    /** Settings under which a run finds no device and ends at once, without any network. */
    UpdaterSettings nothingConnected()
    {
        static const auto empty = juce::File::createTempFile ("nothing");
        empty.createDirectory();

        UpdaterSettings settings;
        settings.deviceLocations.sysfsRoot = empty.getFullPathName().toStdString();
        settings.deviceLocations.mountTable = empty.getChildFile ("mountinfo").getFullPathName().toStdString();
        settings.deviceLocations.volumesDirectory = empty.getFullPathName().toStdString();
        settings.firmwareAddress = "https://127.0.0.1:9/never-asked";
        return settings;
    }
}

//==============================================================================
TEST (MainComponent, ShowsTheReadyPanel)
{
    MainComponent component (nothingConnected());

    EXPECT_EQ (component.getWidth(), 600);
    EXPECT_EQ (component.getHeight(), 400);

    auto& button = Access::actionButton (component);
    EXPECT_EQ (button.getButtonText(), "START");
    EXPECT_TRUE (button.isEnabled());
    EXPECT_TRUE (button.isVisible());
    EXPECT_EQ (button.findColour (juce::TextButton::buttonColourId), juce::Colour (0xFF808080));

    EXPECT_EQ (Access::statusLabel (component).getText(), readyText);
    EXPECT_EQ (Access::statusLabel (component).getJustificationType(), juce::Justification (juce::Justification::centred));
    EXPECT_FALSE (Access::progressBar (component).isVisible());
    EXPECT_FALSE (Access::updateSucceeded (component));
    EXPECT_FALSE (component.updater.isThreadRunning());

    auto& link = Access::websiteLink (component);
    EXPECT_EQ (link.getButtonText(), "www.velmir.com");
    EXPECT_EQ (link.getURL().toString (false), "https://www.velmir.com");

    const auto image = Access::logo (component).getImage();
    EXPECT_EQ (image.getWidth(), 580);
    EXPECT_EQ (image.getHeight(), 134);

    juce::Image snapshot (juce::Image::RGB, 600, 400, true);
    juce::Graphics g (snapshot);
    component.paint (g);
    EXPECT_EQ (snapshot.getPixelAt (300, 395), juce::Colour (0xFF202020));
}

TEST (MainComponent, LaysOutItsChildren)
{
    MainComponent component (nothingConnected());

    EXPECT_EQ (Access::logo (component).getBounds(), juce::Rectangle<int> (10, 10, 580, 134));
    EXPECT_EQ (Access::websiteLink (component).getBounds(), juce::Rectangle<int> (10, 156, 120, 20));
    EXPECT_EQ (Access::actionButton (component).getBounds(), juce::Rectangle<int> (200, 190, 200, 60));
    EXPECT_EQ (Access::progressBar (component).getBounds(), juce::Rectangle<int> (40, 270, 520, 16));
    EXPECT_EQ (Access::statusLabel (component).getBounds(), juce::Rectangle<int> (10, 296, 580, 90));
}

TEST (MainComponent, ClickStartsARunAndTheFinishReportEndsIt)
{
    MainComponent component (nothingConnected());
    auto& button = Access::actionButton (component);
    auto& label = Access::statusLabel (component);

    button.onClick();

    // Before the first report arrives: the button is disabled and the bar shown, the text unchanged.
    EXPECT_FALSE (button.isEnabled());
    EXPECT_TRUE (Access::progressBar (component).isVisible());
    EXPECT_EQ (button.getButtonText(), "START");

    ASSERT_TRUE (runMessageLoopUntil ([&] { return button.isEnabled(); }));

    EXPECT_TRUE (label.getText().startsWith ("Error 1: device not found.\n"));
    EXPECT_EQ (button.getButtonText(), "RETRY");
    EXPECT_FALSE (Access::progressBar (component).isVisible());
    EXPECT_FALSE (Access::updateSucceeded (component));
    EXPECT_EQ (Access::progressValue (component), -1.0);

    // RETRY runs the same sequence again.
    button.onClick();
    EXPECT_FALSE (button.isEnabled());
    EXPECT_TRUE (Access::progressBar (component).isVisible());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return button.isEnabled(); }));
    EXPECT_TRUE (label.getText().startsWith ("Error 1: device not found.\n"));
}

TEST (MainComponent, ReportsBecomeScreenStateOnTheMessageThread)
{
    struct Case { bool success; const char* message; const char* buttonText; };

    for (const auto& c : { Case { true, "Your VELMIR TW38 has been updated.", "CLOSE" },
                           Case { false, "Error 6: the update did not complete.\nDo not disconnect the device, and retry.", "RETRY" } })
    {
        SCOPED_TRACE (c.buttonText);
        MainComponent component (nothingConnected());
        Access::actionButton (component).setEnabled (false);
        Access::progressBar (component).setVisible (true);

        // Each new text is told at once (a screen reader says it), already on the screen.
        juce::StringArray toldTexts;
        component.onContentChanged = [&] { toldTexts.add (Access::statusLabel (component).getText()); };

        auto progress = FirmwareUpdaterTestAccess::progressCallback (component.updater);
        auto finished = FirmwareUpdaterTestAccess::finishedCallback (component.updater);

        std::thread reporter ([&]
                              {
                                  progress ("Updating the firmware. Do not disconnect the device...", 0.25);
                                  finished (c.success, c.message);
                              });
        reporter.join();

        // Nothing changes until the message thread carries the reports out.
        EXPECT_EQ (Access::statusLabel (component).getText(), readyText);

        runMessageLoopFor (20);

        EXPECT_EQ (Access::statusLabel (component).getText(), c.message);
        EXPECT_EQ (Access::progressValue (component), 0.25);
        EXPECT_FALSE (Access::progressBar (component).isVisible());
        EXPECT_EQ (Access::actionButton (component).getButtonText(), c.buttonText);
        EXPECT_TRUE (Access::actionButton (component).isEnabled());
        EXPECT_EQ (Access::updateSucceeded (component), c.success);
        EXPECT_EQ (toldTexts, juce::StringArray ("Updating the firmware. Do not disconnect the device...", c.message));
    }
}

TEST (MainComponent, ReportsPostedAfterTheComponentIsGoneDoNothing)
{
    // The component lives in storage of the test's own, which after its destruction holds a
    // known pattern: a report delivered to it anyway would change the pattern (or crash).
    alignas (MainComponent) static unsigned char storage[sizeof (MainComponent)];
    constexpr unsigned char pattern = 0xA5;

    auto* component = new (storage) MainComponent (nothingConnected());
    auto progress = FirmwareUpdaterTestAccess::progressCallback (component->updater);
    auto finished = FirmwareUpdaterTestAccess::finishedCallback (component->updater);

    progress ("Downloading the firmware...", 0.5);
    finished (false, "Error 2: unable to download the firmware.\nCheck your internet connection and retry.");
    component->~MainComponent();
    std::fill (std::begin (storage), std::end (storage), pattern);

    progress ("Downloading the firmware...", 0.75);
    runMessageLoopFor (20);

    EXPECT_EQ (std::count (std::begin (storage), std::end (storage), pattern), (std::ptrdiff_t) sizeof (storage));
}

TEST (MainComponent, AClickDuringARunStartsNothingAndClosingStopsTheRun)
{
    SimulatedDevice::Behaviour behaviour;
    behaviour.ignoreTouch = true;
    SimulatedDevice device (behaviour);

    const auto image = Uf2TestImage::make (4);
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok ({ static_cast<const char*> (image.getData()), image.getSize() }));

    UpdaterSettings settings;
    settings.deviceLocations = device.locations();
    settings.firmwareAddress = server.addressOf ("/f");
    settings.bootDriveTimeoutMs = 20000;

    auto component = std::make_unique<MainComponent> (settings);
    auto& button = Access::actionButton (*component);

    button.onClick();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return Access::statusLabel (*component).getText() == "Preparing the device..."; }));
    EXPECT_TRUE (component->updater.isThreadRunning());
    EXPECT_TRUE (component->updater.deviceBusy());

    button.onClick();
    runMessageLoopFor (50);
    EXPECT_EQ (server.getRequests().size(), 1u);
    EXPECT_FALSE (button.isEnabled());

    // Destroying the panel stops the run first: the wait for the boot drive is woken at once.
    const auto closing = juce::Time::getMillisecondCounter();
    component.reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - closing, 5000u);

    runMessageLoopFor (20);
}

//==============================================================================
// The keyboard, on a real X display (the test command runs these under xvfb-run, with the window
// manager's atoms made first): the panel alone in a window of its own, which gets the desktop's
// focus as a window manager gives it.
namespace
{
    const juce::Colour focusRingColour { 0xFF64B5F6 };

    bool hasDisplay()
    {
        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    struct PanelWindow
    {
        explicit PanelWindow (MainComponent& c) : component (c)
        {
            component.setVisible (true);
            component.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        }

        ~PanelWindow()
        {
            component.removeFromDesktop();
        }

        /** The desktop's focus, which the window (not wanting it itself) hands on to its content. */
        bool takeDesktopFocus()
        {
            const auto focused = runMessageLoopUntil ([this]
                                                      {
                                                          auto* peer = component.getPeer();
                                                          peer->grabFocus();
                                                          return peer->isFocused();
                                                      });
            component.grabKeyboardFocus();
            return focused;
        }

        void pressKey (int keyCode)
        {
            component.getPeer()->handleKeyPress (juce::KeyPress (keyCode));
        }

        MainComponent& component;
    };

    /** The ring runs over the button's face, just inside its edge. */
    bool showsFocusRing (MainComponent& component)
    {
        const auto snapshot = component.createComponentSnapshot (component.getLocalBounds());
        return snapshot.getPixelAt (202, 220) == focusRingColour;
    }
}

TEST (MainComponentKeyboard, TheWindowsFocusGoesToTheButtonAndItsKeysPressIt)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    for (const auto key : { juce::KeyPress::returnKey, juce::KeyPress::spaceKey })
    {
        SCOPED_TRACE (juce::KeyPress (key).getTextDescription().toStdString());
        MainComponent component (nothingConnected());
        auto& button = Access::actionButton (component);
        PanelWindow window (component);

        EXPECT_FALSE (showsFocusRing (component));
        ASSERT_TRUE (window.takeDesktopFocus());
        ASSERT_TRUE (runMessageLoopUntil ([&] { return button.hasKeyboardFocus (false); }));
        EXPECT_TRUE (showsFocusRing (component));

        // START, then RETRY: the key presses the button, and each run ends with it focused again.
        auto clicks = 0;
        button.onClick = [&, click = button.onClick] { ++clicks; click(); };

        for (const auto* text : { "START", "RETRY" })
        {
            ASSERT_EQ (button.getButtonText(), text);
            const auto clicksBefore = clicks;
            window.pressKey (key);

            ASSERT_TRUE (runMessageLoopUntil ([&] { return clicks > clicksBefore && button.isEnabled()
                                                        && ! component.updater.isThreadRunning(); }));
            EXPECT_TRUE (Access::statusLabel (component).getText().startsWith ("Error 1: device not found.\n"));
            EXPECT_TRUE (button.hasKeyboardFocus (false));
            EXPECT_TRUE (showsFocusRing (component));
        }

        // A disabled button shows no ring, whatever the focus.
        button.setEnabled (false);
        EXPECT_FALSE (showsFocusRing (component));
        button.setEnabled (true);

        runMessageLoopUntil ([&] { return ! component.updater.isThreadRunning(); });
    }
}

TEST (MainComponentKeyboard, CloseTakesTheFocusOnlyInTheWindowThatHasTheDesktopsFocus)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    MainComponent component (nothingConnected());
    auto& button = Access::actionButton (component);
    PanelWindow window (component);
    ASSERT_TRUE (window.takeDesktopFocus());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return button.hasKeyboardFocus (false); }));
    auto finished = FirmwareUpdaterTestAccess::finishedCallback (component.updater);

    button.setEnabled (false);
    finished (true, "Your VELMIR TW38 has been updated.");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return button.isEnabled(); }));
    EXPECT_EQ (button.getButtonText(), "CLOSE");
    EXPECT_TRUE (button.hasKeyboardFocus (false));
    EXPECT_TRUE (showsFocusRing (component));

    // Another application's window has the keyboard: a run that ends here does not take it away.
    MainComponent other (nothingConnected());
    PanelWindow otherWindow (other);
    ASSERT_TRUE (otherWindow.takeDesktopFocus());

    button.setEnabled (false);
    finished (true, "Your VELMIR TW38 has been updated.");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return button.isEnabled(); }));
    runMessageLoopFor (50);
    EXPECT_TRUE (other.getPeer()->isFocused());
    EXPECT_FALSE (component.getPeer()->isFocused());
}

// During a run the disabled button cannot keep the keyboard's focus: it stays off the link (a
// screen reader would call the link out as if it were the next thing to do), and Return, Space
// and Tab press nothing, neither the link nor the button, and start no second run.
TEST (MainComponentKeyboard, DuringARunTheKeysPressNothingAndTheFocusStaysOffTheLink)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    SimulatedDevice::Behaviour behaviour;
    behaviour.ignoreTouch = true;
    SimulatedDevice device (behaviour);

    const auto image = Uf2TestImage::make (4);
    LocalHttpServer server;
    server.respondAlways (LocalHttpServer::Response::ok ({ static_cast<const char*> (image.getData()), image.getSize() }));

    UpdaterSettings settings;
    settings.deviceLocations = device.locations();
    settings.firmwareAddress = server.addressOf ("/f");
    settings.bootDriveTimeoutMs = 20000;

    auto component = std::make_unique<MainComponent> (settings);
    auto& button = Access::actionButton (*component);
    auto& link = Access::websiteLink (*component);
    std::optional<ApplicationWindow> window;
    window.emplace (*component);
    ASSERT_TRUE (window->takeDesktopFocus());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return button.hasKeyboardFocus (false); }));

    // A press of the link would open the web site: counted here, and opening nothing.
    auto linkPresses = 0, buttonPresses = 0;
    link.setURL ({});
    link.onClick = [&] { ++linkPresses; };
    button.onClick = [&, click = button.onClick] { ++buttonPresses; click(); };

    window->pressKey (juce::KeyPress::returnKey);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return Access::statusLabel (*component).getText() == "Preparing the device..."; }));
    // The framework hands a focus that went nowhere on to the first control that takes it, a
    // moment later: given that moment, it has not gone to the link.
    EXPECT_FALSE (runMessageLoopUntil ([&] { return link.hasKeyboardFocus (false); }, 1000));
    EXPECT_TRUE (component->hasKeyboardFocus (false));

    for (const auto key : { juce::KeyPress::returnKey, juce::KeyPress::spaceKey, juce::KeyPress::tabKey })
    {
        SCOPED_TRACE (juce::KeyPress (key).getTextDescription().toStdString());
        window->pressKey (key);
        runMessageLoopFor (50);
        EXPECT_EQ (linkPresses, 0);
        EXPECT_EQ (buttonPresses, 1);
        EXPECT_EQ (server.getRequests().size(), 1u);
        EXPECT_EQ (Access::statusLabel (*component).getText(), "Preparing the device...");
    }

    // Closing the window ends the run (the wait for the boot drive is woken at once).
    window.reset();
    component.reset();
    runMessageLoopFor (20);
}
