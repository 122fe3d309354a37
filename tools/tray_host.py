"""A mock tray host on the session bus, and the program's tray menu as a
tray host sees it, for the desktop tests and the shell benchmark.

Run under tools/with-session.sh (a private session bus); needs
python3-dbusmock.
"""

import subprocess
import time

import dbus
import dbusmock

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"


class TrayHost:
    """A StatusNotifierWatcher that records which tray icons register.
    With `host_registered` false it stands for a watcher that no tray host
    has registered with: icons register, but nothing shows them."""

    def __init__(self, host_registered=True):
        self.process = dbusmock.DBusTestCase.spawn_server(
            WATCHER, "/StatusNotifierWatcher", WATCHER, system_bus=False,
            stdout=subprocess.DEVNULL)
        self.bus = dbus.SessionBus()
        self.mock = dbus.Interface(self.bus.get_object(WATCHER, "/StatusNotifierWatcher"),
                                   dbusmock.MOCK_IFACE)
        self.mock.AddMethod(WATCHER, "RegisterStatusNotifierItem", "s", "", "")
        self.mock.AddMethod(WATCHER, "RegisterStatusNotifierHost", "s", "", "")
        self.mock.AddProperties(WATCHER, {
            "IsStatusNotifierHostRegistered": host_registered,
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array([], signature="s"),
        })

    def stop(self):
        self.process.terminate()
        self.process.wait()

    def tray_of(self, pid, timeout=15.0):
        """The tray icon of process `pid`, once it has registered."""
        deadline = time.monotonic() + timeout
        while True:
            calls = self.mock.GetMethodCalls("RegisterStatusNotifierItem")
            if calls:
                break
            if time.monotonic() > deadline:
                raise AssertionError("no tray icon registered")
            time.sleep(0.05)
        registered = str(calls[-1][1][0])
        path = registered if registered.startswith("/") else "/StatusNotifierItem"
        daemon = dbus.Interface(self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                "org.freedesktop.DBus")
        # The process may hold several connections; the item is on one of them.
        for name in daemon.ListNames():
            try:
                if not name.startswith(":") or daemon.GetConnectionUnixProcessID(name) != pid:
                    continue
                properties = dbus.Interface(self.bus.get_object(name, path, introspect=False),
                                            dbus.PROPERTIES_IFACE)
                properties.Get(ITEM, "Id", timeout=2)
                return Tray(self.bus, name, properties)
            except dbus.DBusException:
                continue
        raise AssertionError(f"process {pid} serves no tray icon at {path}")


class Tray:
    """One program's tray icon: its properties and its menu."""

    def __init__(self, bus, name, properties):
        self.properties = properties
        menu_path = properties.Get(ITEM, "Menu")
        self.menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")

    def get(self, property_name):
        return self.properties.Get(ITEM, property_name)

    def items(self):
        """The menu's items in order, label -> item id."""
        _, (_, _, children) = self.menu.GetLayout(0, -1, [])
        return {str(child[1]["label"]): int(child[0]) for child in children}

    def click(self, label):
        self.menu.Event(self.items()[label], "clicked", dbus.String("", variant_level=1), 0)
