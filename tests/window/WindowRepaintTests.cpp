#include "window/QuietProgressBar.h"
#include "MessageLoop.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

//==============================================================================
// A window with nothing to draw lets the display's frame timer rest (the framework as the set-up
// patches it): what is asked for after a quiet while must still reach the window. On a real X
// display; the test command runs these under xvfb-run.
namespace
{
    // Far longer than the few frames after which an idle window's frame timer stops.
    constexpr int quietWhileMs = 300;

    bool hasDisplay()
    {
        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    class CountedPaints final : public juce::Component
    {
    public:
        CountedPaints()
        {
            setOpaque (true);
            setSize (200, 100);
            setVisible (true);
            addToDesktop (0);
        }

        ~CountedPaints() override
        {
            removeFromDesktop();
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (colour);
            ++paints;
        }

        juce::Colour colour = juce::Colours::darkgrey;
        int paints = 0;
    };

    /** What another client of the display sees of a window, as the screen shows it. */
    class ScreenReader final
    {
    public:
        ScreenReader() : display (XOpenDisplay (nullptr)) {}

        ~ScreenReader()
        {
            if (display != nullptr)
                XCloseDisplay (display);
        }

        bool isOpen() const    { return display != nullptr; }

        juce::uint32 pixelAt (juce::Component& window, int x, int y) const
        {
            auto* image = XGetImage (display, (::Window) (juce::pointer_sized_uint) window.getWindowHandle(),
                                     x, y, 1, 1, AllPlanes, ZPixmap);

            if (image == nullptr)
                return 0;

            const auto pixel = (juce::uint32) XGetPixel (image, 0, 0) & 0xffffffu;
            XDestroyImage (image);
            return pixel;
        }

        /** What a window manager does to iconify a window and to bring it back: it marks the
            window hidden in its _NET_WM_STATE, which the framework reads to tell that it is
            minimised, sets its WM_STATE, and unmaps or maps it.
        */
        void setMinimised (juce::Component& window, bool minimised)
        {
            const auto handle = (::Window) (juce::pointer_sized_uint) window.getWindowHandle();
            const auto netState = XInternAtom (display, "_NET_WM_STATE", False);
            const auto hidden = XInternAtom (display, "_NET_WM_STATE_HIDDEN", False);
            XChangeProperty (display, handle, netState, XA_ATOM, 32, PropModeReplace, (const unsigned char*) &hidden,
                             minimised ? 1 : 0);

            const auto state = XInternAtom (display, "WM_STATE", False);
            const long data[] = { minimised ? IconicState : NormalState, None };
            XChangeProperty (display, handle, state, state, 32, PropModeReplace, (const unsigned char*) data, 2);

            if (minimised)
                XUnmapWindow (display, handle);
            else
                XMapWindow (display, handle);

            XSync (display, False);
        }

        /** While held, the display serves no other client: what they send waits for release(). */
        void hold()       { XGrabServer (display); XSync (display, False); }
        void release()    { XUngrabServer (display); XSync (display, False); }

    private:
        Display* display;
    };
}

TEST (WindowAtRest, ARepaintAfterAQuietWhileReachesTheWindow)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    CountedPaints window;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window.paints > 0; }));

    for (auto area : { window.getLocalBounds(), juce::Rectangle<int> (10, 10, 20, 5) })
    {
        SCOPED_TRACE (area.toString());
        runMessageLoopFor (quietWhileMs);
        const auto paintsBefore = window.paints;

        window.repaint (area);
        EXPECT_TRUE (runMessageLoopUntil ([&] { return window.paints > paintsBefore; }));
    }
}

// The paint is sent to the display before the frame timer rests: no later call to the display
// is to be relied on to send it (here none comes, as the window has nothing else to do).
TEST (WindowAtRest, APaintReachesTheScreenWithoutALaterFrame)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    const ScreenReader screen;
    ASSERT_TRUE (screen.isOpen());

    CountedPaints window;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window.paints > 0; }));
    runMessageLoopFor (quietWhileMs);

    window.colour = juce::Colour (0xff0000ffu);
    window.repaint();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window.paints > 1; }));

    EXPECT_TRUE (runMessageLoopUntil ([&] { return screen.pixelAt (window, 50, 50) == 0x0000ffu; }))
        << "the screen shows " << std::hex << screen.pixelAt (window, 50, 50);
}

