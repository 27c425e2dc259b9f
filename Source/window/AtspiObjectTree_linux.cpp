/*
 * Maps the window's controls to numbered accessibility objects and reads what a screen reader
 * needs off their live accessibility handlers. Numbers are handed out lazily by idFor while
 * childrenOf or parentOf walks the component tree. They are kept in two maps, objects by number
 * through SafePointers and numbers by component, and nextId only grows, so no number is given
 * twice. Components without a meaningful role are flattened away: an object's children are its
 * nearest shown descendants, and its parent is the nearest shown ancestor or the window.
 * Announcing controls keep the text they were numbered with in announcedTexts, which textFor and
 * snapshotOf report in place of the current text.
 */
#include "window/AtspiObjectTree_linux.h"
#include "window/AccessibilityBridge.h"

//==============================================================================
AtspiObjectTree::AtspiObjectTree (juce::Component& windowToShow)
    : window (&windowToShow)
{
}

void AtspiObjectTree::setBusName (const juce::String& name)
{
    busName = name;
}

juce::Component* AtspiObjectTree::componentFor (int objectId) const
{
    // The root stands for the application itself, not for a component, so it has none.
    if (objectId == AtspiMapping::rootId)
        return nullptr;

    const auto found = objects.find (objectId);
    // A number whose component was deleted finds a null SafePointer here, so a gone object answers
    // as none rather than dangling.
    return found != objects.end() ? found->second.getComponent() : nullptr;
}

juce::AccessibilityHandler* AtspiObjectTree::handlerFor (int objectId) const
{
    auto* component = componentFor (objectId);
    return component != nullptr ? component->getAccessibilityHandler() : nullptr;
}

bool AtspiObjectTree::isWindow (int objectId) const
{
    return componentFor (objectId) == window.getComponent();
}

int AtspiObjectTree::idFor (juce::Component& component)
{
    const auto found = ids.find (&component);
    // A stored number is reused only while that component still sits under it; a new component at
    // a deleted one's address finds a null SafePointer there and gets a fresh number.
    const auto known = found != ids.end() && componentFor (found->second) == &component;

    if (known && ! isAnnouncementOutdated (found->second, component))
        return found->second;

    // A renewed component's old number stays in objects and still reaches it, while ids now points
    // only at the new number.
    const auto objectId = nextId++;
    ids[&component] = objectId;
    objects[objectId] = &component;

    // Only announcing controls record their text at numbering time, which is what
    // isAnnouncementOutdated later compares against.
    if (AccessibilityBridge::announcesText (component))
        if (auto* handler = component.getAccessibilityHandler())
            announcedTexts[objectId] = textOf (*handler);

    return objectId;
}

/*  A control that announces its text is a new notification for each new text, which keeps
    the text it came with: a screen reader that reads it a moment later, when the next text is
    up already, still says the one it was told of.
*/
bool AtspiObjectTree::isAnnouncementOutdated (int objectId, juce::Component& component) const
{
    const auto announced = announcedTexts.find (objectId);
    auto* handler = component.getAccessibilityHandler();

    // A control with no recorded text or no handler is never outdated. Example: numbered while its
    // text read "Copying", it keeps that number until the text reads "Done", when idFor gives it a
    // new one.
    return announced != announcedTexts.end() && handler != nullptr && announced->second != textOf (*handler);
}

juce::String AtspiObjectTree::textFor (int objectId, juce::AccessibilityHandler& handler) const
{
    const auto announced = announcedTexts.find (objectId);
    // Controls that did not announce read their current text.
    return announced != announcedTexts.end() ? announced->second : textOf (handler);
}

bool AtspiObjectTree::isShownAsObject (juce::Component& component)
{
    auto* handler = component.getAccessibilityHandler();

    if (handler == nullptr)
        return false;

    const auto role = handler->getRole();
    // Components with these roles are passed through by addShownChildren and skipped by parentOf's
    // walk.
    return role != juce::AccessibilityRole::ignored && role != juce::AccessibilityRole::unspecified;
}

/** The controls inside one, in their order on screen: a component without a role of its own
    (a panel that only holds controls) is passed through, as it says nothing to the person.
*/
void AtspiObjectTree::addShownChildren (juce::Component& parent, std::vector<juce::Component*>& shown)
{
    for (auto* child : parent.getChildren())
    {
        // A hidden child is dropped together with everything under it, not flattened.
        if (! child->isVisible())
            continue;

        if (isShownAsObject (*child))
            shown.push_back (child);
        else
            addShownChildren (*child, shown);
    }
}

std::vector<int> AtspiObjectTree::childrenOf (int objectId)
{
    std::vector<juce::Component*> shown;

    if (objectId == AtspiMapping::rootId)
    {
        // The root's only child is the window, and only while it is showing.
        if (window != nullptr && window->isShowing())
            shown.push_back (window.getComponent());
    }
    else if (auto* component = componentFor (objectId))
    {
        addShownChildren (*component, shown);
    }

    std::vector<int> children;

    // Numbering happens here, so asking for an object's children is what gives its controls their
    // numbers.
    for (auto* component : shown)
        children.push_back (idFor (*component));

    return children;
}

