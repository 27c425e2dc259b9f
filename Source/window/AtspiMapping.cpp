/*
 * Translates the framework's accessibility data into AT-SPI2 terms: role numbers and names, the
 * two state words, object paths in both directions, action names, and ready-made Event values for
 * the change reporter to send. Every function is static and keeps nothing between calls. Events
 * are built by filling interface, member, kind, details and payload. Paired events (insert and
 * delete, add and remove, activate and deactivate) reuse one builder and change a single field.
 * The progress throttle combines a step count with a minimum interval.
 */
#include "window/AtspiMapping.h"

#include <cmath>

//==============================================================================
AtspiMapping::Role AtspiMapping::roleFor (juce::AccessibilityRole role, bool announcesText)
{
    using R = juce::AccessibilityRole;

    // Announcing takes precedence over the framework role: a control of any role that announces
    // its text becomes a notification.
    if (announcesText)
        return roleNotification;

    switch (role)
    {
        case R::button:        return rolePushButton;
        case R::toggleButton:  return roleToggleButton;
        case R::radioButton:   return roleRadioButton;
        case R::comboBox:      return roleComboBox;
        case R::image:         return roleImage;
        case R::slider:        return roleSlider;
        case R::label:
        case R::staticText:    return roleLabel;
        case R::editableText:  return roleEntry;
        case R::menuItem:      return roleMenuItem;
        case R::menuBar:       return roleMenuBar;
        case R::popupMenu:     return rolePopupMenu;
        case R::table:         return roleTable;
        case R::tableHeader:
        case R::column:        return roleTableColumnHeader;
        case R::row:           return roleTableRow;
        case R::cell:          return roleTableCell;
        case R::hyperlink:     return roleLink;
        case R::list:          return roleList;
        case R::listItem:      return roleListItem;
        case R::tree:          return roleTree;
        case R::treeItem:      return roleTreeItem;
        case R::progressBar:   return roleProgressBar;
        case R::dialogWindow:  return roleDialog;
        // A top-level window of an application is what screen readers call a frame.
        case R::window:        return roleFrame;
        case R::scrollBar:     return roleScrollBar;
        case R::tooltip:       return roleToolTip;
        case R::splashScreen:  return roleWindow;
        case R::group:
        case R::unspecified:   return rolePanel;
        // An ignored control maps to the invalid role; group and unspecified both map to panel.
        case R::ignored:       return roleInvalid;
    }

    // Reached only for a role value outside the cases above.
    return rolePanel;
}

juce::String AtspiMapping::roleName (Role role)
{
    switch (role)
    {
        case roleInvalid:           return "invalid";
        case roleComboBox:          return "combo box";
        case roleDialog:            return "dialog";
        case roleFrame:             return "frame";
        case roleImage:             return "image";
        case roleLabel:             return "label";
        case roleList:              return "list";
        case roleListItem:          return "list item";
        case roleMenuBar:           return "menu bar";
        case roleMenuItem:          return "menu item";
        case rolePanel:             return "panel";
        case rolePopupMenu:         return "popup menu";
        case roleProgressBar:       return "progress bar";
        case rolePushButton:        return "push button";
        case roleRadioButton:       return "radio button";
        case roleScrollBar:         return "scroll bar";
        case roleSlider:            return "slider";
        case roleTable:             return "table";
        case roleTableCell:         return "table cell";
        case roleTableColumnHeader: return "table column header";
        case roleToggleButton:      return "toggle button";
        case roleToolTip:           return "tool tip";
        case roleTree:              return "tree";
        case roleWindow:            return "window";
        case roleApplication:       return "application";
        case roleEntry:             return "entry";
        case roleLink:              return "link";
        case roleTableRow:          return "table row";
        case roleTreeItem:          return "tree item";
        case roleNotification:      return "notification";
    }

    // Reached only for a value outside the listed roles.
    return "unknown";
}