// A window may paint what it asked for at once, in its own callback, as the busy bar does for
// each frame: its frame timer may then rest at once, but not while the display still holds the
// paint before, or what was asked for meanwhile would never be painted.
TEST (WindowAtRest, APaintAskedForAtOnceWhileTheDisplayHoldsTheLastReachesTheScreen)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    ScreenReader screen;
    ASSERT_TRUE (screen.isOpen());

    CountedPaints window;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window.paints > 0; }));
    auto* peer = window.getPeer();
    ASSERT_NE (peer, nullptr);
    runMessageLoopFor (quietWhileMs);

    const auto paintAtOnce = [&] (juce::uint32 argb)
    {
        window.colour = juce::Colour (argb);
        window.repaint();
        peer->performAnyPendingRepaintsNow();
    };

    // The display takes neither paint until it is released: the second finds the first held.
    // (Whether the display has answered by then is up to it: a few rounds make sure.)
    for (auto [first, second] : { std::pair { 0xff00ff00u, 0xff0000ffu },
                                  std::pair { 0xffff0000u, 0xffffffffu },
                                  std::pair { 0xffffff00u, 0xff00ffffu } })
    {
        screen.hold();
        paintAtOnce (first);
        paintAtOnce (second);
        screen.release();

        // Well within the 3 s after which an unused window lets its paint image go: a window
        // without one asks the display about itself before painting, which a held display
        // would never answer.
        const auto lastAskedFor = second & 0xffffffu;    // a structured binding cannot be captured in C++17
        EXPECT_TRUE (runMessageLoopUntil ([&] { return screen.pixelAt (window, 50, 50) == lastAskedFor; }, 1000))
            << std::hex << "asked for " << lastAskedFor << ", the screen shows " << screen.pixelAt (window, 50, 50);
    }
}

TEST (WindowAtRest, AFrameListenerAddedAfterAQuietWhileGetsFrames)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    CountedPaints window;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window.paints > 0; }));
    runMessageLoopFor (quietWhileMs);

    auto frames = 0;
    const juce::VBlankAttachment frameListener { &window, [&frames] { ++frames; } };
    EXPECT_TRUE (runMessageLoopUntil ([&] { return frames >= 3; }));
}

// The busy form's stripes move on frames of their own, also after a quiet while of the window.
TEST (WindowAtRest, TheBusyBarKeepsDrawingFrames)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    double progress = 0.5;
    QuietProgressBar bar { progress };
    bar.setSize (300, 16);
    bar.setVisible (true);
    bar.addToDesktop (0);
    auto* peer = bar.getPeer();
    ASSERT_NE (peer, nullptr);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return peer->getNumFramesPainted() > 0; }));
    runMessageLoopFor (quietWhileMs);

    progress = -1.0;
    bar.progressChanged();
    const auto framesBefore = peer->getNumFramesPainted();
    EXPECT_TRUE (runMessageLoopUntil ([&] { return peer->getNumFramesPainted() >= framesBefore + 4; }));

    bar.removeFromDesktop();
}

// The stripes' frames stop once the busy form no longer shows, whichever way it goes, and start
// again when it is back: a frame timer left running would wake the window ten times a second.
TEST (WindowAtRest, TheBusyBarsFramesRunOnlyWhileTheBusyFormShows)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    double progress = -1.0;
    QuietProgressBar bar { progress };
    bar.setSize (300, 16);
    bar.setVisible (true);
    bar.addToDesktop (0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return bar.getPeer() != nullptr && bar.getPeer()->getNumFramesPainted() > 0; }));

    const auto busy = [&] { progress = -1.0; bar.progressChanged(); };
    EXPECT_TRUE (bar.isMovingItsStripes());

    progress = 0.5;
    bar.progressChanged();
    EXPECT_FALSE (bar.isMovingItsStripes()) << "after a fraction";

    busy();
    EXPECT_TRUE (bar.isMovingItsStripes()) << "busy again";

    bar.setVisible (false);
    EXPECT_FALSE (bar.isMovingItsStripes()) << "hidden";

    bar.setVisible (true);
    EXPECT_TRUE (bar.isMovingItsStripes()) << "shown again";

    // Off the screen, nothing tells the bar at once: its next frame finds it not showing.
    bar.removeFromDesktop();
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! bar.isMovingItsStripes(); })) << "off the screen";
}

// Minimised, the window shows nothing: the busy form's frames stop at the next one. Brought back,
// the window tells nothing but its paint: the frames start again from there.
TEST (WindowAtRest, TheBusyBarsFramesStartAgainWhenTheWindowIsRestored)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display";

    ScreenReader windowManager;
    ASSERT_TRUE (windowManager.isOpen());

    double progress = -1.0;
    QuietProgressBar bar { progress };
    bar.setSize (300, 16);
    bar.setVisible (true);
    bar.addToDesktop (0);
    auto* peer = bar.getPeer();
    ASSERT_NE (peer, nullptr);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return peer->getNumFramesPainted() > 0 && bar.isMovingItsStripes(); }));

    windowManager.setMinimised (bar, true);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return peer->isMinimised(); }));
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! bar.isMovingItsStripes(); })) << "minimised";

    windowManager.setMinimised (bar, false);
    const auto framesBefore = peer->getNumFramesPainted();
    EXPECT_TRUE (runMessageLoopUntil ([&] { return peer->getNumFramesPainted() >= framesBefore + 4; }))
        << "restored: " << peer->getNumFramesPainted() - framesBefore << " frames";
    EXPECT_TRUE (bar.isMovingItsStripes());

    bar.removeFromDesktop();
}
