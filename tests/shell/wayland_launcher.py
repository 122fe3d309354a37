#!/usr/bin/python3
"""Another application's window on a Wayland desktop, which launches a
desktop entry as a dock or the applications menu does on a click: with the
display's launch context, so with the activation token the compositor makes
for that input when the entry asks for startup notification.

It says on standard output "focused" and "unfocused" as its window gains and
loses the keyboard focus, "launched PID" for each key press, which launches
the entry, and "exited PID CODE" when that process ends.

usage: wayland_launcher.py DESKTOP-FILE
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402


def say(text):
    print(text, flush=True)


def main():
    entry = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
    if entry is None:
        sys.exit(f"not a desktop entry: {sys.argv[1]}")
    window = Gtk.Window(title="Launcher")
    window.set_default_size(1000, 700)
    window.connect("notify::is-active",
                   lambda *_: say("focused" if window.props.is_active else "unfocused"))
    window.connect("destroy", Gtk.main_quit)

    def ended(pid, status):
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
        say(f"exited {pid} {code}")
        GLib.spawn_close_pid(pid)

    def started(_info, pid, _data=None):
        say(f"launched {pid}")
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, pid, ended)

    def launch(_window, _event):
        context = window.get_display().get_app_launch_context()
        entry.launch_uris_as_manager([], context, GLib.SpawnFlags.SEARCH_PATH | GLib.SpawnFlags.DO_NOT_REAP_CHILD,
                                     None, None, started, None)
        return True

    window.connect("key-press-event", launch)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