std::array<uint32_t, 2> AtspiMapping::stateWords (const ControlState& state)
{
    // Two words cover states 0 to 63; set puts state n at bit n%32 of word n/32, so stateReadOnly
    // (43) is bit 11 of words[1].
    std::array<uint32_t, 2> words { 0, 0 };

    const auto set = [&words] (State bit)
    {
        words[bit / 32] |= 1u << (bit % 32);
    };

    const auto& framework = state.framework;

    // Enabled and sensitive are always set together here, and so are showing and visible below.
    if (state.enabled)
    {
        set (stateEnabled);
        set (stateSensitive);
    }

    if (state.showing)
    {
        set (stateShowing);
        set (stateVisible);
    }

    if (state.active)
        set (stateActive);

    if (state.readOnly)
        set (stateReadOnly);

    // A disabled control takes no focus: saying it could would send the person to a dead end.
    if (framework.isFocusable() && state.enabled)
        set (stateFocusable);

    // Focused comes straight from the framework, so a disabled control may report focused while
    // focusable stays clear.
    if (framework.isFocused())
        set (stateFocused);

    if (framework.isCheckable())
        set (stateCheckable);

    if (framework.isChecked())
        set (stateChecked);

    if (framework.isSelectable())
        set (stateSelectable);

    if (framework.isSelected())
        set (stateSelected);

    return words;
}

//==============================================================================
juce::String AtspiMapping::pathFor (int objectId)
{
    // pathFor(0) is rootPath; pathFor(7) is pathPrefix followed by "7".
    return objectId == rootId ? juce::String (rootPath) : pathPrefix + juce::String (objectId);
}

int AtspiMapping::idFromPath (const juce::String& path)
{
    // rootPath also starts with pathPrefix, so it is matched first; its "root" suffix would
    // otherwise fail the digit check and give -1.
    if (path == rootPath)
        return rootId;

    if (! path.startsWith (pathPrefix))
        return -1;

    const auto number = path.substring (juce::String (pathPrefix).length());

    // Rejects an empty suffix, non-digits, more than nine digits (keeping getIntValue within int,
    // at most 999999999) and a leading zero, so each number has exactly one path. ".../07" and
    // ".../0" both give -1, which leaves id 0 reachable only through rootPath.
    if (number.isEmpty() || ! number.containsOnly ("0123456789") || number.length() > 9 || number[0] == '0')
        return -1;

    return number.getIntValue();
}

//==============================================================================
juce::String AtspiMapping::actionName (juce::AccessibilityActionType type)
{
    switch (type)
    {
        case juce::AccessibilityActionType::press:     return "click";
        case juce::AccessibilityActionType::toggle:    return "toggle";
        case juce::AccessibilityActionType::focus:     return "focus";
        case juce::AccessibilityActionType::showMenu:  return "showMenu";
    }

    // Reached only for an action type outside the cases above.
    return {};
}

std::vector<juce::AccessibilityActionType> AtspiMapping::availableActions (const juce::AccessibilityActions& actions)
{
    std::vector<juce::AccessibilityActionType> available;

    // Bus action indexes are positions in this vector. With press and showMenu available, showMenu
    // is index 1. Focus is never offered here, even though actionName gives it a name.
    for (auto type : { juce::AccessibilityActionType::press, juce::AccessibilityActionType::toggle,
                       juce::AccessibilityActionType::showMenu })
        if (actions.contains (type))
            available.push_back (type);

    return available;
}

//==============================================================================
bool AtspiMapping::Event::operator== (const Event& other) const
{
    // Every field is compared, including payload fields the payload kind does not use; numbers
    // must match exactly, with no tolerance.
    return interface == other.interface && member == other.member && kind == other.kind
        && detail1 == other.detail1 && detail2 == other.detail2 && payload == other.payload
        && text == other.text && juce::exactlyEqual (number, other.number) && childId == other.childId;
}

namespace
{
    constexpr const char* objectEvents = "org.a11y.atspi.Event.Object";
    constexpr const char* windowEvents = "org.a11y.atspi.Event.Window";
    constexpr const char* focusEvents = "org.a11y.atspi.Event.Focus";
}

AtspiMapping::Event AtspiMapping::focused (bool hasFocus)
{
    // Losing or gaining focus is only a StateChanged on the focused state; the separate Focus
    // event comes from focus().
    return stateChanged (stateFocused, hasFocus);
}

AtspiMapping::Event AtspiMapping::focus()
{
    // No kind, no details and no payload: send fills the variant with int 0.
    Event event;
    event.interface = focusEvents;
    event.member = "Focus";
    return event;
}

