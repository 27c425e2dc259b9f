#!/usr/bin/python3
"""A stand-in for the udisks daemon on a private bus: it serves org.freedesktop.UDisks2 with the
objects that a scenario file describes, and "mounts" a volume by adding its mount point to a
mount table in the format of /proc/self/mountinfo, as the kernel would show a real mount. As
udisks does, it tells of each change of its objects with the ObjectManager's InterfacesAdded and
InterfacesRemoved signals and with PropertiesChanged (a volume that appears or goes, a mount).

    udisks_standin.py SCENARIO.json

The scenario (JSON):
    log            file that gets one JSON line per call received
    ready          file created once the service's name is owned
    mountTable     the mount table that a mount appends its line to
    listing        "answer" (default) or "silent": GetManagedObjects is never answered
    volumes        a list of objects, each with
        name           the block device's name (sdb1): its object is .../block_devices/NAME
        label, usage   IdLabel and IdUsage ("filesystem" by default)
        system         HintSystem (default false)
        filesystem     whether it has the Filesystem interface (default true)
        mountPoints    where it is mounted already (default none)
        mountAt        where a mount puts it
        appearAfterMs  listed only from this time after the start on (default 0)
        presentWhile   listed only while this path exists
        desktopMountsAfterMs  mounted by "the desktop" this long after it appeared
        onMount        "mount" (default), "refuse" (not authorised), "already" (the desktop
                       mounts it just before the call arrives) or "silent" (no answer ever)
        mountRequest   a file created by each mount, for a simulated device that waits for it
"""

import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ROOT = "/org/freedesktop/UDisks2"
BLOCK = "org.freedesktop.UDisks2.Block"
FILESYSTEM = "org.freedesktop.UDisks2.Filesystem"
PARTITION = "org.freedesktop.UDisks2.Partition"
MANAGER = "org.freedesktop.UDisks2.Manager"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
DRIVE = "org.freedesktop.UDisks2.Drive"
PROPERTIES = "org.freedesktop.DBus.Properties"


class UdisksError(dbus.DBusException):
    def __init__(self, name, text):
        super().__init__(text, name="org.freedesktop.UDisks2.Error." + name)


def escape(path):
    return "".join("\\%03o" % ord(c) if c in " \t\n\\" else c for c in path)


def byte_strings(strings):
    return dbus.Array([dbus.ByteArray(s.encode() + b"\0") for s in strings], signature="ay")


