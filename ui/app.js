'use strict';
// Placeholder main page: shows the state snapshot, follows the program's
// events and opens the Binder.
const { invoke } = window.pellcove.core;
const { listen } = window.pellcove.event;
let events = 0;

// Writes only what changed: an idle page then has nothing to draw.
function show(id, text) {
  const element = document.getElementById(id);
  if (element.textContent !== text) element.textContent = text;
}

async function refresh() {
  try {
    const state = await invoke('get_state');
    show('status', state.connected
      ? 'Connected' + (state.user_email ? ' as ' + state.user_email : '') + (state.paused ? ' (paused)' : '')
      : 'Not connected');
    show('version', 'v' + state.version);
  } catch (error) {
    show('status', String(error));
  }
}

for (const name of ['pellcove://event', 'pellcove://changed', 'pellcove://printed']) {
  listen(name, () => {
    show('events', String(++events));
    refresh();
  });
}
document.getElementById('openBinder').addEventListener('click', () => invoke('open_binder'));
setInterval(refresh, 10000);
refresh();