AtspiMapping::Event AtspiMapping::stateChanged (State state, bool isSet)
{
    Event event;
    event.interface = objectEvents;
    event.member = "StateChanged";
    event.kind = stateEventName (state);
    // detail1 carries 1 when the state is set and 0 when it is cleared; detail2 stays 0.
    event.detail1 = isSet ? 1 : 0;
    return event;
}

AtspiMapping::Event AtspiMapping::nameChanged (const juce::String& newName)
{
    Event event;
    event.interface = objectEvents;
    event.member = "PropertyChange";
    event.kind = "accessible-name";
    event.payload = Event::Payload::text;
    event.text = newName;
    return event;
}

AtspiMapping::Event AtspiMapping::valueChanged (double newValue)
{
    Event event;
    event.interface = objectEvents;
    event.member = "PropertyChange";
    event.kind = "accessible-value";
    event.payload = Event::Payload::number;
    event.number = newValue;
    return event;
}

// Offsets and lengths in characters, as the protocol counts them (not UTF-8 bytes).
AtspiMapping::Event AtspiMapping::textRemoved (const juce::String& oldText)
{
    Event event;
    event.interface = objectEvents;
    event.member = "TextChanged";
    event.kind = "delete";
    // detail1 stays 0, so the change spans the whole text from the start: "Ready" gives delete at
    // offset 0 with length 5.
    event.detail2 = oldText.length();
    event.payload = Event::Payload::text;
    event.text = oldText;
    return event;
}

AtspiMapping::Event AtspiMapping::textInserted (const juce::String& newText)
{
    // An insertion copies every field of a removal, offset 0 and full length included, and changes
    // only the kind.
    auto event = textRemoved (newText);
    event.kind = "insert";
    return event;
}

AtspiMapping::Event AtspiMapping::childAdded (int index, int childId)
{
    Event event;
    event.interface = objectEvents;
    event.member = "ChildrenChanged";
    event.kind = "add";
    // detail1 is the child's position in its parent's list; the payload resolves childId to an
    // object reference when the signal is sent.
    event.detail1 = index;
    event.payload = Event::Payload::child;
    event.childId = childId;
    return event;
}

AtspiMapping::Event AtspiMapping::childRemoved (int index, int childId)
{
    // Same fields as an addition; only the kind differs.
    auto event = childAdded (index, childId);
    event.kind = "remove";
    return event;
}

AtspiMapping::Event AtspiMapping::windowActivated (const juce::String& title)
{
    Event event;
    event.interface = windowEvents;
    event.member = "Activate";
    // The window's title travels as the text payload; detail1 and detail2 stay 0.
    event.payload = Event::Payload::text;
    event.text = title;
    return event;
}

AtspiMapping::Event AtspiMapping::windowDeactivated (const juce::String& title)
{
    auto event = windowActivated (title);
    event.member = "Deactivate";
    return event;
}

juce::String AtspiMapping::stateEventName (State state)
{
    switch (state)
    {
        case stateActive:     return "active";
        case stateChecked:    return "checked";
        case stateEnabled:    return "enabled";
        case stateFocusable:  return "focusable";
        case stateFocused:    return "focused";
        case stateSelectable: return "selectable";
        case stateSelected:   return "selected";
        case stateSensitive:  return "sensitive";
        case stateShowing:    return "showing";
        case stateVisible:    return "visible";
        case stateCheckable:  return "checkable";
        case stateReadOnly:   return "read-only";
    }

    // A state with no protocol name gives an empty kind.
    return {};
}

//==============================================================================
bool AtspiMapping::isProgressWorthTelling (double lastTold, double now, double msSinceLastTold)
{
    // Clamps to 0..1, then counts whole hundredths: 0.374 gives 37, 1.2 gives 100 and -0.1 gives
    // 0.
    const auto step = [] (double value) { return (int) std::floor (juce::jlimit (0.0, 1.0, value) * progressStepsShown); };

    // A change within one step is never told, however long ago the last one was. A new step is
    // told once 250 ms have passed, or at once if it reaches step 100: 0.98 to 1.0 after 10 ms is
    // told, while 0.3 to 0.5 after 100 ms is not.
    if (step (now) == step (lastTold))
        return false;

    // The run's last step is always told at once: it is the one the person waits for.
    return msSinceLastTold >= minimumMsBetweenProgressEvents || step (now) == progressStepsShown;
}