class Volume(dbus.service.Object):
    def __init__(self, service, spec):
        self.service = service
        self.spec = spec
        self.path = ROOT + "/block_devices/" + spec["name"]
        self.mount_points = list(spec.get("mountPoints", []))
        self.appeared_at = None
        super().__init__(service.bus, self.path)
        self.told = (self.present(), list(self.mount_points))    # as last told on the bus

    def tell_changes(self):
        """Sends the signals for what changed since they were last sent, as udisks does."""
        now = (self.present(), list(self.mount_points))
        if now == self.told:
            return
        was_present = self.told[0]
        self.told = now
        if now[0] and not was_present:
            self.service.InterfacesAdded(dbus.ObjectPath(self.path), self.interfaces())
        elif was_present and not now[0]:
            self.service.InterfacesRemoved(dbus.ObjectPath(self.path), list(self.interfaces()))
        elif now[0] and FILESYSTEM in self.interfaces():
            self.PropertiesChanged(FILESYSTEM, {"MountPoints": byte_strings(self.mount_points)}, dbus.Array([], signature="s"))

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def present(self):
        if self.service.elapsed_ms() < self.spec.get("appearAfterMs", 0):
            return False
        if "presentWhile" in self.spec and not os.path.exists(self.spec["presentWhile"]):
            return False
        if self.appeared_at is None:
            self.appeared_at = self.service.elapsed_ms()
        return True

    def desktop_mount_due(self):
        after = self.spec.get("desktopMountsAfterMs")
        return after is not None and self.present() and self.service.elapsed_ms() - self.appeared_at >= after

    def mount_now(self):
        where = self.spec["mountAt"]
        if where not in self.mount_points:
            self.mount_points.append(where)
            if "mountTable" in self.service.scenario:
                with open(self.service.scenario["mountTable"], "a") as table:
                    table.write("97 22 8:17 / %s rw,nosuid,nodev,relatime shared:60 - vfat /dev/%s rw\n"
                                % (escape(where), self.spec["name"]))
        if "mountRequest" in self.spec:
            open(self.spec["mountRequest"], "w").close()
        self.tell_changes()
        return where

    def interfaces(self):
        spec = self.spec
        interfaces = {
            BLOCK: {
                "Device": dbus.ByteArray(("/dev/" + spec["name"]).encode() + b"\0"),
                "Size": dbus.UInt64(134217728),
                "Drive": dbus.ObjectPath(ROOT + "/drives/Stick"),
                "IdLabel": spec.get("label", ""),
                "IdUsage": spec.get("usage", "filesystem"),
                "IdType": "vfat",
                "HintSystem": dbus.Boolean(spec.get("system", False)),
                "Symlinks": byte_strings(["/dev/disk/by-label/" + spec.get("label", "")]),
            },
            PARTITION: {"Number": dbus.UInt32(1), "Table": dbus.ObjectPath(ROOT + "/block_devices/sdb")},
        }
        if spec.get("filesystem", True):
            interfaces[FILESYSTEM] = {"MountPoints": byte_strings(self.mount_points),
                                      "Size": dbus.UInt64(134217728)}
        return interfaces

    @dbus.service.method(FILESYSTEM, in_signature="a{sv}", out_signature="s",
                         async_callbacks=("reply", "error"))
    def Mount(self, options, reply, error):
        self.service.log("Mount", path=self.path, options=dict(options))
        behaviour = self.spec.get("onMount", "mount")
        if behaviour == "silent":
            return
        if behaviour == "refuse":
            error(UdisksError("NotAuthorizedCanObtain", "Not authorized to perform operation"))
        elif behaviour == "already" or self.mount_points:
            self.mount_now()
            error(UdisksError("AlreadyMounted", "Device /dev/%s is already mounted" % self.spec["name"]))
        else:
            reply(self.mount_now())

    @dbus.service.method(FILESYSTEM, in_signature="a{sv}", out_signature="")
    def Unmount(self, options):
        self.service.log("Unmount", path=self.path)
        if not self.mount_points:
            raise UdisksError("NotMounted", "Device /dev/%s is not mounted" % self.spec["name"])
        self.mount_points = []
        self.tell_changes()

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        self.service.log("Get", path=self.path, property=name)
        return self.interfaces()[interface][name]


class Service(dbus.service.Object):
    def __init__(self, bus, scenario):
        self.bus = bus
        self.scenario = scenario
        self.started = time.monotonic()
        super().__init__(bus, ROOT)
        self.volumes = [Volume(self, spec) for spec in scenario.get("volumes", [])]

    def elapsed_ms(self):
        return (time.monotonic() - self.started) * 1000

    def log(self, call, **details):
        with open(self.scenario["log"], "a") as log:
            log.write(json.dumps(dict(call=call, ms=round(self.elapsed_ms()), **details)) + "\n")

    def tick(self):
        for volume in self.volumes:
            if volume.desktop_mount_due() and not volume.mount_points:
                self.log("desktop mounts", path=volume.path)
                volume.mount_now()
            volume.tell_changes()
        return True

    @dbus.service.signal(OBJECT_MANAGER, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}",
                         async_callbacks=("reply", "error"))
    def GetManagedObjects(self, reply, error):
        self.log("GetManagedObjects")
        if self.scenario.get("listing") == "silent":
            return
        objects = {
            dbus.ObjectPath(ROOT + "/Manager"): {MANAGER: {"Version": "2.9.4",
                                                           "SupportedFilesystems": ["ext2", "vfat"]}},
            dbus.ObjectPath(ROOT + "/drives/Stick"): {DRIVE: {"Removable": True, "Vendor": "Stand-in",
                                                              "Size": dbus.UInt64(134217728)}},
        }
        for volume in self.volumes:
            if volume.present():
                objects[dbus.ObjectPath(volume.path)] = volume.interfaces()
        reply(dbus.Dictionary(objects, signature="oa{sa{sv}}"))


def main():
    with open(sys.argv[1]) as file:
        scenario = json.load(file)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    service = Service(bus, scenario)
    name = dbus.service.BusName("org.freedesktop.UDisks2", bus)
    GLib.timeout_add(20, service.tick)
    open(scenario["ready"], "w").close()
    loop = GLib.MainLoop()
    try:
        loop.run()
    finally:
        del name


if __name__ == "__main__":
    main()
