#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>

//==============================================================================
/**
    How the window's controls look on the Linux accessibility bus: the framework's roles and
    states as the numbers of the AT-SPI2 protocol, the object paths, the action names, and the
    events a screen reader listens for. Pure data, no bus: the bridge sends what this describes.
*/
class AtspiMapping final
{
public:
    //==============================================================================
    /** AT-SPI2 role numbers (AtspiRole), those the window's controls use. */
    enum Role : uint32_t
    {
        roleInvalid = 0,
        roleComboBox = 11,
        roleDialog = 16,
        roleFrame = 23,
        roleImage = 27,
        roleLabel = 29,
        roleList = 31,
        roleListItem = 32,
        roleMenuBar = 34,
        roleMenuItem = 35,
        rolePanel = 39,
        rolePopupMenu = 41,
        roleProgressBar = 42,
        rolePushButton = 43,
        roleRadioButton = 44,
        roleScrollBar = 48,
        roleSlider = 51,
        roleTable = 55,
        roleTableCell = 56,
        roleTableColumnHeader = 57,
        roleToggleButton = 62,
        roleToolTip = 64,
        roleTree = 65,
        roleWindow = 69,
        roleApplication = 75,
        roleEntry = 79,
        roleLink = 88,
        roleTableRow = 90,
        roleTreeItem = 91,
        roleNotification = 101
    };

    /** AT-SPI2 state numbers (AtspiStateType): bit n of the two 32-bit words GetState returns. */
    enum State : uint32_t
    {
        stateActive = 1,
        stateChecked = 4,
        stateEnabled = 8,
        stateFocusable = 11,
        stateFocused = 12,
        stateSelectable = 22,
        stateSelected = 23,
        stateSensitive = 24,
        stateShowing = 25,
        stateVisible = 30,
        stateCheckable = 41,
        stateReadOnly = 43
    };

    /** What the bridge reads off a control to give its state. */
    struct ControlState
    {
        juce::AccessibleState framework;
        bool enabled = true;
        bool showing = true;
        bool active = false;       // a window with the desktop's focus
        bool readOnly = false;
    };

    /** The role of a control on the bus. A control that says its text to the person whenever it
        changes (the status text) is a notification, the role screen readers speak when it shows.
    */
    static Role roleFor (juce::AccessibilityRole role, bool announcesText);

    /** The role's name as the protocol spells it ("push button"), for GetRoleName. */
    static juce::String roleName (Role role);

    /** The two state words of GetState. */
    static std::array<uint32_t, 2> stateWords (const ControlState& state);

    //==============================================================================
    /** Object paths: the application at the root path, each control at a number of its own. */
    static constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
    static constexpr const char* pathPrefix = "/org/a11y/atspi/accessible/";
    static constexpr const char* nullPath = "/org/a11y/atspi/null";
    static constexpr int rootId = 0;

    static juce::String pathFor (int objectId);

    /** The number of the object at the path: rootId for the root, -1 for no object of ours. */
    static int idFromPath (const juce::String& path);

    /** The interfaces the objects are asked on, and the bus's own one for their properties. */
    static constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
    static constexpr const char* applicationInterface = "org.a11y.atspi.Application";
    static constexpr const char* componentInterface = "org.a11y.atspi.Component";
    static constexpr const char* actionInterface = "org.a11y.atspi.Action";
    static constexpr const char* valueInterface = "org.a11y.atspi.Value";
    static constexpr const char* textInterface = "org.a11y.atspi.Text";
    static constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

    //==============================================================================
    /** The name screen readers look for ("click" for a press, as other toolkits call it). */
    static juce::String actionName (juce::AccessibilityActionType type);

    /** The framework's actions in the order the bus numbers them. */
    static std::vector<juce::AccessibilityActionType> availableActions (const juce::AccessibilityActions& actions);

    //==============================================================================
    /** One AT-SPI2 event: a signal on the object's own path, with the body (siiva{sv}). The
        payload is a string, a number or an object reference (childPath), as `payload` says.
    */
    struct Event
    {
        enum class Payload { none, text, number, child };

        juce::String interface;
        juce::String member;
        juce::String kind;
        int detail1 = 0;
        int detail2 = 0;
        Payload payload = Payload::none;
        juce::String text;
        double number = 0.0;
        int childId = 0;

        bool operator== (const Event& other) const;
    };

    static Event focused (bool hasFocus);
    static Event focus();
    static Event stateChanged (State state, bool isSet);
    static Event nameChanged (const juce::String& newName);
    static Event valueChanged (double newValue);
    static Event textRemoved (const juce::String& oldText);
    static Event textInserted (const juce::String& newText);
    static Event childAdded (int index, int childId);
    static Event childRemoved (int index, int childId);
    static Event windowActivated (const juce::String& title);
    static Event windowDeactivated (const juce::String& title);

    /** The protocol's name of a state in StateChanged events ("focused", "showing"). */
    static juce::String stateEventName (State state);

    //==============================================================================
    /** Progress values reach the bus only at a visible step, and a few times a second: a
        screen reader queues what it is told, and a flood would delay the texts behind it.
    */
    static constexpr int progressStepsShown = 100;
    static constexpr int minimumMsBetweenProgressEvents = 250;

    static bool isProgressWorthTelling (double lastTold, double now, double msSinceLastTold);

    AtspiMapping() = delete;
};
