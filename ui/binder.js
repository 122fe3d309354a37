'use strict';
// Placeholder Binder page: shows the state snapshot, counts its openings in
// local storage and listens to the program's events.
const { invoke } = window.pellcove.core;
const { listen } = window.pellcove.event;
let events = 0;

async function refresh() {
  const status = document.getElementById('status');
  try {
    const state = await invoke('get_state');
    status.textContent = state.connected ? 'Connected' : 'Not connected';
  } catch (error) {
    status.textContent = String(error);
  }
}

const opened = Number(localStorage.getItem('binder.opened') || '0') + 1;
localStorage.setItem('binder.opened', String(opened));
document.getElementById('opened').textContent = String(opened);
for (const name of ['pellcove://event', 'pellcove://changed', 'pellcove://printed']) {
  listen(name, () => {
    document.getElementById('events').textContent = String(++events);
  });
}
window.addEventListener('focus', refresh);
refresh();
