#pragma once

#include "window/AtspiObjectTree_linux.h"
#include "window/BusOnMessageLoop_linux.h"

#include <map>
#include <utility>
#include <vector>

//==============================================================================
/**
    Tells a screen reader what changed in the window, as the protocol's events: the framework
    tells nobody on Linux, so the objects are looked at again when the window says that something
    changed (lookForChanges) and on each focus change, and compared with the last look. Nothing
    looks on a clock: a window at rest costs nothing here.

    Progress values go out at most every few hundred milliseconds (AtspiMapping): a value held
    back is told when its time comes, by a timer that runs only until then.

    Made once the application is registered on the bus. What is there then is known without
    events, but the window's activation and the focus are told, so that a screen reader starts in
    the window.
*/
class AtspiChangeReporter final : private juce::FocusChangeListener,
                                  private juce::Timer,
                                  private juce::AsyncUpdater
{
public:
    AtspiChangeReporter (BusOnMessageLoop& busToTell, AtspiObjectTree& objectsToWatch);
    ~AtspiChangeReporter() override;

    /** Looks at the objects now and sends what changed since the last look. Without
        tellWhatIsNew, objects not seen before are only taken note of (the first look).
    */
    void lookForChanges (bool tellWhatIsNew = true);

private:
    //==============================================================================
    using Snapshot = AtspiObjectTree::Snapshot;
    using Events = std::vector<std::pair<int, AtspiMapping::Event>>;

    /** What one look tells, in the order it is sent. */
    struct Told
    {
        Events children, announcements, changes, focus;
    };

    void timerCallback() override;
    void handleAsyncUpdate() override;
    void globalFocusChanged (juce::Component*) override;
    void tellHeldBackValueLater();

    void compare (int objectId, Snapshot& before, Snapshot& now, Told& told);
    void compareValue (int objectId, Snapshot& before, Snapshot& now, Events& events);
    void send (int objectId, const AtspiMapping::Event& event);

    BusOnMessageLoop& bus;
    AtspiObjectTree& objects;
    std::map<int, Snapshot> snapshots;
    double lastProgressToldAt = 0.0;
    bool valueHeldBack = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AtspiChangeReporter)
};
