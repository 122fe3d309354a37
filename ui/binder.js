'use strict';
// The Binder page: a client's binder for a tax year as the service prepared
// it, one document at a time with its page images and its box grid, and the
// hand-off dialog that writes the slip package or the GIFI export for
// TaxCycle. Everything is read from and written to the service through the
// program's commands; the page itself remembers only the last chosen client.
const { invoke } = window.pellcove.core;
const openPicker = window.pellcove.dialog.open;

for (const language of ['en', 'fr']) Object.assign(STRINGS[language], BINDER_STRINGS[language]);

const PAGE_PREFIX = 'data:image/png;base64,';
const AMOUNT = /^-?\d+(\.\d+)?$/;

let lang = browserLanguage();
let clients = [];
let clientId = null;
let year = null;
let tree = null;
let order = [];
let doc = null;
let sel = 0;
let page = 1;
let zoom = 100;
let editing = false;
const pages = new Map();
// Set once get_state says the workstation is paired; until then the page
// keeps its not-connected banner, through changes of language too, until it
// is loaded again.
let connected = false;

// Requests of one kind may overlap (a change of client while a tree loads,
// quick moves between documents or pages); only the answer to the newest
// request of its kind is taken, so a slow answer for the previous client,
// document or page never replaces what is shown now.
let treeSeq = 0;
let docSeq = 0;
let pageSeq = 0;

// The hand-off dialog's memory of its last write.
let lastFolder = null;
let lastSlipYear = null;
// The tax year the dialog was last opened for. The dialog works for the
// chosen client and that year; each of its answers belongs to the client and
// year it was asked for. Once another client is chosen, or the dialog is
// opened for another year, such an answer changes nothing here; what it did
// stays done (files written, a return linked).
let handoffYear = null;
const handoffFor = () => clientId + ':' + handoffYear;

const $ = (id) => document.getElementById(id);

function t(key, vars) {
  return fillPlaceholders(lookupText(lang, key), vars);
}

function locale() {
  return localeOf(lang);
}

function errorText(code) {
  return errorTextFor(lang, code, ['binder_err_', 'err_']);
}

function translate() {
  translateMarkup(lang);
}

function remember(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage refused: the remembered client stays as it was.
  }
}

