/*
 * Walks the object tree whenever something may have changed: on the update queued by the
 * constructor, on each focus change, when the timer fires, and on direct calls. It snapshots every
 * reachable object and compares each snapshot with the one kept from the previous walk, turning
 * the differences into AT-SPI2 signals. Events are gathered into the four lists of a Told and sent
 * in that order, and then the bus is pumped. A progress value that changes too soon after the last
 * one told keeps its old value in the stored snapshot, and a timer that stops itself brings
 * another walk once the interval has passed.
 */
#include "window/AtspiChangeReporter_linux.h"

#include <algorithm>
#include <cmath>

namespace
{
    bool hasState (const AtspiObjectTree::Snapshot& snapshot, AtspiMapping::State state)
    {
        // States above 31 fall in the second word: stateCheckable (41) is bit 9 of states[1].
        return (snapshot.states[state / 32] & (1u << (state % 32))) != 0;
    }

    /** Taken before the first look, so that the first look tells them. */
    void forgetFocusAndActivation (AtspiObjectTree::Snapshot& snapshot)
    {
        // With these bits cleared in the stored snapshot, the next look differs wherever the
        // window is active or a control is focused, so that look sends the activation and focus
        // events.
        for (auto state : { AtspiMapping::stateFocused, AtspiMapping::stateActive })
            snapshot.states[state / 32] &= ~(1u << (state % 32));
    }
}

//==============================================================================
AtspiChangeReporter::AtspiChangeReporter (BusOnMessageLoop& busToTell, AtspiObjectTree& objectsToWatch)
    : bus (busToTell), objects (objectsToWatch)
{
    juce::Desktop::getInstance().addFocusChangeListener (this);
    // Silent first look: every object reachable now is recorded without sending anything.
    lookForChanges (false);

    // The window's activation and the focus, once the registration has been answered.
    triggerAsyncUpdate();
}

AtspiChangeReporter::~AtspiChangeReporter()
{
    // The pending update and the timer are stopped first, so neither can call lookForChanges on a
    // reporter that is being destroyed.
    cancelPendingUpdate();
    stopTimer();
    juce::Desktop::getInstance().removeFocusChangeListener (this);
}

// A progress value was held back: its time has come.
void AtspiChangeReporter::timerCallback()
{
    stopTimer();
    lookForChanges();
}

void AtspiChangeReporter::handleAsyncUpdate()
{
    lookForChanges();
}

void AtspiChangeReporter::globalFocusChanged (juce::Component*)
{
    lookForChanges();
}

void AtspiChangeReporter::lookForChanges (bool tellWhatIsNew)
{
    // With no served bus, the stored snapshots stay as they are, and the next served look compares
    // against them.
    if (! bus.isServed())
        return;

    Told told;
    // compareValue sets this again if a progress step is still waiting in this walk;
    // tellHeldBackValueLater then starts or stops the timer from it.
    valueHeldBack = false;
    // Depth-first walk from the root using a stack; an object reached twice through two parents is
    // taken only once.
    std::vector<int> toVisit { AtspiMapping::rootId };
    std::map<int, Snapshot> seen;

    while (! toVisit.empty())
    {
        const auto objectId = toVisit.back();
        toVisit.pop_back();

        if (seen.count (objectId) != 0)
            continue;

        auto now = objects.snapshotOf (objectId);
        toVisit.insert (toVisit.end(), now.children.begin(), now.children.end());

        // A known object is compared with its last snapshot. A new object on the silent look is
        // stored with focus and activation cleared. Any other new object is announced only if it
        // is a showing notification, so its text is spoken when it appears.
        if (const auto before = snapshots.find (objectId); before != snapshots.end())
            compare (objectId, before->second, now, told);
        else if (! tellWhatIsNew)
            forgetFocusAndActivation (now);
        else if (now.role == AtspiMapping::roleNotification && hasState (now, AtspiMapping::stateShowing))
            told.announcements.push_back ({ objectId, AtspiMapping::stateChanged (AtspiMapping::stateShowing, true) });

        // What is stored is the snapshot as compare left it, which may still carry a held-back
        // value rather than what the tree reported.
        seen[objectId] = std::move (now);
    }

    // Told of objects that are gone no more; their numbers are never given again.
    snapshots = std::move (seen);

    // The parent tells of a new notification before the notification speaks, and the new text
    // is spoken before what else changed with it (the button's new name, as a run ends).
    for (auto* list : { &told.children, &told.announcements, &told.changes, &told.focus })
        for (auto& [objectId, event] : *list)
            send (objectId, event);

    bus.pump();
    tellHeldBackValueLater();
}

void AtspiChangeReporter::tellHeldBackValueLater()
{
    if (! valueHeldBack)
    {
        stopTimer();
        return;
    }

    // The delay is what remains of the interval, and at least 1 ms. Told 100 ms ago gives 150 ms;
    // told 300 ms ago gives max(1, -50) = 1.
    const auto msSinceTold = juce::Time::getMillisecondCounterHiRes() - lastProgressToldAt;
    startTimer (juce::jmax (1, AtspiMapping::minimumMsBetweenProgressEvents - (int) msSinceTold));
}

