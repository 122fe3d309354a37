#!/usr/bin/python3
"""The reference for the shell benchmark: the least a WebKitGTK program here
can be while showing the program's own two pages. Two windows at the
program's sizes, the second's view related to the first's (one web process),
showing ui/index.html and ui/binder.html straight from the source tree, with
the shell's web settings (sandbox on, no GL compositing, the document-viewer
cache model) and nothing else: no bridge, no tray, no service. Without the
bridge the pages' scripts stop at their first call to it, so the pages stand
as drawn, with no refresh.

Prints "loaded" once both pages have loaded, then runs until killed.
"""

import os

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui")
PAGES = (("Pellcove Desktop", "index.html", 720, 640), ("Pellcove Binder", "binder.html", 1280, 800))


def main():
    context = WebKit2.WebContext.new()
    context.set_sandbox_enabled(True)
    context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
    settings = WebKit2.Settings()
    settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)

    pending = [len(PAGES)]

    def on_load(view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            pending[0] -= 1
            if pending[0] == 0:
                print("loaded", flush=True)

    first = None
    for title, page, width, height in PAGES:
        if first is None:
            view = WebKit2.WebView(web_context=context, settings=settings)
            first = view
        else:
            view = WebKit2.WebView(related_view=first, settings=settings)
        view.connect("load-changed", on_load)
        window = Gtk.Window(title=title)
        window.set_default_size(width, height)
        window.add(view)
        window.show_all()
        view.load_uri(GLib.filename_to_uri(os.path.realpath(os.path.join(UI, page))))
    Gtk.main()


if __name__ == "__main__":
    main()