function recall(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function showError(code) {
  const banner = $('error');
  if (code === null || code === undefined || code === '') {
    banner.hidden = true;
    return;
  }
  banner.textContent = errorText(code);
  banner.hidden = false;
}

// Calls a command; shows a failure on the banner and gives null for it.
// With `current`, an answer that arrives when `current()` no longer holds is
// dropped whole, the banner included. With `keep`, every answer that arrives
// is handed to it first, so what is worth keeping of a late one is kept.
async function run(cmd, args, current, keep) {
  let answer;
  try {
    answer = await invoke(cmd, args);
  } catch (error) {
    if (current && !current()) return null;
    showError(typeof error === 'string' && error !== '' ? error : 'unexpected');
    return null;
  }
  if (keep) keep(answer);
  if (current && !current()) return null;
  showError(null);
  return answer;
}

const isText = (value) => typeof value === 'string' && value !== '';
const isPage = (value) => Number.isInteger(value) && value >= 1;

// ---- labels ----

function docTypeLabel(type) {
  if (!isText(type)) return t('doc_other');
  const known = t('doc_' + type);
  if (known !== 'doc_' + type) return known;
  if (/^rl\d+$/.test(type)) return 'RL-' + type.slice(2);
  if (type === 'w2') return 'W-2';
  if (/^([a-z]{1,2}\d|\d{4})/.test(type)) return type.replace('_', '-').toUpperCase();
  const words = type.replace(/_/g, ' ');
  return words.charAt(0).toUpperCase() + words.slice(1);
}

function docLabel(d) {
  const label = docTypeLabel(d.doc_type);
  return isText(d.issuer) ? label + ' – ' + d.issuer : label;
}

// ---- clients, years and tree ----

function renderClients() {
  const search = $('clientSearch').value.trim().toLowerCase();
  const options = [el('option', { value: '', textContent: t('pickClient') })];
  for (const client of clients) {
    const name = clientDisplayName(client);
    if (search === '' || name.toLowerCase().includes(search) || client.id === clientId) {
      options.push(el('option', { value: client.id, textContent: name }));
    }
  }
  const select = $('client');
  select.replaceChildren(...options);
  select.value = clientId || '';
}

function renderYears() {
  const years = tree ? list(tree.tax_years) : [];
  const options = years.length ? [] : [el('option', { value: '', textContent: t('noYear') })];
  for (const y of years) options.push(el('option', { value: String(y), textContent: String(y) }));
  const select = $('year');
  select.replaceChildren(...options);
  select.value = tree && tree.tax_year !== null && tree.tax_year !== undefined ? String(tree.tax_year) : '';
  select.disabled = years.length < 2;
  $('openHandoff').disabled = !(clientId && tree && Number.isInteger(tree.tax_year));
}

function badge(d) {
  if (d.ready === true && d.reviewed && !d.reviewed.stale) return el('span', { className: 'badge ready', textContent: '✓✓' });
  if (d.ready === true) return el('span', { className: 'badge ready', textContent: '✓' });
  if (d.status !== 'accepted') return el('span', { className: 'badge', textContent: '…' });
  return el('span', { className: 'badge', textContent: d.verified + '/' + d.fields });
}

function subLine(d) {
  const parts = [];
  if (d.status !== 'accepted') parts.push(t('status_' + d.status));
  if (d.tax_year === null || d.tax_year === undefined) parts.push(t('noYear'));
  if (isText(d.filename)) parts.push(d.filename);
  return parts.join(' · ');
}

function renderTree() {
  const pane = $('tree');
  pane.replaceChildren();
  order = [];
  if (!tree) {
    pane.append(el('p', { className: 'muted empty', textContent: t('pickClient') }));
    return;
  }
  const sections = list(tree.sections);
  if (!sections.length) {
    pane.append(el('p', { className: 'muted empty', textContent: t('noDocuments') }));
    return;
  }
  for (const section of sections) {
    pane.append(el('h3', { textContent: t('section_' + section.key) }));
    for (const d of list(section.documents)) {
      order.push(d);
      const button = el('button', {
        type: 'button',
        className: 'doc',
        title: isText(d.filename) ? d.filename : '',
        'aria-current': doc && doc.id === d.id ? 'true' : 'false',
      },
      el('span', { className: 'name', textContent: docLabel(d) }),
      badge(d),
      el('span', { className: 'sub', textContent: subLine(d) }));
      button.addEventListener('click', () => openDocument(d.id));
      pane.append(button);
    }
  }
}

// Puts a changed document's summary in place of its tree entry.
function patchTree(detail) {
  if (tree) {
    const { grid, editable, client_id, ...summary } = detail;
    for (const section of list(tree.sections)) {
      if (!Array.isArray(section.documents)) continue;
      section.documents = section.documents.map((d) => (d.id === detail.id ? summary : d));
    }
  }
  renderTree();
}

async function loadTree(keepDoc) {
  const seq = ++treeSeq;
  if (!clientId) {
    tree = null;
    renderTree();
    renderYears();
    return;
  }
  const answer = await run('binder_tree', { clientId, taxYear: year }, () => seq === treeSeq);
  if (!answer) return;
  tree = answer;
  year = Number.isInteger(answer.tax_year) ? answer.tax_year : null;
  renderYears();
  renderTree();
  if (keepDoc && doc && order.some((d) => d.id === doc.id)) return;
  if (order.length) openDocument(order[0].id);
  else closeDocument();
}

// ---- document, viewer and grid ----

const fields = () => (doc ? list(doc.grid) : []);

async function openDocument(id) {
  const seq = ++docSeq;
  const answer = await run('binder_document', { documentId: id }, () => seq === docSeq);
  if (!answer) return;
  doc = answer;
  sel = 0;
  const first = fields().find((f) => isPage(f.page));
  page = first ? first.page : 1;
  renderTree();
  renderGrid();
  await renderPage();
}

function closeDocument() {
  ++docSeq;
  doc = null;
  renderGrid();
  renderPage();
}

function pageTotal() {
  return doc && isPage(doc.pages) ? doc.pages : 1;
}

async function renderPage() {
  const image = $('pageImg');
  $('pageEmpty').hidden = Boolean(doc);
  $('pageBox').hidden = !doc;
  const total = pageTotal();
  $('pageLabel').textContent = doc ? t('page', { n: page, total }) : '';
  $('prevPage').disabled = !doc || page <= 1;
  $('nextPage').disabled = !doc || page >= total;
  $('zoomLabel').textContent = zoom + '%';
  $('pageBox').style.width = zoom + '%';
  if (!doc) return;
  const id = doc.id;
  const number = page;
  const key = id + ':' + number;
  if (!pages.has(key)) {
    const seq = ++pageSeq;
    const current = () => seq === pageSeq && doc !== null && doc.id === id && page === number;
    // Only a PNG data URL may become the image's address; anything else
    // counts as a failed page. A valid image is cached even when the user
    // has moved on, so the page is never asked for twice.
    const valid = (answer) => typeof answer === 'string' && answer.startsWith(PAGE_PREFIX);
    const answer = await run('binder_page', { documentId: id, number }, current, (late) => {
      if (valid(late)) pages.set(key, late);
    });
    if (!valid(answer)) {
      if (!current()) return;
      if (answer !== null) showError('unexpected');
      // A failed page shows no image rather than the previous page's under
      // the new page's label.
      image.removeAttribute('src');
      $('mark').hidden = true;
      return;
    }
  }
  const url = pages.get(key);
  if (image.getAttribute('src') !== url) image.src = url;
  image.alt = isText(doc.filename) ? doc.filename : '';
  renderMark();
}

function goPage(n) {
  if (!doc) return;
  page = Math.min(Math.max(n, 1), pageTotal());
  renderPage();
}

const fraction = (value) => Math.min(Math.max(value, 0), 1) * 100 + '%';

function renderMark() {
  const mark = $('mark');
  const field = fields()[sel];
  const box = field && field.bbox;
  const shownOn = field && isPage(field.page) ? field.page : 1;
  const edges = box && typeof box === 'object' ? [box.left, box.top, box.width, box.height] : [];
  if (!field || edges.length !== 4 || !edges.every(Number.isFinite) || shownOn !== page) {
    mark.hidden = true;
    return;
  }
  mark.style.left = fraction(box.left);
  mark.style.top = fraction(box.top);
  mark.style.width = fraction(box.width);
  mark.style.height = fraction(box.height);
  mark.hidden = false;
  if (typeof mark.scrollIntoView === 'function') {
    mark.scrollIntoView({ block: 'center', inline: 'center', behavior: 'smooth' });
  }
}

function fieldName(field) {
  const names = field.names;
  if (names && typeof names === 'object') {
    if (isText(names[lang])) return names[lang];
    if (isText(names.en)) return names.en;
  }
  const key = String(field.key ?? '');
  const known = t('field_' + key);
  if (key !== '' && known !== 'field_' + key) return known;
  return key.replace(/_/g, ' ');
}

function checkText(code) {
  const known = t('check_' + code);
  return known !== 'check_' + code ? known : String(code).replace(/_/g, ' ');
}

// Rounds a plain decimal text to cents, half away from zero, without going
// through a binary fraction first (1.005 gives 1.01).
function cents(text) {
  const negative = text.startsWith('-');
  const [whole, decimals = ''] = (negative ? text.slice(1) : text).split('.');
  let value = BigInt(whole + decimals.padEnd(2, '0').slice(0, 2));
  if (decimals.length > 2 && decimals[2] >= '5') value += 1n;
  return Number(negative ? -value : value) / 100;
}

function display(field) {
  const value = field.value;
  if (value === null || value === undefined) return '';
  const text = String(value);
  if (!isText(field.box_code) || !AMOUNT.test(text)) return text;
  const amount = cents(text) || 0;
  return new Intl.NumberFormat(locale(), { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(amount);
}

function when(at) {
  return formatTime(at, lang, { dateStyle: 'medium', timeStyle: 'short' });
}

const markerName = (mark) => (isText(mark.user_name) ? mark.user_name : '—');

function tick(field, name, index) {
  const mark = field.verified;
  let look = { className: 'tick', textContent: '', 'aria-pressed': 'false', title: '' };
  if (mark && mark.stale) {
    look = { className: 'tick stale', textContent: '!', 'aria-pressed': 'false', title: t('staleTick') };
  } else if (mark) {
    look = {
      className: 'tick on',
      textContent: '✓',
      'aria-pressed': 'true',
      title: t('verifiedBy', { name: markerName(mark), at: when(mark.at) }),
    };
  }
  const button = el('button', {
    type: 'button',
    disabled: doc.editable !== true,
    'aria-label': t('colVerified') + ': ' + name,
    ...look,
  });
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    select(index);
    toggle();
  });
  button.addEventListener('dblclick', (event) => event.stopPropagation());
  return button;
}

function row(field, index) {
  const name = fieldName(field);
  const isBox = isText(field.box_code);
  const checks = list(field.checks).map((code) => el('div', { className: 'check', textContent: '⚠ ' + checkText(code) }));
  const original = field.corrected === true
    ? el('div', { className: 'orig', title: t('corrected'), textContent: field.extracted_value ?? '' })
    : null;
  const tr = el('tr', { className: index === sel ? 'sel' : '' },
    el('td', { className: 'code', textContent: isBox ? field.box_code : '' }),
    el('td', {}, name, ...checks),
    el('td', { className: isBox ? 'num' : '' }, display(field), original),
    el('td', {}, tick(field, name, index)));
  tr.addEventListener('click', () => select(index));
  tr.addEventListener('dblclick', () => edit());
  return tr;
}

function renderGrid() {
  const head = $('docHead');
  const body = $('rows');
  head.replaceChildren();
  body.replaceChildren();
  $('readOnly').hidden = !doc || doc.editable === true;
  $('stamp').hidden = !doc;
  if (!doc) {
    $('progress').textContent = '';
    return;
  }
  const stampMark = doc.reviewed;
  const chip = stampMark
    ? el('div', {
      className: stampMark.stale ? 'stamp stale' : 'stamp',
      textContent: stampMark.stale ? t('stampStale') : t('reviewedBy', { name: markerName(stampMark) }),
      title: when(stampMark.at),
    })
    : null;
  head.append(el('h1', { textContent: docLabel(doc) }),
    el('div', { className: 'muted', textContent: isText(doc.filename) ? doc.filename : '' }));
  if (chip) head.append(chip);
  const grid = fields();
  if (!grid.length) {
    body.append(el('tr', {}, el('td', { className: 'muted', colSpan: 4, textContent: t('noFields') })));
  } else {
    grid.forEach((field, index) => body.append(row(field, index)));
  }
  let progress = t('progress', { verified: doc.verified, fields: doc.fields });
  if (doc.stale) progress += ' · ' + t('staleCount', { n: doc.stale });
  if (doc.ready === true) progress += ' · ' + t('ready');
  $('progress').textContent = progress;
  $('stamp').textContent = stampMark && !stampMark.stale ? t('unstamp') : t('stamp');
  $('stamp').disabled = doc.editable !== true;
}

function select(index) {
  const grid = fields();
  if (!grid.length || editing) return;
  sel = Math.min(Math.max(index, 0), grid.length - 1);
  const rows = $('rows').children;
  for (let i = 0; i < rows.length; i++) rows[i].classList.toggle('sel', i === sel);
  if (rows[sel] && typeof rows[sel].scrollIntoView === 'function') rows[sel].scrollIntoView({ block: 'nearest' });
  const field = grid[sel];
  if (isPage(field.page) && field.page !== page) goPage(field.page);
  else renderMark();
}

// Takes a change's answer. An answer for a document that is no longer open
// only updates its tree entry; while a cell is being corrected the grid is
// left alone, since finishing the correction draws it again. The selection
// stays where it was unless the answer brings fewer fields than that: it then
// falls back to the last one, so the keys never act on a field that is gone.
function apply(answer) {
  if (!answer) return;
  patchTree(answer);
  if (!doc || doc.id !== answer.id) return;
  doc = answer;
  sel = Math.max(Math.min(sel, fields().length - 1), 0);
  if (editing) return;
  renderGrid();
  renderMark();
}

async function toggle() {
  const grid = fields();
  if (!doc || doc.editable !== true || !grid.length) return;
  const field = grid[sel];
  const id = doc.id;
  const on = !(field.verified && !field.verified.stale);
  apply(await run('binder_verify', { documentId: id, key: field.key, on }));
  if (on && doc && doc.id === id) select(sel + 1);
}

function edit() {
  if (!doc || doc.editable !== true || editing) return;
  const field = fields()[sel];
  if (!field) return;
  if (field.sensitive === true) {
    showError('binder_field_sensitive');
    return;
  }
  const cell = $('rows').children[sel].children[2];
  const stored = field.value ?? '';
  const id = doc.id;
  editing = true;
  const input = el('input', { className: 'edit', value: stored, 'aria-label': fieldName(field) });
  cell.replaceChildren(input);
  let finished = false;
  const finish = async (save) => {
    if (finished || !editing) return;
    finished = true;
    editing = false;
    const typed = input.value;
    const trimmed = typed.trim();
    if (save && trimmed !== '' && trimmed !== stored) {
      const answer = await run('binder_correct', { documentId: id, key: field.key, value: typed });
      if (answer) {
        apply(answer);
        return;
      }
    }
    // Not saved, or refused: the cell shows the value last received again.
    renderGrid();
    renderMark();
  };
  input.addEventListener('keydown', (event) => {
    event.stopPropagation();
    if (event.key === 'Enter') {
      event.preventDefault();
      finish(true);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      finish(false);
    }
  });
  input.addEventListener('blur', () => finish(false));
  input.focus();
  input.select();
}

async function stamp() {
  if (!doc) return;
  const on = !(doc.reviewed && !doc.reviewed.stale);
  apply(await run('binder_review', { documentId: doc.id, on }));
}

function moveDocument(step) {
  if (!doc || !order.length) return;
  const at = order.findIndex((d) => d.id === doc.id);
  if (at < 0) {
    if (step > 0) openDocument(order[0].id);
    return;
  }
  const next = order[at + step];
  if (next) openDocument(next.id);
}

function onKey(event) {
  if ($('handoff').open || editing) return;
  const focused = document.activeElement;
  if (focused && ['INPUT', 'SELECT', 'TEXTAREA'].includes(focused.tagName)) return;
  const key = event.key;
  let action = null;
  if (event.ctrlKey && key === 'ArrowDown') action = () => moveDocument(1);
  else if (event.ctrlKey && key === 'ArrowUp') action = () => moveDocument(-1);
  else if (key === 'ArrowDown') action = () => select(sel + 1);
  else if (key === 'ArrowUp') action = () => select(sel - 1);
  else if (key === 'ArrowRight') action = () => goPage(page + 1);
  else if (key === 'ArrowLeft') action = () => goPage(page - 1);
  else if (key === ' ') action = toggle;
  else if (key === 'Enter') action = edit;
  if (!action) return;
  event.preventDefault();
  action();
}

// ---- hand-off dialog ----

function clientName() {
  const client = clients.find((c) => c.id === clientId);
  if (client) return client.legal_name;
  if (tree && isText(tree.client_name)) return tree.client_name;
  return 'Client';
}

function baseName(path) {
  return String(path).split(/[\\/]/).pop();
}

function setHandoffError(error) {
  $('handoffError').textContent = error === null ? '' : errorText(error);
}

async function openHandoff() {
  if (!clientId || !tree || !Number.isInteger(tree.tax_year)) return;
  handoffYear = tree.tax_year;
  $('handoffClient').textContent = clientName() + ' · ' + tree.tax_year;
  $('slipsTitle').textContent = t('slipsTitle', { year: tree.tax_year });
  setHandoffError(null);
  $('handoffResult').hidden = true;
  if ($('asOf').value === '') $('asOf').value = tree.tax_year + '-12-31';
  try {
    $('handoffDir').textContent = String(await invoke('taxcycle_folder'));
  } catch (error) {
    setHandoffError(error);
  }
  const dialog = $('handoff');
  if (!dialog.open) dialog.showModal();
}

// Gives the write's answer, or null when it failed or no longer belongs to
// what the dialog is for.
async function handoffCall(cmd, args, button) {
  const asked = handoffFor();
  setHandoffError(null);
  $('handoffResult').hidden = true;
  button.disabled = true;
  try {
    const answer = await invoke(cmd, args);
    return handoffFor() === asked ? answer : null;
  } catch (error) {
    if (handoffFor() === asked) setHandoffError(error);
    return null;
  } finally {
    button.disabled = false;
  }
}

function leftOutLine(d) {
  if (d.status === 'accepted') return t('leftOutLine', { label: docLabel(d), verified: d.verified, fields: d.fields });
  return docLabel(d) + ': ' + t('status_' + d.status);
}

function showResult(answer, summary, steps) {
  lastFolder = answer.folder;
  $('tcOpen').hidden = true;
  $('resultSummary').textContent = summary;
  $('resultFiles').replaceChildren(...list(answer.files).map((name) => el('li', { className: 'path', textContent: String(name) })));
  $('resultSteps').textContent = steps;
  const leftOut = list(answer.left_out);
  $('leftOut').replaceChildren(...leftOut.map((d) => el('li', { textContent: leftOutLine(d) })));
  $('leftOutBox').hidden = !leftOut.length;
  $('handoffResult').hidden = false;
}

async function sendSlips() {
  const taxYear = tree ? tree.tax_year : null;
  const answer = await handoffCall('taxcycle_send', { clientId, clientName: clientName(), taxYear }, $('sendSlips'));
  if (!answer) return;
  let summary = t('slipsWritten', { n: answer.slips, folder: answer.folder });
  if (answer.slips) summary += ' ' + t(answer.reviewed === true ? 'allStamped' : 'notAllStamped');
  showResult(answer, summary, t('slipSteps', { year: taxYear }));
  lastSlipYear = taxYear;
  if (answer.slips) await showReturnLink(slipWrite());
}

async function sendGifi() {
  const asOf = $('asOf').value;
  if (asOf === '') return;
  const answer = await handoffCall('gifi_send', { clientId, clientName: clientName(), asOf }, $('sendGifi'));
  if (!answer) return;
  showResult(answer, t('gifiWritten', { folder: answer.folder }), t('gifiSteps'));
}

// The slip write that the linked-return box works on, as it is when a step
// of the box starts. The box, the return it opens and links, the folder put
// on the clipboard and the steps all come from this one write: each answer
// is taken only while `current()` holds, that is while the dialog is for the
// same client and year and no other write has been shown since.
function slipWrite() {
  const asked = handoffFor();
  const write = { clientId, taxYear: lastSlipYear, folder: lastFolder };
  write.current = () => handoffFor() === asked && lastSlipYear === write.taxYear && lastFolder === write.folder;
  return write;
}

async function linkedReturn(write) {
  try {
    return await invoke('taxcycle_return', { clientId: write.clientId, taxYear: write.taxYear });
  } catch {
    return null;
  }
}

// Refreshes the linked-return box; false when the answer came too late.
async function showReturnLink(write) {
  const path = await linkedReturn(write);
  if (!write.current()) return false;
  $('tcLinked').textContent = isText(path)
    ? t('returnLinked', { name: baseName(path) })
    : t('returnNotLinked', { year: write.taxYear });
  $('changeReturn').hidden = !isText(path);
  $('tcSteps').hidden = true;
  $('tcOpen').hidden = false;
  return true;
}

// The picked file is linked to the write's client and year even when the
// dialog has moved on meanwhile: that is the return the user chose.
async function pickReturn(write) {
  let path;
  try {
    path = await openPicker({
      title: t('pickReturn', { name: clientName(), year: write.taxYear }),
      multiple: false,
      directory: false,
    });
  } catch (error) {
    if (write.current()) setHandoffError(error);
    return null;
  }
  if (!isText(path)) return null;
  try {
    await invoke('link_taxcycle_return', { clientId: write.clientId, taxYear: write.taxYear, path });
    return write.current() ? path : null;
  } catch (error) {
    if (write.current()) setHandoffError(error);
    return null;
  }
}

async function copyText(text) {
  try {
    await window.pellcove.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

async function openReturn(forcePicker) {
  const write = slipWrite();
  setHandoffError(null);
  const linked = forcePicker ? null : await linkedReturn(write);
  if (!write.current()) return;
  if (!isText(linked) && !(await pickReturn(write))) return;
  if (!(await showReturnLink(write))) return;
  const copied = await copyText(write.folder);
  if (!write.current()) return;
  try {
    await invoke('open_taxcycle_return', { clientId: write.clientId, taxYear: write.taxYear });
  } catch (error) {
    if (write.current()) setHandoffError(error);
    return;
  }
  if (!write.current()) return;
  $('tcSteps').textContent = copied ? t('tcStepsCopied') : t('tcStepsNoClipboard', { folder: write.folder });
  $('tcSteps').hidden = false;
}

function openFolder() {
  if (lastFolder === null) return;
  invoke('open_handoff_folder', { path: lastFolder }).catch(() => {});
}

// The hand-off root is one for every client, so the folder line takes the
// root in effect whenever its answer comes; only a refusal belongs to what
// the dialog was for when the change was asked.
async function changeDir() {
  const asked = handoffFor();
  let path;
  try {
    path = await openPicker({ directory: true, multiple: false });
  } catch (error) {
    if (handoffFor() === asked) setHandoffError(error);
    return;
  }
  if (!isText(path)) return;
  try {
    $('handoffDir').textContent = String(await invoke('set_taxcycle_folder', { path }));
  } catch (error) {
    if (handoffFor() === asked) setHandoffError(error);
  }
}

// ---- start-up and page-level handlers ----

async function start() {
  const state = await run('get_state');
  if (state && isText(state.language)) lang = state.language;
  translate();
  renderPage();
  renderGrid();
  if (!state || state.connected !== true) {
    showError('not_connected');
    renderTree();
    return;
  }
  connected = true;
  clients = list(await run('list_clients'));
  const remembered = recall('binder.client');
  clientId = clients.some((c) => c.id === remembered) ? remembered : null;
  renderClients();
  await loadTree(false);
}

$('clientSearch').addEventListener('input', renderClients);
$('client').addEventListener('change', (event) => {
  clientId = event.target.value || null;
  year = null;
  closeDocument();
  if (clientId) remember('binder.client', clientId);
  loadTree(false);
});
$('year').addEventListener('change', (event) => {
  year = event.target.value === '' ? null : Number.parseInt(event.target.value, 10);
  loadTree(false);
});
$('lang').addEventListener('change', async (event) => {
  lang = event.target.value;
  await run('set_language', { language: lang });
  translate();
  if (connected) {
    renderClients();
    renderYears();
  } else {
    showError('not_connected');
  }
  renderTree();
  renderGrid();
  renderPage();
});
$('prevPage').addEventListener('click', () => goPage(page - 1));
$('nextPage').addEventListener('click', () => goPage(page + 1));
$('zoomIn').addEventListener('click', () => {
  zoom = Math.min(zoom + 25, 300);
  renderPage();
});
$('zoomOut').addEventListener('click', () => {
  zoom = Math.max(zoom - 25, 50);
  renderPage();
});
$('stamp').addEventListener('click', stamp);
$('openHandoff').addEventListener('click', openHandoff);
$('sendSlips').addEventListener('click', sendSlips);
$('sendGifi').addEventListener('click', sendGifi);
$('openReturn').addEventListener('click', () => openReturn(false));
$('changeReturn').addEventListener('click', () => openReturn(true));
$('openFolder').addEventListener('click', openFolder);
$('changeDir').addEventListener('click', changeDir);
document.addEventListener('keydown', onKey);
window.addEventListener('focus', () => {
  if (clientId && !editing) loadTree(true);
});

start();
