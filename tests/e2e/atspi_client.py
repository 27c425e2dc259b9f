#!/usr/bin/python3
"""What a screen reader sees of the updater's window: a client of the accessibility bus, built on
pyatspi, the library Orca itself uses. Prints JSON on its standard output.

    atspi_client.py tree                      the application's objects (role, name, states, value)
    atspi_client.py apps                      the names of the applications on the bus
    atspi_client.py press NAME --until TEXT...   presses the button NAME through its action, then
                                              notes every event of the application until a
                                              notification shows one of the TEXTs
"""

import argparse
import json
import sys
import time

import pyatspi
from gi.repository import GLib

APPLICATION = "VelmirTW38Updater"
EVENTS = ["object:state-changed", "object:property-change:accessible-name", "object:property-change:accessible-value",
          "object:text-changed", "object:children-changed", "window:activate", "focus:"]


def find_application(timeout):
    deadline = time.monotonic() + timeout
    while True:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == APPLICATION and app.childCount > 0:
                return app
        if time.monotonic() > deadline:
            raise SystemExit("no application %r on the accessibility bus within %.0f s" % (APPLICATION, timeout))
        time.sleep(0.1)


def describe(obj):
    entry = {"role": obj.getRoleName(), "name": obj.name,
             "states": sorted(pyatspi.stateToString(s) for s in obj.getState().getStates()),
             "actions": [], "children": [describe(child) for child in obj]}
    interfaces = obj.get_interfaces() if hasattr(obj, "get_interfaces") else []
    try:
        action = obj.queryAction()
        entry["actions"] = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        pass
    try:
        entry["value"] = obj.queryValue().currentValue
    except NotImplementedError:
        pass
    try:
        text = obj.queryText()
        entry["text"] = text.getText(0, -1)
    except NotImplementedError:
        pass
    if obj.getRole() != pyatspi.ROLE_APPLICATION:
        extents = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        entry["size"] = [extents.width, extents.height]
    entry["interfaces"] = list(interfaces)
    return entry


def find(obj, role, name=None):
    if obj.getRole() == role and (name is None or obj.name == name):
        return obj
    for child in obj:
        found = find(child, role, name)
        if found is not None:
            return found
    return None


def press(name, until, timeout):
    app = find_application(timeout)
    button = find(app, pyatspi.ROLE_PUSH_BUTTON, name)
    if button is None:
        raise SystemExit("no push button %r" % name)
    seen = []
    loop = GLib.MainLoop()

    def on_event(event):
        try:
            if event.host_application is None or event.host_application.name != APPLICATION:
                return
            source = event.source
            entry = {"type": event.type, "role": source.getRoleName(), "name": source.name,
                     "detail1": event.detail1}
            if event.type.startswith("object:property-change:accessible-value"):
                # As it is when read, a moment after it was told (pyatspi gives no number that came
                # with the event).
                entry["value"] = source.queryValue().currentValue
            if event.type.startswith("object:text-changed"):
                entry["text"] = event.any_data
            seen.append(entry)
            if event.type == "object:state-changed:showing" and event.detail1 \
                    and source.getRole() == pyatspi.ROLE_NOTIFICATION \
                    and any(source.name.startswith(text) for text in until):
                loop.quit()
        except Exception as error:  # an object that went away while it was being read
            seen.append({"type": event.type, "error": str(error)})

    pyatspi.Registry.registerEventListener(on_event, *EVENTS)
    GLib.timeout_add(int(timeout * 1000), loop.quit)
    answered = button.queryAction().doAction(0)
    loop.run()
    pyatspi.Registry.deregisterEventListener(on_event, *EVENTS)
    return {"pressed": bool(answered), "events": seen}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["tree", "apps", "press"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("--until", nargs="*", default=[])
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    if args.command == "tree":
        result = describe(find_application(args.timeout))
    elif args.command == "apps":
        result = [app.name for app in pyatspi.Registry.getDesktop(0) if app is not None]
    else:
        result = press(args.name, args.until, args.timeout)
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
