#!/usr/bin/python3
"""The reference for the shell benchmark: the least a WebKitGTK program here
can be. Two windows, the second's view related to the first's (one web
process), each showing a short static page, with the shell's web settings
(sandbox on, no GL compositing, the document-viewer cache model) and nothing
else: no bridge, no tray, no service.

Prints "loaded" once both pages have loaded, then runs until killed.
"""

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

PAGE = """<!doctype html><html lang="en"><head><meta charset="utf-8">
<style>body { font: 14px sans-serif; margin: 2em; }</style></head>
<body><h1>Reference</h1><p>A short static page.</p>
<form><input type="text" placeholder="a field"><button>A button</button></form></body></html>"""


def main():
    context = WebKit2.WebContext.new()
    context.set_sandbox_enabled(True)
    context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
    settings = WebKit2.Settings()
    settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)

    pending = [2]

    def on_load(view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            pending[0] -= 1
            if pending[0] == 0:
                print("loaded", flush=True)

    first = None
    for title in ("Main", "Second"):
        if first is None:
            view = WebKit2.WebView(web_context=context, settings=settings)
            first = view
        else:
            view = WebKit2.WebView(related_view=first, settings=settings)
        view.connect("load-changed", on_load)
        window = Gtk.Window(title=title)
        window.set_default_size(900, 700)
        window.add(view)
        window.show_all()
        view.load_html(PAGE, "about:blank")
    Gtk.main()


if __name__ == "__main__":
    main()
