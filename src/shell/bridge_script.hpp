// The script the shell puts into every page before the page's own scripts
// run: the global object `window.pellcove` through which a page calls the
// program (core.invoke), listens to its events (event.listen), opens the
// file and folder pickers (dialog.open) and writes to the desktop's
// clipboard (clipboard.writeText).
#pragma once

namespace pellcove::gtk {

inline constexpr const char* kBridgeScript = R"js((() => {
  'use strict';
  // The program answers what is posted to this address of the page's own
  // origin (kBridgePath); fetch is held from before any page script runs.
  const bridge = new URL('/.bridge', location.href).href;
  const fetchNow = window.fetch.bind(window);
  async function post(text) {
    const response = await fetchNow(bridge, { method: 'POST', body: text });
    return response.text();
  }

  // Resolves with the command's JSON result; rejects with its bare error text.
  async function invoke(cmd, args) {
    const reply = JSON.parse(await post(JSON.stringify({ cmd, args: args === undefined ? {} : args })));
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  const listeners = new Map();
  let nextId = 1;

  // Calls `handler({ event, id, payload })` for each event of that name;
  // resolves with a function that stops listening.
  async function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event, handler });
    try {
      await invoke('plugin:event|listen', { event, id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    return () => {
      listeners.delete(id);
      return invoke('plugin:event|unlisten', { id });
    };
  }

  // The shell calls this with the payload as JSON text, never as script.
  function deliver(event, payload) {
    const value = JSON.parse(payload);
    for (const [id, entry] of listeners) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload: value });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Resolves with the chosen path (or paths with `multiple`), or null.
  function open(options) {
    return invoke('plugin:dialog|open', options === undefined ? {} : options);
  }

  // Resolves once the desktop's clipboard holds the text; rejects when the
  // desktop did not take it. The web engine's own clipboard write resolves
  // either way.
  async function writeText(text) {
    await invoke('plugin:clipboard|write_text', { text: String(text) });
  }

  const freeze = Object.freeze;
  Object.defineProperty(window, 'pellcove', {
    value: freeze({
      core: freeze({ invoke }),
      event: freeze({ listen }),
      dialog: freeze({ open }),
      clipboard: freeze({ writeText }),
    }),
  });
  Object.defineProperty(window, '__pellcoveDeliver', { value: deliver });
})();
)js";

// Run by the shell with the arguments `event` and `payload` (JSON text).
inline constexpr const char* kDeliverCall =
    "const deliver = window.__pellcoveDeliver;\n"
    "if (typeof deliver === 'function') deliver(event, payload);\n";

}  // namespace pellcove::gtk