void AtspiChangeReporter::compare (int objectId, Snapshot& before, Snapshot& now, Told& told)
{
    // Children are matched by object number. A removal carries the child's index in the old list
    // and an addition its index in the new one: [3,5] becoming [5,7] gives remove index 0 child 3,
    // then add index 1 child 7. A change of order alone sends nothing.
    for (size_t index = 0; index < before.children.size(); ++index)
        if (std::find (now.children.begin(), now.children.end(), before.children[index]) == now.children.end())
            told.children.push_back ({ objectId, AtspiMapping::childRemoved ((int) index, before.children[index]) });

    for (size_t index = 0; index < now.children.size(); ++index)
        if (std::find (before.children.begin(), before.children.end(), now.children[index]) == before.children.end())
            told.children.push_back ({ objectId, AtspiMapping::childAdded ((int) index, now.children[index]) });

    if (now.name != before.name)
        told.changes.push_back ({ objectId, AtspiMapping::nameChanged (now.name) });

    // A text change is told as the whole old text deleted and the whole new text inserted, both at
    // offset 0.
    if (now.text != before.text)
    {
        told.changes.push_back ({ objectId, AtspiMapping::textRemoved (before.text) });
        told.changes.push_back ({ objectId, AtspiMapping::textInserted (now.text) });
    }

    for (auto state : { AtspiMapping::stateEnabled, AtspiMapping::stateSensitive, AtspiMapping::stateShowing,
                        AtspiMapping::stateVisible, AtspiMapping::stateFocusable })
        if (hasState (now, state) != hasState (before, state))
            told.changes.push_back ({ objectId, AtspiMapping::stateChanged (state, hasState (now, state)) });

    // Activation goes in the focus list, which is sent last: a StateChanged "active" followed by
    // the window's Activate or Deactivate, with the object's name as the title.
    if (hasState (now, AtspiMapping::stateActive) != hasState (before, AtspiMapping::stateActive))
    {
        const auto active = hasState (now, AtspiMapping::stateActive);
        told.focus.push_back ({ objectId, AtspiMapping::stateChanged (AtspiMapping::stateActive, active) });
        told.focus.push_back ({ objectId, active ? AtspiMapping::windowActivated (now.name)
                                                 : AtspiMapping::windowDeactivated (now.name) });
    }

    // Gaining focus sends StateChanged "focused" and then a Focus event; losing focus sends only
    // the state change.
    if (hasState (now, AtspiMapping::stateFocused) != hasState (before, AtspiMapping::stateFocused))
    {
        const auto focused = hasState (now, AtspiMapping::stateFocused);
        told.focus.push_back ({ objectId, AtspiMapping::focused (focused) });

        if (focused)
            told.focus.push_back ({ objectId, AtspiMapping::focus() });
    }

    compareValue (objectId, before, now, told.changes);
}

void AtspiChangeReporter::compareValue (int objectId, Snapshot& before, Snapshot& now, Events& events)
{
    // A bar that only says "busy" has no value to tell.
    if (std::isnan (now.value))
        return;

    // lastProgressToldAt is one member, so the interval is shared by every progress bar in the
    // window.
    const auto msSinceTold = juce::Time::getMillisecondCounterHiRes() - lastProgressToldAt;

    // A value following a busy bar (before is NaN) is always told. Example: told 0.40, now 0.405
    // is the same step and is dropped without holding back. Now 0.41 after 100 ms is a new step
    // but too soon; it would pass with 1e9 ms, so it is held back.
    if (! std::isnan (before.value) && ! AtspiMapping::isProgressWorthTelling (before.value, now.value, msSinceTold))
    {
        // A new step that came too soon is told once its time has come, even if the bar then
        // stays where it is.
        valueHeldBack = valueHeldBack || AtspiMapping::isProgressWorthTelling (before.value, now.value, 1.0e9);

        // The value last told stays the one the next is measured from.
        now.value = before.value;
        return;
    }

    // Only a value that is actually told restarts the interval.
    lastProgressToldAt = juce::Time::getMillisecondCounterHiRes();
    events.push_back ({ objectId, AtspiMapping::valueChanged (now.value) });
}

void AtspiChangeReporter::send (int objectId, const AtspiMapping::Event& event)
{
    // The signal goes on the object's own path; if it cannot be created, the event is dropped.
    sd_bus_message* signal = nullptr;

    if (sd_bus_message_new_signal (bus.get(), &signal, AtspiMapping::pathFor (objectId).toRawUTF8(),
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
            // The child is referenced as it stands in the tree when the signal is sent.
            const auto child = objects.referenceTo (event.childId);
            sd_bus_message_append (signal, "v", "(so)", child.name.toRawUTF8(), child.path.toRawUTF8());
            break;
        }
        case AtspiMapping::Event::Payload::none:
            // The body needs a variant even without a payload, so an int 0 fills it.
            sd_bus_message_append (signal, "v", "i", 0);
            break;
    }

    // An empty dictionary ends the siiva{sv} body.
    sd_bus_message_append (signal, "a{sv}", 0);
    sd_bus_send (bus.get(), signal, nullptr);
    sd_bus_message_unref (signal);
}
