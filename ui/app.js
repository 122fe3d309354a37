'use strict';
// The main page: pairing, the connected account, the printed documents
// waiting, recent activity with pause and check-now, the watched folders and
// the virtual printer. It draws what the program's state snapshot says,
// re-read on every event of the program and every 10 seconds. Every text that
// comes from the program, the service or the user is set as text, never as
// markup.
const { invoke } = window.pellcove.core;
const { listen } = window.pellcove.event;
const openDialog = window.pellcove.dialog.open;

let lang = browserLanguage();
let state = null;
let clients = [];
let picked = null;
let printerInstalled = null;

const REFRESH_MS = 10000;
const CLIENT_LIST_LIMIT = 200;

const byId = (id) => document.getElementById(id);
const t = (key) => lookupText(lang, key);
const errorText = (code) => errorTextFor(lang, code, ['err_']);
const localTime = (text) => formatTime(text, lang);

// The page sits open all day and renders every 10 seconds, mostly to find
// nothing changed. Writing the same texts and lists again would still make
// the engine lay out and repaint the window each time, so every renderer
// touches only what differs from what is shown.
// The texts the pass writes change only with the language; the selector
// also changes when the user picks a language the program then refuses, so
// it is set back to the page's language on every render.
let translatedLang = null;

function translate() {
  if (translatedLang !== lang) {
    translateMarkup(lang);
    translatedLang = lang;
    return;
  }
  const selector = byId('lang');
  if (selector.value !== lang) selector.value = lang;
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function setHidden(element, hidden) {
  if (element.hidden !== hidden) element.hidden = hidden;
}

// Rebuilds `list` from `items` only when they, or the language they are
// drawn in, changed since it was last built.
const drawnFrom = new WeakMap();

function redrawList(list, items, item) {
  const drawn = lang + '\n' + JSON.stringify(items);
  if (drawnFrom.get(list) === drawn) return;
  drawnFrom.set(list, drawn);
  list.replaceChildren(...items.map(item));
}

// A failure that the page shows nowhere ends here, so that no handler leaves
// a rejected promise behind.
function quietly(promise) {
  promise.catch(() => {});
}

const asText = (value) => (typeof value === 'string' ? value : '');

function chosenOption(select) {
  return select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
}

// A command's new snapshot becomes the page's state.
function adopt(answer) {
  state = answer;
  render();
}

// ---- Refresh and rendering --------------------------------------------------

async function refresh() {
  state = await invoke('get_state');
  const stored = state && state.language;
  if (typeof stored === 'string' && stored !== '') lang = stored;
  render();
  // A locked keyring holds the token back: the clients wait for its unlock,
  // which refreshes the page.
  if (state && state.connected === true && state.keyring_locked !== true && clients.length === 0) {
    try {
      clients = list(await invoke('list_clients'));
      renderClients();
      delete byId('printed').dataset.ids;
      renderPrinted();
    } catch (error) {
      byId('addError').textContent = errorText(error);
    }
  }
}

function render() {
  translate();
  if (state === null || typeof state !== 'object') return;
  setText(byId('version'), 'v' + asText(state.version));
  const connected = state.connected === true;
  setHidden(byId('connect'), connected);
  setHidden(byId('connected'), !connected);
  if (!connected) return;
  setText(byId('email'), asText(state.user_email));
  setHidden(byId('keyringLocked'), state.keyring_locked !== true);
  renderFolders();
  renderPause();
  renderEvents();
  renderPrinter();
  renderPrinted();
}

// ---- Pairing, disconnecting, the Binder and the language --------------------

async function pairSubmit() {
  const error = byId('pairError');
  error.textContent = '';
  try {
    state = await invoke('pair', { code: byId('code').value });
    byId('code').value = '';
    clients = [];
    await refresh();
  } catch (failure) {
    error.textContent = errorText(failure);
  }
}

function disconnect() {
  quietly(invoke('disconnect').then((answer) => {
    clients = [];
    adopt(answer);
  }));
}

function chooseLanguage() {
  lang = byId('lang').value;
  quietly(invoke('set_language', { language: lang }).then(adopt));
}

// ---- Folders, pause and activity ----------------------------------------------

function renderFolders() {
  const folders = list(state.folders);
  redrawList(byId('folders'), folders, (folder) => {
    const remove = el('button', { type: 'button', className: 'link', textContent: t('remove') });
    remove.addEventListener('click', () => {
      quietly(invoke('remove_folder', { path: folder.path }).then(adopt));
    });
    return el('li', {},
      el('span', { className: 'path', textContent: asText(folder.path) }),
      ' → ',
      el('strong', { textContent: asText(folder.client_name) }),
      ' ',
      remove);
  });
  setHidden(byId('noFolders'), folders.length > 0);
}

function renderPause() {
  setText(byId('pause'), t(state.paused === true ? 'resume' : 'pause'));
}

function togglePause() {
  if (state === null) return;
  quietly(invoke('set_paused', { paused: state.paused !== true }).then(adopt));
}

function renderEvents() {
  const entries = list(state.events);
  redrawList(byId('events'), entries, (entry) => {
    const item = el('li', { className: asText(entry.outcome) },
      el('span', { className: 'muted', textContent: localTime(entry.at) }),
      ' ',
      el('strong', { textContent: asText(entry.file) }),
      ' → ' + asText(entry.client) + ': ' + t('outcome_' + asText(entry.outcome)));
    const code = asText(entry.code);
    if (code !== '') item.append(' (' + errorText(code) + ')');
    return item;
  });
  setHidden(byId('noEvents'), entries.length > 0);
}

// ---- The add form -------------------------------------------------------------

function clientOption(client) {
  return el('option', { value: asText(client.id), textContent: clientDisplayName(client) });
}

function clientOptions() {
  return clients.map(clientOption);
}

// The list box shows the first matches of the search, in the clients' order;
// a query may span the end of the legal name and the start of the operating
// name.
function renderClients() {
  const query = byId('clientSearch').value.trim().toLowerCase();
  const matches = [];
  for (const client of clients) {
    if (matches.length === CLIENT_LIST_LIMIT) break;
    const names = (asText(client.legal_name) + ' ' + asText(client.operating_name)).toLowerCase();
    if (query === '' || names.includes(query)) matches.push(client);
  }
  const select = byId('client');
  select.replaceChildren(...matches.map(clientOption));
  select.selectedIndex = -1;
  updateAdd();
}

function updateAdd() {
  const option = chosenOption(byId('client'));
  byId('addFolder').disabled = !(picked !== null && option !== null && option.value !== '');
}

// A folder the picker refuses (its name is not text, say) is not picked, and
// an earlier pick goes too: the user meant another folder than that one.
async function pickFolder() {
  const error = byId('addError');
  let path;
  try {
    path = await openDialog({ directory: true, multiple: false });
  } catch (failure) {
    picked = null;
    byId('pickedPath').textContent = '';
    error.textContent = errorText(failure);
    updateAdd();
    return;
  }
  if (typeof path !== 'string' || path === '') return;
  error.textContent = '';
  picked = path;
  byId('pickedPath').textContent = path;
  updateAdd();
}

async function addSubmit() {
  const error = byId('addError');
  error.textContent = '';
  const option = chosenOption(byId('client'));
  if (picked === null || option === null || option.value === '') return;
  try {
    state = await invoke('add_folder', {
      path: picked,
      clientId: option.value,
      clientName: option.textContent,
    });
    picked = null;
    byId('pickedPath').textContent = '';
    render();
    updateAdd();
  } catch (failure) {
    error.textContent = errorText(failure);
  }
}

// ---- Printed documents --------------------------------------------------------

// The list is rebuilt only when the documents waiting change, so that a
// refresh keeps what the user is typing and choosing.
function renderPrinted() {
  const items = list(state && state.printed);
  setHidden(byId('printedBox'), items.length === 0);
  const printed = byId('printed');
  const ids = items.map((item) => asText(item.id)).join(',');
  if (printed.dataset.ids === ids) return;
  printed.dataset.ids = ids;
  printed.replaceChildren(...items.map(printedItem));
}

function printedItem(item) {
  const name = el('input', { value: asText(item.suggested_name), 'aria-label': t('printedName') });
  const client = el('select', { 'aria-label': t('clientLabel') },
    el('option', { value: '', textContent: '—' }),
    ...clientOptions());
  const send = el('button', { type: 'button', textContent: t('send') });
  const discard = el('button', { type: 'button', className: 'link', textContent: t('discard') });
  const error = el('p', { className: 'error', role: 'alert' });

  // A second click while the upload runs is ignored: the document would
  // otherwise be uploaded twice.
  let sending = false;
  send.addEventListener('click', () => {
    const option = chosenOption(client);
    if (sending || option === null || option.value === '') return;
    sending = true;
    error.textContent = '';
    quietly(invoke('send_printed', {
      id: item.id,
      clientId: option.value,
      clientName: option.textContent,
      name: name.value,
    }).then(adopt, (failure) => {
      error.textContent = errorText(failure);
    }).finally(() => {
      sending = false;
    }));
  });
  discard.addEventListener('click', () => {
    quietly(invoke('discard_printed', { id: item.id }).then(adopt));
  });

  return el('li', { className: 'printed' },
    el('span', { className: 'muted', textContent: localTime(item.printed_at) }),
    el('div', { className: 'printed-row' }, name, client, send, discard),
    error);
}

// ---- The virtual printer ------------------------------------------------------

// Printed documents still reach this account through the print folder that
// earlier versions shared between every account: adding the printer again
// makes them private, so the button then adds it even while it is installed.
const sharedPrintFolder = () => state !== null && typeof state === 'object' &&
  state.print_folder_shared === true;

function renderPrinter() {
  const status = byId('printerStatus');
  const toggle = byId('printerToggle');
  const shared = sharedPrintFolder();
  setHidden(byId('printerShared'), !shared);
  if (printerInstalled === null) {
    setText(status, t('printerChecking'));
    setHidden(toggle, true);
    return;
  }
  const removes = printerInstalled && !shared;
  setText(status, t(printerInstalled ? 'printerReady' : 'printerMissing'));
  setText(toggle, t(removes ? 'printerRemove' : 'printerInstall'));
  const look = removes ? 'link' : '';
  if (toggle.className !== look) toggle.className = look;
  setHidden(toggle, false);
}

async function checkPrinter() {
  try {
    printerInstalled = (await invoke('printer_status')) === true;
  } catch {
    printerInstalled = false;
  }
  renderPrinter();
}

async function togglePrinter() {
  if (printerInstalled === null) return;
  const error = byId('printerError');
  error.textContent = '';
  const before = printerInstalled;
  const removes = before && !sharedPrintFolder();
  printerInstalled = null;
  renderPrinter();
  try {
    printerInstalled = (await invoke(removes ? 'remove_printer' : 'install_printer')) === true;
  } catch (failure) {
    printerInstalled = before;
    error.textContent = errorText(failure);
    renderPrinter();
    return;
  }
  renderPrinter();
  // The set-up changed the print folder: the snapshot says whether it is
  // still shared.
  if (!removes) await refresh();
}

// ---- Start --------------------------------------------------------------------

byId('printerToggle').addEventListener('click', () => quietly(togglePrinter()));
byId('lang').addEventListener('change', chooseLanguage);
byId('pairForm').addEventListener('submit', (event) => {
  event.preventDefault();
  quietly(pairSubmit());
});
byId('openBinder').addEventListener('click', () => quietly(invoke('open_binder')));
byId('disconnect').addEventListener('click', disconnect);
byId('pickFolder').addEventListener('click', () => quietly(pickFolder()));
byId('clientSearch').addEventListener('input', renderClients);
byId('client').addEventListener('change', updateAdd);
byId('addForm').addEventListener('submit', (event) => {
  event.preventDefault();
  quietly(addSubmit());
});
byId('pause').addEventListener('click', togglePause);
byId('scanNow').addEventListener('click', () => quietly(invoke('scan_now')));

for (const name of ['pellcove://event', 'pellcove://changed', 'pellcove://printed']) {
  quietly(listen(name, () => quietly(refresh())));
}
quietly(checkPrinter());
setInterval(() => quietly(refresh()), REFRESH_MS);
quietly(refresh());
