/*
 * Checks the translation from the framework's accessibility model to AT-SPI2: roles and their
 * names, the state set split into two 32-bit words, object paths and their ids, the events a
 * screen reader listens for, and the throttle on progress announcements. Each test walks a table
 * of cases and compares what AtspiMapping returns with the expected protocol values. A failing
 * check is tagged with its case's text. The tests call AtspiMapping's functions directly, with no
 * bus and no message loop.
 */
#include "window/AtspiMapping.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
    using Role = juce::AccessibilityRole;

    //==============================================================================
    // The numbers are AT-SPI2's (at-spi2-core 2.46, as pyatspi names them): a screen reader reads
    // nothing else.
    struct RoleCase
    {
        Role framework;
        // When true, a label or static text maps to the notification role instead of label, as the
        // last two cases show.
        bool announcesText;
        // Compared with the returned role cast to an integer, so the table holds the protocol's
        // raw numbers.
        uint32_t atspiRole;
        const char* name;
    };

    // label and staticText both expect 29, so their role names are the same and cannot tell them
    // apart; unspecified expects panel.
    const RoleCase roleCases[] = {
        { Role::button,        false, 43,  "push button" },
        { Role::hyperlink,     false, 88,  "link" },
        { Role::progressBar,   false, 42,  "progress bar" },
        { Role::window,        false, 23,  "frame" },
        { Role::label,         false, 29,  "label" },
        { Role::staticText,    false, 29,  "label" },
        { Role::image,         false, 27,  "image" },
        { Role::toggleButton,  false, 62,  "toggle button" },
        { Role::editableText,  false, 79,  "entry" },
        { Role::dialogWindow,  false, 16,  "dialog" },
        { Role::unspecified,   false, 39,  "panel" },
        // The status text is spoken at each change only as a notification.
        { Role::label,         true,  101, "notification" },
        { Role::staticText,    true,  101, "notification" },
    };

    TEST (AtspiMapping, GivesEachFrameworkRoleTheProtocolsNumberAndName)
    {
        for (const auto& c : roleCases)
        {
            const auto role = AtspiMapping::roleFor (c.framework, c.announcesText);
            // The streamed name says which case failed.
            EXPECT_EQ ((uint32_t) role, c.atspiRole) << c.name;
            EXPECT_EQ (AtspiMapping::roleName (role), juce::String (c.name));
        }
    }

    //==============================================================================
    std::set<uint32_t> bitsOf (const std::array<uint32_t, 2>& words)
    {
        // Bit n lives in word n / 32 at position n % 32: bit 41 (CHECKABLE) is word 1, position 9,
        // so word-two states appear here only if stateWords fills the second word.
        std::set<uint32_t> bits;

        for (uint32_t bit = 0; bit < 64; ++bit)
            if ((words[bit / 32] & (1u << (bit % 32))) != 0)
                bits.insert (bit);

        return bits;
    }

    // active defaults to false, so only the window case below sets it.
    AtspiMapping::ControlState stateOf (juce::AccessibleState framework, bool enabled, bool showing, bool active = false)
    {
        AtspiMapping::ControlState state;
        state.framework = framework;
        state.enabled = enabled;
        state.showing = showing;
        state.active = active;
        return state;
    }

    struct StateCase
    {
        const char* what;
        AtspiMapping::ControlState state;
        std::set<uint32_t> bits;   // ACTIVE 1, CHECKED 4, ENABLED 8, FOCUSABLE 11, FOCUSED 12, SENSITIVE 24,
                                   // SHOWING 25, VISIBLE 30, CHECKABLE 41
    };

    TEST (AtspiMapping, GivesTheStatesAsTheTwoWordsOfGetState)
    {
        const juce::AccessibleState none;
        // enabled brings ENABLED and SENSITIVE together, and showing brings SHOWING and VISIBLE
        // together. A focusable but disabled button loses FOCUSABLE (no 11). A hidden one keeps
        // ENABLED, FOCUSABLE and SENSITIVE.
        const StateCase cases[] = {
            { "a button that waits",      stateOf (none.withFocusable(), true, true),                 { 8, 11, 24, 25, 30 } },
            { "the focused button",       stateOf (none.withFocusable().withFocused(), true, true),   { 8, 11, 12, 24, 25, 30 } },
            { "disabled during a run",    stateOf (none.withFocusable(), false, true),                { 25, 30 } },
            { "the hidden progress bar",  stateOf (none.withFocusable(), true, false),                { 8, 11, 24 } },
            { "the window in front",      stateOf (none, true, true, true),                           { 1, 8, 24, 25, 30 } },
            { "a ticked box (word two)",  stateOf (none.withCheckable().withChecked(), true, true),   { 4, 8, 24, 25, 30, 41 } },
        };

        // Comparing sets of bit numbers rather than raw words makes a failure list the exact bits
        // that differ.
        for (const auto& c : cases)
            EXPECT_EQ (bitsOf (AtspiMapping::stateWords (c.state)), c.bits) << c.what;
    }

    //==============================================================================
    TEST (AtspiMapping, NamesObjectsByPathAndKnowsOnlyItsOwn)
    {
        // Only plain decimal ids are accepted. A leading zero, an empty tail, trailing letters, a
        // sign or a number past int's range all give -1, as do the null and cache paths.
        const std::pair<const char*, int> cases[] = {
            { "/org/a11y/atspi/accessible/root", AtspiMapping::rootId },
            { "/org/a11y/atspi/accessible/7",    7 },
            { "/org/a11y/atspi/accessible/123",  123 },
            { "/org/a11y/atspi/accessible/007",  -1 },
            { "/org/a11y/atspi/accessible/",     -1 },
            { "/org/a11y/atspi/accessible/7a",   -1 },
            { "/org/a11y/atspi/accessible/-1",   -1 },
            { "/org/a11y/atspi/accessible/99999999999", -1 },
            { "/org/a11y/atspi/null",            -1 },
            { "/org/a11y/atspi/cache",           -1 },
        };

        for (const auto& [path, objectId] : cases)
            EXPECT_EQ (AtspiMapping::idFromPath (path), objectId) << path;

        // Round trip: idFromPath must undo pathFor for the root and for ordinary ids.
        for (auto objectId : { AtspiMapping::rootId, 1, 42 })
            EXPECT_EQ (AtspiMapping::idFromPath (AtspiMapping::pathFor (objectId)), objectId);
    }

    //==============================================================================
    AtspiMapping::Event event (const char* interface, const char* member, const char* kind, int detail1, int detail2,
                               AtspiMapping::Event::Payload payload, const char* text = "", double number = 0.0,
                               int childId = 0)
    {
        // text, number and childId default to empty or zero for events whose payload is of another
        // kind.
        AtspiMapping::Event e;
        e.interface = interface;
        e.member = member;
        e.kind = kind;
        e.detail1 = detail1;
        e.detail2 = detail2;
        e.payload = payload;
        // fromUTF8 reads the bytes as UTF-8, so the non-ASCII case below holds five characters,
        // not seven bytes.
        e.text = juce::String::fromUTF8 (text);
        e.number = number;
        e.childId = childId;
        return e;
    }

    TEST (AtspiMapping, DescribesTheEventsAScreenReaderListensFor)
    {
        using P = AtspiMapping::Event::Payload;
        const auto* object = "org.a11y.atspi.Event.Object";

        // detail1 carries the new state for StateChanged (1 set, 0 cleared) and the child index
        // for ChildrenChanged. detail2 carries the text length in characters for TextChanged.
        // Focus and Window events use their own interfaces with an empty kind.
        const std::pair<AtspiMapping::Event, AtspiMapping::Event> cases[] = {
            { AtspiMapping::focused (true),   event (object, "StateChanged", "focused", 1, 0, P::none) },
            { AtspiMapping::focus(),          event ("org.a11y.atspi.Event.Focus", "Focus", "", 0, 0, P::none) },
            { AtspiMapping::stateChanged (AtspiMapping::stateShowing, true), event (object, "StateChanged", "showing", 1, 0, P::none) },
            { AtspiMapping::stateChanged (AtspiMapping::stateSensitive, false), event (object, "StateChanged", "sensitive", 0, 0, P::none) },
            { AtspiMapping::nameChanged ("RETRY"), event (object, "PropertyChange", "accessible-name", 0, 0, P::text, "RETRY") },
            { AtspiMapping::valueChanged (0.5), event (object, "PropertyChange", "accessible-value", 0, 0, P::number, "", 0.5) },
            // Lengths in characters: "Grüße" is five, though seven bytes in UTF-8.
            { AtspiMapping::textInserted (juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e")), event (object, "TextChanged", "insert", 0, 5, P::text, "Gr\xc3\xbc\xc3\x9f" "e") },
            { AtspiMapping::textRemoved ("START"), event (object, "TextChanged", "delete", 0, 5, P::text, "START") },
            { AtspiMapping::childAdded (3, 9), event (object, "ChildrenChanged", "add", 3, 0, P::child, "", 0.0, 9) },
            { AtspiMapping::childRemoved (4, 9), event (object, "ChildrenChanged", "remove", 4, 0, P::child, "", 0.0, 9) },
            { AtspiMapping::windowActivated ("Updater"), event ("org.a11y.atspi.Event.Window", "Activate", "", 0, 0, P::text, "Updater") },
            { AtspiMapping::windowDeactivated ("Updater"), event ("org.a11y.atspi.Event.Window", "Deactivate", "", 0, 0, P::text, "Updater") },
        };

        // Checked with == inside EXPECT_TRUE; member and kind name the failing case.
        for (const auto& [made, expected] : cases)
            EXPECT_TRUE (made == expected) << expected.member << " " << expected.kind;
    }

    //==============================================================================
    TEST (AtspiMapping, TellsProgressAtVisibleStepsAFewTimesASecond)
    {
        // lastTold and now are fractions of the run from 0 to 1, and msSince is the time since the
        // last announcement.
        struct Case { double lastTold, now, msSince; bool told; const char* what; };

        // 0.100 to 0.104 stays within one whole percent and is silent even after a second. 0.100
        // to 0.200 is silent at 100 ms but told at 300 ms. Reaching 1.0 is told with no wait. A
        // drop back to 0 counts as a new run and is told.
        const Case cases[] = {
            { 0.100, 0.104, 1000.0, false, "the same percent" },
            { 0.100, 0.200,  100.0, false, "too soon after the last" },
            { 0.100, 0.200,  300.0, true,  "a new percent, in time" },
            { 0.950, 1.000,    0.0, true,  "the end, at once" },
            { 1.000, 0.000,  300.0, true,  "a new run from the start" },
        };

        for (const auto& c : cases)
            EXPECT_EQ (AtspiMapping::isProgressWorthTelling (c.lastTold, c.now, c.msSince), c.told) << c.what;
    }
}