int AtspiObjectTree::parentOf (int objectId)
{
    auto* component = componentFor (objectId);

    // -1 for the window leaves callers to put the root above it.
    if (component == nullptr || component == window.getComponent())
        return -1;

    // Walks up past roleless panels to the nearest shown ancestor; the window ends the walk even
    // when its own role is not shown, and a component outside the window's tree gets -1.
    for (auto* parent = component->getParentComponent(); parent != nullptr; parent = parent->getParentComponent())
        if (parent == window.getComponent() || isShownAsObject (*parent))
            return idFor (*parent);

    return -1;
}

AtspiObjectTree::Reference AtspiObjectTree::referenceTo (int objectId) const
{
    // A negative number, as parentOf gives, becomes the null path under this connection's name.
    if (objectId < 0)
        return { busName, AtspiMapping::nullPath };

    return { busName, AtspiMapping::pathFor (objectId) };
}

juce::String AtspiObjectTree::textOf (juce::AccessibilityHandler& handler)
{
    if (auto* text = handler.getTextInterface())
        return text->getText ({ 0, text->getTotalNumCharacters() });

    // A value whose range is invalid is a text value read as a string; a valid range makes it
    // numeric instead (hasNumericValue), so a value counts as one or the other.
    if (auto* value = handler.getValueInterface(); value != nullptr && ! value->getRange().isValid())
        return value->getCurrentValueAsString();

    return {};
}

bool AtspiObjectTree::hasText (juce::AccessibilityHandler& handler)
{
    auto* value = handler.getValueInterface();
    return handler.getTextInterface() != nullptr || (value != nullptr && ! value->getRange().isValid());
}

double AtspiObjectTree::valueOf (juce::AccessibilityHandler& handler)
{
    auto* value = handler.getValueInterface();
    // Callers check hasNumericValue first, as the value interface is used here without a null
    // check.
    const auto range = value->getRange();
    const auto current = value->getCurrentValue();

    if (current < range.getMinimumValue() || current > range.getMaximumValue())
        return std::numeric_limits<double>::quiet_NaN();

    return current;
}

bool AtspiObjectTree::hasNumericValue (juce::AccessibilityHandler& handler)
{
    auto* value = handler.getValueInterface();
    return value != nullptr && value->getRange().isValid();
}

AtspiObjectTree::Snapshot AtspiObjectTree::snapshotOf (int objectId)
{
    Snapshot snapshot;
    // Children are computed first, which also numbers them, even for the root and for an object
    // without a handler.
    snapshot.children = childrenOf (objectId);

    if (objectId == AtspiMapping::rootId)
    {
        snapshot.role = AtspiMapping::roleApplication;
        snapshot.name = applicationName();
        return snapshot;
    }

    auto* component = componentFor (objectId);
    auto* handler = component != nullptr ? component->getAccessibilityHandler() : nullptr;

    if (handler == nullptr)
        return snapshot;

    snapshot.role = AtspiMapping::roleFor (handler->getRole(), AccessibilityBridge::announcesText (*component));
    snapshot.name = handler->getTitle();

    // An announced text replaces the title, so the notification is named by what it was made with.
    if (const auto announced = announcedTexts.find (objectId); announced != announcedTexts.end())
        snapshot.name = announced->second;

    // A window's title is its name, as the desktop shows it in the title bar.
    if (snapshot.name.isEmpty() && handler->getRole() == juce::AccessibilityRole::window)
        snapshot.name = component->getName();
    snapshot.text = textFor (objectId, *handler);

    // Without a valid range, value stays NaN.
    if (hasNumericValue (*handler))
        snapshot.value = valueOf (*handler);

    AtspiMapping::ControlState state;
    state.framework = handler->getCurrentState();
    state.enabled = component->isEnabled();
    state.showing = component->isShowing();

    // Keyboard focus on the component itself, not one of its children, marks it focused even where
    // the handler's state does not.
    if (component->hasKeyboardFocus (false))
        state.framework = state.framework.withFocused();

    // Only the window carries the active state, taken from its native peer's focus.
    if (component == window.getComponent())
        if (auto* peer = component->getPeer())
            state.active = peer->isFocused();

    snapshot.states = AtspiMapping::stateWords (state);
    return snapshot;
}

juce::String AtspiObjectTree::applicationName()
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        return application->getApplicationName();

    return {};
}

juce::Rectangle<int> AtspiObjectTree::extentsOf (int objectId, uint32_t coordinateType) const
{
    auto* component = componentFor (objectId);

    if (component == nullptr || ! component->isShowing())
        return {};

    auto bounds = component->getScreenBounds();

    // Relative to the window (1) or to its parent (2) instead of the screen (0).
    if (coordinateType != 0 && window != nullptr)
        bounds = bounds - window->getScreenPosition();

    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (bounds);
    const auto scale = display != nullptr ? display->scale : 1.0;
    // Example: a logical 100 by 40 rectangle on a display with scale 2.0 comes out as 200 by 80.
    return (bounds.toDouble() * scale).toNearestInt();
}
