'use strict';
// Placeholder main page: shows the state snapshot, follows the program's
// events and opens the Binder.
const { invoke } = window.pellcove.core;
const { listen } = window.pellcove.event;
let events = 0;

async function refresh() {
  const status = document.getElementById('status');
  try {
    const state = await invoke('get_state');
    status.textContent = state.connected
      ? 'Connected' + (state.user_email ? ' as ' + state.user_email : '') + (state.paused ? ' (paused)' : '')
      : 'Not connected';
    document.getElementById('version').textContent = 'v' + state.version;
  } catch (error) {
    status.textContent = String(error);
  }
}

for (const name of ['pellcove://event', 'pellcove://changed', 'pellcove://printed']) {
  listen(name, () => {
    document.getElementById('events').textContent = String(++events);
    refresh();
  });
}
document.getElementById('openBinder').addEventListener('click', () => invoke('open_binder'));
setInterval(refresh, 10000);
refresh();
