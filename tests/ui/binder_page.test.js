'use strict';
// The Binder page (ui/binder.html with i18n.js, binder-i18n.js and binder.js)
// in jsdom against a fake bridge answering from a small practice of its own
// (binder-practice.js).
const { describe, test, afterEach, after } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fail, deferred, unhandled } = require('./rig.js');
const { practice, CLIENTS, PNG } = require('./binder-practice.js');

const [TREMBLAY, GAGNON, NORTHWIND] = CLIENTS.map((c) => c.id);
const T4A = '00000000-0000-4000-8000-000000000001';
const T5 = '00000000-0000-4000-8000-000000000002';
const GIFT = '00000000-0000-4000-8000-000000000003';
const GAGNON_T4A = '00000000-0000-4000-8000-000000000011';

const pages = [];
afterEach(() => {
  while (pages.length) pages.pop().close();
});
after(() => {
  assert.deepEqual(unhandled, [], 'a handler left a rejection unhandled');
});

// Opens the Binder with `remembered` in local storage before the page reads
// it: get_state is held until the storage is written.
async function openBinder({ remembered = TREMBLAY, answers = {}, language, dialog } = {}) {
  const fake = practice();
  Object.assign(fake.answers, answers);
  const getState = fake.answers.get_state;
  const gate = deferred();
  fake.answers.get_state = gate;
  const page = await loadPage('binder.html', { answers: fake.answers, language, dialog });
  pages.push(page);
  const { window } = page;
  if (remembered) window.localStorage.setItem('binder.client', remembered);
  // jsdom has no modal dialogs or scrolling of its own.
  window.HTMLDialogElement.prototype.showModal = function showModal() {
    this.setAttribute('open', '');
  };
  window.Element.prototype.scrollIntoView = function scrollIntoView() {};
  try {
    gate.resolve(typeof getState === 'function' ? getState({}) : getState);
  } catch (error) {
    gate.reject(error);
  }
  await page.settle();
  page.fake = fake;
  page.answers = page.bridge.answers;
  page.key = async (key, modifiers = {}) => {
    const target = window.document.activeElement || window.document.body;
    const event = new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...modifiers });
    target.dispatchEvent(event);
    await page.settle();
    return event;
  };
  page.rows = () => page.$$('#rows tr');
  page.selected = () => page.rows().findIndex((tr) => tr.classList.contains('sel'));
  page.docs = () => page.$$('#tree button.doc');
  page.banner = () => (page.$('#error').hidden ? null : page.text('#error'));
  page.focusWindow = async () => {
    window.dispatchEvent(new window.Event('focus'));
    await page.settle();
  };
  // The next call of `cmd` waits; the test then answers it as the practice
  // would for `args`, or fails it, when it likes.
  page.holdNext = (cmd) => {
    const real = page.answers[cmd];
    const held = deferred();
    page.answers[cmd] = () => {
      page.answers[cmd] = real;
      return held();
    };
    return {
      answer: async (args) => {
        held.resolve(real(args));
        await page.settle();
      },
      fail: async (error) => {
        held.reject(error);
        await page.settle();
      },
    };
  };
  page.openDoc = async (label) => page.click(page.docs().find((b) => b.querySelector('.name').textContent === label));
  return page;
}

const optionTexts = (select) => [...select.options].map((o) => o.textContent);

describe('start-up, clients and years', () => {
  for (const [name, answer] of [['not paired', { connected: false, language: null }], ['get_state failing', fail('network')]]) {
    test(`${name}: the not-connected banner, empty pickers and nothing more`, async () => {
      const page = await openBinder({ answers: { get_state: answer } });
      assert.equal(page.banner(), 'Connect to Pellcove first.');
      assert.equal(page.text('#tree'), 'Choose a client to open their binder.');
      assert.equal(page.$('#client').options.length, 0);
      assert.equal(page.$('#year').options.length, 0);
      assert.equal(page.$('#openHandoff').disabled, true);
      assert.equal(page.text('#pageEmpty'), 'Choose a document on the left.');
      assert.deepEqual(page.bridge.calls.map((c) => c.cmd), ['get_state']);
    });
  }

  test('the remembered client opens with the year the service chose and its first document', async () => {
    const page = await openBinder();
    assert.deepEqual(optionTexts(page.$('#client')), ['Choose a client to open their binder.',
      'Tremblay Consulting Inc. (Tremblay Conseil)', 'Gagnon, Marie', 'Northwind Renovations Ltd. (Northwind)']);
    assert.equal(page.$('#client').value, TREMBLAY);
    assert.deepEqual(page.bridge.callsOf('binder_tree')[0].args, { clientId: TREMBLAY, taxYear: null });
    assert.deepEqual(optionTexts(page.$('#year')), ['2024', '2023']);
    assert.equal(page.$('#year').value, '2024');
    assert.equal(page.$('#year').disabled, false);
    assert.equal(page.$('#openHandoff').disabled, false);
    assert.deepEqual(page.bridge.callsOf('binder_document').map((c) => c.args.documentId), [T4A]);
    assert.equal(page.banner(), null);
  });

  test('a remembered client no longer listed, or none, opens without a client', async () => {
    for (const remembered of ['11111111-2222-3333-4444-555555555555', null]) {
      const page = await openBinder({ remembered });
      assert.equal(page.$('#client').value, '');
      assert.equal(page.text('#tree'), 'Choose a client to open their binder.');
      assert.deepEqual(optionTexts(page.$('#year')), ['No tax year']);
      assert.equal(page.$('#year').disabled, true);
      assert.equal(page.$('#openHandoff').disabled, true);
      assert.equal(page.bridge.callsOf('binder_tree').length, 0);
    }
  });

  test('the search filters on the display name and always keeps the chosen client', async () => {
    const page = await openBinder();
    await page.type('#clientSearch', '  NORTH ');
    assert.deepEqual([...page.$('#client').options].map((o) => o.value), ['', TREMBLAY, NORTHWIND]);
    assert.equal(page.$('#client').value, TREMBLAY);
    await page.type('#clientSearch', '(');
    assert.deepEqual([...page.$('#client').options].map((o) => o.value), ['', TREMBLAY, NORTHWIND]);
    await page.type('#clientSearch', '');
    assert.equal(page.$('#client').options.length, 4);
  });

  test('more than 200 clients are all offered', async () => {
    const many = Array.from({ length: 250 }, (_, i) => ({ id: `id-${i}`, legal_name: `Client ${i}`, operating_name: null }));
    const page = await openBinder({ remembered: null, answers: { list_clients: many } });
    assert.equal(page.$('#client').options.length, 251);
  });

  test('choosing a client remembers it and loads its tree; the empty option clears the view and keeps the memory', async () => {
    const page = await openBinder();
    await page.choose('#client', GAGNON);
    assert.equal(page.window.localStorage.getItem('binder.client'), GAGNON);
    assert.deepEqual(page.bridge.callsOf('binder_tree').at(-1).args, { clientId: GAGNON, taxYear: null });
    assert.equal(page.$('#docHead h1').textContent, 'T4A – Sun Life Assurance');
    assert.equal(page.bridge.callsOf('binder_document').at(-1).args.documentId, GAGNON_T4A);

    await page.choose('#client', '');
    assert.equal(page.window.localStorage.getItem('binder.client'), GAGNON);
    assert.equal(page.text('#tree'), 'Choose a client to open their binder.');
    assert.deepEqual(optionTexts(page.$('#year')), ['No tax year']);
    assert.equal(page.$('#openHandoff').disabled, true);
    assert.equal(page.$('#pageEmpty').hidden, false);
    assert.equal(page.$('#stamp').hidden, true);
    assert.equal(page.rows().length, 0);
  });

  test('choosing a year asks for it and keeps asking for it on reloads', async () => {
    const page = await openBinder();
    await page.choose('#year', '2023');
    assert.deepEqual(page.bridge.callsOf('binder_tree').at(-1).args, { clientId: TREMBLAY, taxYear: 2023 });
    assert.deepEqual(page.$$('#tree h3').map((h) => h.textContent), ['Notices and assessments']);
    await page.focusWindow();
    assert.deepEqual(page.bridge.callsOf('binder_tree').at(-1).args, { clientId: TREMBLAY, taxYear: 2023 });
  });

  test('one year disables the year picker; a tree without a year leaves the hand-off disabled', async () => {
    const tree = { tax_years: [2024], tax_year: null, sections: [] };
    const page = await openBinder({ answers: { binder_tree: tree } });
    assert.deepEqual(optionTexts(page.$('#year')), ['2024']);
    assert.equal(page.$('#year').disabled, true);
    assert.equal(page.$('#openHandoff').disabled, true);
    assert.equal(page.text('#tree'), 'No documents for this year yet.');
    await page.click('#openHandoff');
    assert.equal(page.$('#handoff').open, false);
  });

  test('a failed tree load keeps the tree shown and says why', async () => {
    const page = await openBinder();
    page.answers.binder_tree = fail('not_found');
    await page.choose('#client', NORTHWIND);
    assert.equal(page.banner(), 'That document or client wasn\'t found. It may be restricted to other staff.');
    assert.equal(page.docs().length, 3);
    assert.equal(page.rows().length, 0, 'the document of the previous client is closed');
  });
});

describe('tree', () => {
  test('sections, labels, badges and sub-lines of the demo binder', async () => {
    const page = await openBinder();
    assert.deepEqual(page.$$('#tree h3').map((h) => h.textContent), ['Income and benefits', 'Expenses and deductions']);
    assert.deepEqual(page.docs().map((b) => [b.querySelector('.name').textContent, b.querySelector('.badge').textContent,
      b.querySelector('.sub').textContent, b.title]), [
      ['T4A – Sun Life Assurance', '0/4', 'T4A 2024 Sun Life.pdf', 'T4A 2024 Sun Life.pdf'],
      ['T5 – RBC Royal Bank', '…', 'waiting for review · T5 RBC.pdf', 'T5 RBC.pdf'],
      ['Donation receipt – Centraide', '0/1', 'Centraide receipt.jpg', 'Centraide receipt.jpg'],
    ]);
    assert.deepEqual(page.docs().map((b) => b.getAttribute('aria-current')), ['true', 'false', 'false']);
  });

  const summary = (fields) => ({ id: T4A, doc_type: 't4a', issuer: null, status: 'accepted', tax_year: 2024,
    filename: 'f.pdf', ready: false, reviewed: null, verified: 3, fields: 10, ...fields });
  const cases = [
    [{ ready: true, reviewed: { stale: false } }, '✓✓', 'badge ready'],
    [{ ready: true, reviewed: { stale: true } }, '✓', 'badge ready'],
    [{ status: 'failed' }, '…', 'badge'],
    [{}, '3/10', 'badge'],
  ];
  for (const [fields, text, classes] of cases) {
    test(`badge ${text} for ${JSON.stringify(fields)}`, async () => {
      const tree = { tax_years: [2024], tax_year: 2024, sections: [{ key: 'income', documents: [summary(fields)] }] };
      const page = await openBinder({ answers: { binder_tree: tree } });
      const badge = page.$('#tree .badge');
      assert.equal(badge.textContent, text);
      assert.equal(badge.className, classes);
    });
  }

  test('type labels, missing texts and sub-lines', async () => {
    const types = ['', null, 'rl31', 'w2', 'w2_c', '1099_int_b', 't4a', 'rrsp_receipt', 'tuition_receipt'];
    const documents = types.map((doc_type, i) => summary({ id: `d${i}`, doc_type, issuer: i === 6 ? 'Sun Life' : '' }));
    documents.push(summary({ id: 'x', doc_type: 't5', status: 'archived', tax_year: null, filename: '' }));
    const tree = { tax_years: [2024], tax_year: 2024, sections: [{ key: 'archive', documents }] };
    const page = await openBinder({ answers: { binder_tree: tree, binder_document: fail('not_found') } });
    assert.equal(page.text('#tree h3'), 'section_archive');
    assert.deepEqual(page.docs().map((b) => b.querySelector('.name').textContent), ['Other document', 'Other document',
      'RL-31', 'W-2', 'W2-C', '1099-INT_B', 'T4A – Sun Life', 'RRSP receipt', 'Tuition receipt', 'T5']);
    assert.equal(page.docs().at(-1).querySelector('.sub').textContent, 'status_archived · No tax year');
  });

  test('sections without documents show their headings and close the document', async () => {
    const tree = { tax_years: [2024], tax_year: 2024, sections: [{ key: 'income', documents: [] }] };
    const page = await openBinder({ answers: { binder_tree: tree } });
    assert.deepEqual(page.$$('#tree h3').map((h) => h.textContent), ['Income and benefits']);
    assert.equal(page.bridge.callsOf('binder_document').length, 0);
    assert.equal(page.$('#pageEmpty').hidden, false);
  });
});

describe('page viewer', () => {
  test('opens on the first page with a field, fetches each page once and holds paging and zoom in range', async () => {
    const page = await openBinder();
    assert.equal(page.text('#pageLabel'), 'Page 1 of 2');
    assert.equal(page.$('#pageImg').getAttribute('src'), PNG + Buffer.from(`${T4A}:1`).toString('base64'));
    assert.equal(page.$('#pageImg').alt, 'T4A 2024 Sun Life.pdf');
    assert.equal(page.$('#prevPage').disabled, true);
    await page.click('#nextPage');
    assert.equal(page.text('#pageLabel'), 'Page 2 of 2');
    assert.equal(page.$('#nextPage').disabled, true);
    await page.click('#prevPage');
    await page.click('#nextPage');
    assert.deepEqual(page.bridge.callsOf('binder_page').map((c) => c.args), [
      { documentId: T4A, number: 1 }, { documentId: T4A, number: 2 }]);
    for (let i = 0; i < 12; i++) await page.click('#zoomIn');
    assert.equal(page.text('#zoomLabel'), '300%');
    assert.equal(page.$('#pageBox').style.width, '300%');
    for (let i = 0; i < 12; i++) await page.click('#zoomOut');
    assert.equal(page.text('#zoomLabel'), '50%');
    assert.equal(page.bridge.callsOf('binder_page').length, 2);
  });

  test('a document whose first field with a page is on page 3 opens there; missing pages count as one', async () => {
    const detail = (pages, grid) => ({ ...practice().detail(practice().documents[0]), pages, grid });
    const field = (key, pageNumber) => ({ key, value: '1', box_code: '', page: pageNumber, checks: [] });
    let page = await openBinder({ answers: { binder_document: detail(4, [field('a', null), field('b', 3), field('c', 1)]) } });
    assert.equal(page.text('#pageLabel'), 'Page 3 of 4');
    page = await openBinder({ answers: { binder_document: detail(0, []) } });
    assert.equal(page.text('#pageLabel'), 'Page 1 of 1');
    assert.equal(page.$('#prevPage').disabled && page.$('#nextPage').disabled, true);
    assert.equal(page.text('#rows'), 'Nothing was read from this document.');
  });

  test('only a PNG data URL becomes the image; anything else and a failure leave no image', async () => {
    for (const answer of ['javascript:alert(1)', 'data:text/html;base64,PHNjcmlwdD4=', ' data:image/png;base64,AA', 42, fail('network')]) {
      const page = await openBinder({ answers: { binder_page: answer } });
      assert.equal(page.$('#pageImg').hasAttribute('src'), false, String(answer));
      assert.equal(page.$('#mark').hidden, true);
      assert.notEqual(page.banner(), null);
      await page.click('#nextPage');
      await page.click('#prevPage');
      assert.equal(page.bridge.callsOf('binder_page').filter((c) => c.args.number === 1).length, 2, 'nothing was cached');
    }
  });

  test('the highlight sits on the selected box in percent, clamped to the page, only on its own page', async () => {
    const fake = practice();
    const detail = fake.detail(fake.documents[0]);
    detail.grid[1].bbox = { left: -0.2, top: 0.25, width: 1.5, height: 0.05 };
    detail.grid[2].bbox = { left: '0.1', top: 0.1, width: 0.1, height: 0.1 };
    const page = await openBinder({ answers: { binder_document: detail } });
    const mark = page.$('#mark');
    assert.equal(mark.hidden, false);
    assert.deepEqual([mark.style.left, mark.style.top, mark.style.width, mark.style.height], ['10%', '20%', '30%', '4%']);
    await page.key('ArrowDown');
    assert.deepEqual([mark.style.left, mark.style.top, mark.style.width, mark.style.height], ['0%', '25%', '100%', '5%']);
    assert.equal(mark.getAttribute('style').includes('url('), false);
    await page.key('ArrowDown');
    assert.equal(mark.hidden, true, 'a box given as text is not placed');
    await page.key('ArrowDown');
    assert.equal(page.text('#pageLabel'), 'Page 2 of 2', 'selecting a field of page 2 shows page 2');
    assert.equal(mark.hidden, false);
    await page.key('ArrowLeft');
    assert.equal(mark.hidden, true);
  });
});

describe('box grid', () => {
  test('rows show code, name, checks, amount and tick; the head and progress follow the detail', async () => {
    const page = await openBinder();
    const cells = page.rows().map((tr) => [...tr.cells].map((td) => td.textContent));
    assert.deepEqual(cells, [
      ['12', 'Social insurance number', '046 454 286', ''],
      ['016', 'Pension or superannuation', '12,500.00', ''],
      ['022', 'Income tax deducted', '1,875.00', ''],
      ['048', 'Fees for services⚠ an amount is negative', '-40.00', ''],
    ]);
    assert.equal(page.rows()[1].cells[2].className, 'num');
    assert.equal(page.rows()[1].querySelector('.tick').getAttribute('aria-label'), 'Verified: Pension or superannuation');
    assert.equal(page.text('#docHead'), 'T4A – Sun Life AssuranceT4A 2024 Sun Life.pdf');
    assert.equal(page.text('#progress'), '0 of 4 verified');
    assert.equal(page.text('#stamp'), 'Stamp reviewed');
    assert.equal(page.$('#readOnly').hidden, true);
    assert.equal(page.selected(), 0);
  });

  const amounts = [
    ['1234.5', 'en', '1,234.50'], ['1234.5', 'fr', '1\u00a0234,50'], ['-0.5', 'en', '-0.50'], ['12', 'en', '12.00'],
    ['1.005', 'en', '1.01'], ['-2.345', 'en', '-2.35'], ['1,234.50', 'en', '1,234.50'], ['+12', 'en', '+12'],
    ['12 ', 'en', '12 '], [null, 'en', ''],
  ];
  test('amounts of boxes in the page locale; other values as they came', async () => {
    const fake = practice();
    const base = fake.detail(fake.documents[0]);
    const grid = amounts.map(([value], i) => ({ key: `box_${i}`, value, box_code: String(i), checks: [] }));
    grid.push({ key: 'plain', value: '12', box_code: '', checks: [], corrected: true, extracted_value: '13' });
    grid.push({ key: 'future_rule_field', value: 'x', box_code: null, checks: ['future_rule'] });
    grid.push({ key: 'issuer_name', value: 'x', checks: [] });
    for (const language of ['en', 'fr']) {
      const page = await openBinder({ answers: { binder_document: { ...base, grid }, get_state: { connected: true, language } } });
      const shown = page.rows().map((tr) => tr.cells[2].firstChild?.textContent ?? '');
      amounts.forEach(([value, lang, text], i) => {
        if (lang === language) assert.equal(shown[i].replace(/\u202f/g, '\u00a0'), text, `${value} in ${lang}`);
      });
      const plain = page.rows()[amounts.length];
      assert.equal(plain.cells[2].firstChild.textContent, '12');
      assert.equal(plain.querySelector('.orig').textContent, '13');
      assert.equal(plain.querySelector('.orig').title, language === 'en' ? 'Corrected' : 'Corrigé');
      assert.equal(page.rows()[amounts.length + 1].cells[1].textContent, 'future rule field⚠ future rule');
      assert.equal(page.rows()[amounts.length + 2].cells[1].firstChild.textContent, language === 'en' ? 'Issuer' : 'Émetteur');
    }
  });

  test('a document waiting for review is read-only: notice, disabled ticks and stamp, keys do nothing', async () => {
    const page = await openBinder();
    await page.openDoc('T5 – RBC Royal Bank');
    assert.equal(page.$('#readOnly').hidden, false);
    assert.equal(page.$('#stamp').disabled, true);
    assert.equal(page.$$('#rows .tick').every((b) => b.disabled), true);
    await page.key(' ');
    await page.key('Enter');
    assert.equal(page.bridge.callsOf('binder_verify').length, 0);
    assert.equal(page.$('#rows input'), null);
  });
});

describe('keyboard', () => {
  test('arrows select rows and turn pages; Ctrl moves between documents, stopping at the ends', async () => {
    const page = await openBinder();
    await page.key('ArrowUp');
    assert.equal(page.selected(), 0);
    await page.key('ArrowDown', { shiftKey: true });
    await page.key('ArrowDown');
    assert.equal(page.selected(), 2);
    await page.key('ArrowRight', { ctrlKey: true });
    assert.equal(page.text('#pageLabel'), 'Page 2 of 2');
    const up = await page.key('ArrowUp', { ctrlKey: true });
    assert.equal(up.defaultPrevented, true);
    assert.equal(page.bridge.callsOf('binder_document').length, 1, 'nothing before the first document');
    await page.key('ArrowDown', { ctrlKey: true });
    await page.key('ArrowDown', { ctrlKey: true });
    await page.key('ArrowDown', { ctrlKey: true });
    assert.deepEqual(page.bridge.callsOf('binder_document').map((c) => c.args.documentId), [T4A, T5, GIFT]);
    assert.equal(page.docs()[2].getAttribute('aria-current'), 'true');
    const other = await page.key('a');
    assert.equal(other.defaultPrevented, false);
  });

  test('keys are left alone in the client search, in a select and while the dialog is open', async () => {
    const page = await openBinder();
    for (const id of ['#clientSearch', '#year']) {
      page.$(id).focus();
      const event = await page.key('ArrowDown');
      assert.equal(event.defaultPrevented, false);
      await page.key(' ');
    }
    page.$('#clientSearch').blur();
    await page.click('#openHandoff');
    await page.key('ArrowDown');
    assert.equal(page.selected(), 0);
    assert.equal(page.bridge.callsOf('binder_verify').length, 0);
  });

  test('Space on a focused button acts on the grid, not on the button', async () => {
    const page = await openBinder();
    page.$('#stamp').focus();
    const event = await page.key(' ');
    assert.equal(event.defaultPrevented, true);
    assert.equal(page.bridge.callsOf('binder_verify').length, 1);
    assert.equal(page.bridge.callsOf('binder_review').length, 0);
  });

  test('an empty grid ignores rows keys but still turns pages', async () => {
    const fake = practice();
    const page = await openBinder({ answers: { binder_document: { ...fake.detail(fake.documents[0]), grid: [] } } });
    await page.key('ArrowDown');
    await page.key(' ');
    await page.key('Enter');
    await page.key('ArrowRight');
    assert.equal(page.text('#pageLabel'), 'Page 2 of 2');
    assert.equal(page.bridge.callsOf('binder_verify').length + page.bridge.callsOf('binder_correct').length, 0);
  });
});

describe('verify, correct and stamp', () => {
  test('Space verifies and moves on, a second Space removes a fresh mark, a stale mark is verified again', async () => {
    const page = await openBinder();
    await page.key('ArrowDown');
    await page.key(' ');
    assert.deepEqual(page.bridge.callsOf('binder_verify')[0].args, { documentId: T4A, key: 'box_016', on: true });
    assert.equal(page.selected(), 2);
    const tick = page.rows()[1].querySelector('.tick');
    assert.equal(tick.className, 'tick on');
    assert.equal(tick.textContent, '✓');
    assert.equal(tick.getAttribute('aria-pressed'), 'true');
    assert.match(tick.title, /^Verified by Julie Roy, Mar 14, 2025/);
    assert.equal(page.text('#progress'), '1 of 4 verified');
    assert.equal(page.docs()[0].querySelector('.badge').textContent, '1/4', 'the tree entry is patched');

    await page.click(tick);
    assert.deepEqual(page.bridge.callsOf('binder_verify')[1].args, { documentId: T4A, key: 'box_016', on: false });
    assert.equal(page.selected(), 1, 'removing a mark keeps the row');
    assert.equal(page.rows()[1].querySelector('.tick').className, 'tick');

    page.answers.binder_verify = fail('network');
    await page.key(' ');
    assert.equal(page.selected(), 2, 'a failed verify still moves on');
    assert.equal(page.banner(), 'Pellcove can\'t be reached. Check the internet connection.');
    assert.equal(page.rows()[1].querySelector('.tick').className, 'tick');
  });

  test('a stale tick reads "!" and is verified again; the last row stays selected', async () => {
    const fake = practice();
    fake.documents[0].grid[3].verified = { user_name: 'Julie Roy', at: '2025-01-01T00:00:00Z', value_then: '-35.00' };
    const page = await openBinder({ answers: { binder_document: fake.answers.binder_document, binder_verify: fake.answers.binder_verify } });
    for (let i = 0; i < 3; i++) await page.key('ArrowDown');
    const tick = page.rows()[3].querySelector('.tick');
    assert.deepEqual([tick.className, tick.textContent, tick.title], ['tick stale', '!',
      'The value changed after it was verified. Check it again.']);
    assert.equal(page.text('#progress'), '1 of 4 verified · 1 changed since verified');
    await page.key(' ');
    assert.equal(fake.answers.binder_verify.length, 1);
    assert.equal(page.selected(), 3);
  });

  test('a correction is sent as typed and shown; blank or unchanged text sends nothing', async () => {
    const page = await openBinder();
    await page.key('ArrowDown');
    await page.key('Enter');
    const input = page.$('#rows input.edit');
    assert.equal(input.value, '12500.00');
    assert.equal(input.getAttribute('aria-label'), 'Pension or superannuation');
    for (const typed of ['   ', ' 12500.00 ']) {
      if (typed !== '   ') await page.key('Enter');
      page.$('#rows input.edit').value = typed;
      await page.key('Enter');
    }
    assert.equal(page.bridge.callsOf('binder_correct').length, 0);
    assert.equal(page.rows()[1].cells[2].textContent, '12,500.00');
    await page.key('Enter');
    page.$('#rows input.edit').value = '12600.00 ';
    await page.key('Enter');
    assert.deepEqual(page.bridge.callsOf('binder_correct')[0].args, { documentId: T4A, key: 'box_016', value: '12600.00 ' });
    assert.equal(page.rows()[1].cells[2].querySelector('.orig').textContent, '12500.00');
    assert.equal(page.selected(), 1);
  });

  test('a refused correction shows why and puts back the value last received', async () => {
    const page = await openBinder();
    await page.key('ArrowDown');
    await page.key('Enter');
    page.$('#rows input.edit').value = 'twelve';
    await page.key('Enter');
    assert.equal(page.banner(), 'That isn\'t a valid value for this box.');
    assert.equal(page.$('#rows input'), null);
    assert.equal(page.rows()[1].cells[2].textContent, '12,500.00');
    await page.key('Enter');
    assert.notEqual(page.$('#rows input.edit'), null, 'a new correction can start');
  });

  test('Escape and leaving the field cancel; no reload or row move while editing', async () => {
    const page = await openBinder();
    await page.click(page.rows()[1]);
    page.rows()[1].dispatchEvent(new page.window.MouseEvent('dblclick', { bubbles: true }));
    await page.settle();
    const input = page.$('#rows input.edit');
    input.value = '1';
    const trees = page.bridge.callsOf('binder_tree').length;
    await page.focusWindow();
    await page.click(page.rows()[2]);
    assert.equal(page.bridge.callsOf('binder_tree').length, trees);
    assert.equal(page.selected(), 1);
    await page.key('Escape');
    assert.equal(page.$('#rows input'), null);
    await page.key('Enter');
    page.$('#rows input.edit').dispatchEvent(new page.window.Event('blur'));
    await page.settle();
    assert.equal(page.$('#rows input'), null);
    assert.equal(page.bridge.callsOf('binder_correct').length, 0);
  });

  test('a sensitive field refuses correction without a call', async () => {
    const page = await openBinder();
    await page.key('Enter');
    assert.equal(page.$('#rows input'), null);
    assert.equal(page.banner(), 'Identification numbers can\'t be changed here. Correct them in Pellcove.');
  });

  test('stamping: refused until every box is verified, then stamped, then removed', async () => {
    const page = await openBinder();
    await page.click('#stamp');
    assert.equal(page.banner(), 'Verify every box before stamping the document as reviewed.');
    for (let i = 0; i < 4; i++) await page.key(' ');
    await page.click('#stamp');
    assert.deepEqual(page.bridge.callsOf('binder_review').at(-1).args, { documentId: T4A, on: true });
    assert.equal(page.banner(), null);
    assert.equal(page.text('#docHead .stamp'), 'Reviewed by Julie Roy');
    assert.equal(page.text('#stamp'), 'Remove stamp');
    assert.equal(page.text('#progress'), '4 of 4 verified · Ready to export');
    assert.equal(page.docs()[0].querySelector('.badge').textContent, '✓✓');
    await page.click('#stamp');
    assert.deepEqual(page.bridge.callsOf('binder_review').at(-1).args, { documentId: T4A, on: false });
    assert.equal(page.$('#docHead .stamp'), null);
  });

  test('a stale stamp reads as changed and is stamped again; a stamp without a name shows a dash', async () => {
    const fake = practice();
    const detail = fake.detail(fake.documents[0]);
    for (const [reviewed, chip, button] of [
      [{ stale: true, user_name: 'Julie Roy', at: 'x' }, 'Changed after review', 'Stamp reviewed'],
      [{ stale: false, user_name: '', at: 'x' }, 'Reviewed by —', 'Remove stamp'],
    ]) {
      const page = await openBinder({ answers: { binder_document: { ...detail, reviewed }, binder_review: fail('forbidden') } });
      assert.equal(page.text('#docHead .stamp'), chip);
      assert.equal(page.$('#docHead .stamp').classList.contains('stale'), reviewed.stale);
      assert.equal(page.text('#stamp'), button);
      await page.click('#stamp');
      assert.equal(page.bridge.callsOf('binder_review')[0].args.on, reviewed.stale);
      assert.equal(page.banner(), 'Only owners, admins and reviewers can stamp documents as reviewed.');
    }
  });
});

describe('focus reload and late answers', () => {
  test('focus reloads the tree and keeps the open document; a vanished document gives way to the first', async () => {
    const page = await openBinder();
    await page.openDoc('Donation receipt – Centraide');
    await page.focusWindow();
    assert.equal(page.bridge.callsOf('binder_tree').length, 2);
    assert.deepEqual(page.bridge.callsOf('binder_document').map((c) => c.args.documentId), [T4A, GIFT]);
    page.fake.documents[2].tax_year = 2023;
    await page.focusWindow();
    assert.deepEqual(page.bridge.callsOf('binder_document').map((c) => c.args.documentId), [T4A, GIFT, T4A]);
  });

  test('a slow tree of the previous client does not replace the current one', async () => {
    const page = await openBinder();
    const late = page.holdNext('binder_tree');
    await page.choose('#client', GAGNON);
    await page.choose('#client', NORTHWIND);
    await late.answer({ clientId: GAGNON, taxYear: null });
    assert.equal(page.$('#client').value, NORTHWIND);
    assert.deepEqual(page.bridge.callsOf('binder_document').map((c) => c.args.documentId),
      [T4A, '00000000-0000-4000-8000-000000000021'], 'the late tree opened nothing');
  });

  test('a slow failure of an older tree load shows nothing', async () => {
    const page = await openBinder();
    const late = page.holdNext('binder_tree');
    await page.focusWindow();
    await page.choose('#client', GAGNON);
    await late.fail('network');
    assert.equal(page.banner(), null);
  });

  test('a slow document or page answer does not replace the newer one', async () => {
    const page = await openBinder();
    const lateDocument = page.holdNext('binder_document');
    await page.openDoc('T5 – RBC Royal Bank');
    await page.openDoc('Donation receipt – Centraide');
    await lateDocument.answer({ documentId: T5 });
    assert.equal(page.$('#docHead h1').textContent, 'Donation receipt – Centraide');
    assert.equal(page.docs()[2].getAttribute('aria-current'), 'true');

    await page.openDoc('T4A – Sun Life Assurance');
    const latePage = page.holdNext('binder_page');
    await page.click('#nextPage');
    await page.openDoc('Donation receipt – Centraide');
    await latePage.answer({ documentId: T4A, number: 2 });
    assert.equal(page.$('#pageImg').getAttribute('src'), PNG + Buffer.from(`${GIFT}:1`).toString('base64'));
    assert.equal(page.text('#pageLabel'), 'Page 1 of 1');
  });

  test('a page image that arrives after the user moved on is kept, so it is never asked for twice', async () => {
    const page = await openBinder();
    const late = page.holdNext('binder_page');
    await page.click('#nextPage');
    await page.click('#prevPage');
    await late.answer({ documentId: T4A, number: 2 });
    const page1 = PNG + Buffer.from(`${T4A}:1`).toString('base64');
    assert.equal(page.$('#pageImg').getAttribute('src'), page1, 'the late image was not shown');
    await page.click('#nextPage');
    assert.equal(page.text('#pageLabel'), 'Page 2 of 2');
    assert.equal(page.$('#pageImg').getAttribute('src'), PNG + Buffer.from(`${T4A}:2`).toString('base64'));
    assert.equal(page.bridge.callsOf('binder_page').filter((c) => c.args.number === 2).length, 1);

    // A late failure leaves nothing cached and no banner: the page is asked for again.
    const failed = page.holdNext('binder_page');
    await page.openDoc('T5 – RBC Royal Bank');
    await page.openDoc('Donation receipt – Centraide');
    await failed.fail('network');
    assert.equal(page.banner(), null);
    await page.openDoc('T5 – RBC Royal Bank');
    assert.equal(page.bridge.callsOf('binder_page').filter((c) => c.args.documentId === T5).length, 2);
  });

  test('a late change answer for another document only patches its tree entry', async () => {
    const page = await openBinder();
    const late = page.holdNext('binder_verify');
    await page.key('ArrowDown');
    await page.key(' ');
    await page.openDoc('Donation receipt – Centraide');
    await late.answer({ documentId: T4A, key: 'box_016', on: true });
    assert.equal(page.$('#docHead h1').textContent, 'Donation receipt – Centraide');
    assert.equal(page.selected(), 0);
    assert.equal(page.docs()[0].querySelector('.badge').textContent, '1/4');
  });

  // The last of four rows is selected when a change's answer brings only two.
  const shrinking = [
    ['Space removing a fresh mark', (page) => page.key(' ')],
    ['a correction', async (page) => {
      await page.key('Enter');
      page.$('#rows input.edit').value = '-41.00';
      await page.key('Enter');
    }],
    ['the stamp', (page) => page.click('#stamp')],
  ];
  for (const [name, change] of shrinking) {
    test(`${name} answered with a shorter grid keeps the selection within it`, async () => {
      const fake = practice();
      fake.documents[0].grid[3].verified = { user_name: 'Julie Roy', at: '2025-01-01T00:00:00Z', value_then: '-40.00' };
      const shorter = () => {
        const detail = fake.detail(fake.documents[0]);
        return { ...detail, grid: detail.grid.slice(0, 2), fields: 2, verified: 0 };
      };
      const page = await openBinder({
        answers: { binder_document: fake.answers.binder_document, binder_verify: shorter, binder_correct: shorter, binder_review: shorter },
      });
      for (let i = 0; i < 3; i++) await page.key('ArrowDown');
      assert.equal(page.selected(), 3);
      const rejections = unhandled.length;
      await change(page);
      assert.equal(page.rows().length, 2);
      assert.equal(page.selected(), 1);
      await page.key(' ');
      assert.deepEqual(page.bridge.callsOf('binder_verify').at(-1).args, { documentId: T4A, key: 'box_016', on: true });
      assert.equal(unhandled.length, rejections, 'no rejection left unhandled');
    });
  }
});

describe('hand-off dialog', () => {
  const RESULT = {
    folder: '/home/julie/Documents/Pellcove for TaxCycle/Tremblay Consulting Inc/TaxCycle 2024 - 2025-03-14 10-05-00',
    files: ['T4A-1.xml', 'NOTES.txt'],
    slips: 1,
    reviewed: false,
    left_out: [
      { doc_type: 't5', issuer: 'RBC Royal Bank', status: 'extracted', verified: 0, fields: 1 },
      { doc_type: 't4', issuer: '', status: 'accepted', verified: 2, fields: 5 },
      { doc_type: 'rl1', issuer: null, status: 'lost', verified: 0, fields: 0 },
    ],
  };

  const GIFI_RESULT = { folder: '/h/GIFI 2024-12-31 - x', files: ['GIFI-2024-12-31.csv'], slips: 0, reviewed: false, left_out: [] };

  async function openDialog(options = {}) {
    const page = await openBinder(options);
    page.clipboard = page.bridge.clipboard;
    page.bridge.refuseClipboard = options.refuseClipboard === true;
    await page.click('#openHandoff');
    return page;
  }

  test('opening shows the client, the year, the folder and a year-end date; a failure still opens', async () => {
    const page = await openDialog();
    assert.equal(page.$('#handoff').open, true);
    assert.equal(page.text('#handoffClient'), 'Tremblay Consulting Inc. · 2024');
    assert.equal(page.text('#slipsTitle'), 'Slips for 2024');
    assert.equal(page.text('#handoffDir'), '/home/julie/Documents/Pellcove for TaxCycle');
    assert.equal(page.$('#asOf').value, '2024-12-31');
    assert.equal(page.$('#handoffResult').hidden, true);
    page.$('#handoff').removeAttribute('open');
    page.$('#asOf').value = '2024-06-30';
    page.answers.taxcycle_folder = fail('unexpected');
    await page.click('#openHandoff');
    assert.equal(page.$('#asOf').value, '2024-06-30');
    assert.equal(page.text('#handoffDir'), '/home/julie/Documents/Pellcove for TaxCycle');
    assert.equal(page.text('#handoffError'), 'Something went wrong. Try again.');
    assert.equal(page.banner(), null, 'the dialog never uses the banner');
  });

  test('a client missing from the list is named by the tree, else "Client"', async () => {
    for (const [clientName, shown] of [['Tremblay (tree)', 'Tremblay (tree)'], [undefined, 'Client']]) {
      const page = await openBinder({ answers: { list_clients: [{ ...CLIENTS[0], legal_name: 'x' }] } });
      page.answers.list_clients = [];
      const tree = page.answers.binder_tree;
      page.answers.binder_tree = (args) => ({ ...tree(args), client_name: clientName });
      await page.focusWindow();
      page.window.eval('clients = []');
      await page.click('#openHandoff');
      assert.equal(page.text('#handoffClient'), `${shown} · 2024`);
    }
  });

  test('slips: summary, files, steps, left-out list and the linked-return box', async () => {
    const page = await openDialog({ answers: { taxcycle_send: RESULT } });
    await page.click('#sendSlips');
    assert.deepEqual(page.bridge.callsOf('taxcycle_send')[0].args,
      { clientId: TREMBLAY, clientName: 'Tremblay Consulting Inc.', taxYear: 2024 });
    assert.equal(page.text('#resultSummary'), `1 slip(s) written to ${RESULT.folder}. Some included slips aren't stamped reviewed yet.`);
    assert.deepEqual(page.$$('#resultFiles li').map((li) => [li.textContent, li.className]), [['T4A-1.xml', 'path'], ['NOTES.txt', 'path']]);
    assert.match(page.text('#resultSteps'), /^In TaxCycle: open the client's 2024 T1/);
    assert.deepEqual(page.$$('#leftOut li').map((li) => li.textContent), [
      'T5 – RBC Royal Bank: waiting for review', 'T4: 2 of 5 verified', 'RL-1: status_lost']);
    assert.equal(page.$('#leftOutBox').hidden, false);
    assert.equal(page.$('#tcOpen').hidden, false);
    assert.equal(page.text('#tcLinked'), 'The first time, choose this client\'s 2024 T1 file in TaxCycle. Pellcove remembers it.');
    assert.equal(page.$('#changeReturn').hidden, true);
    assert.equal(page.$('#sendSlips').disabled, false);
  });

  test('slips: none written shows no stamp sentence and no return box; all stamped says so', async () => {
    for (const [answer, summary] of [
      [{ ...RESULT, slips: 0, left_out: [] }, `0 slip(s) written to ${RESULT.folder}.`],
      [{ ...RESULT, reviewed: true }, `1 slip(s) written to ${RESULT.folder}. Every included slip is stamped reviewed.`],
    ]) {
      const page = await openDialog({ answers: { taxcycle_send: answer } });
      await page.click('#sendSlips');
      assert.equal(page.text('#resultSummary'), summary);
      assert.equal(page.$('#tcOpen').hidden, answer.slips === 0);
      assert.equal(page.$('#leftOutBox').hidden, answer.left_out.length === 0);
    }
  });

  test('the slips button is disabled while it runs, GIFI stays usable', async () => {
    const slow = deferred();
    const page = await openDialog({ answers: { taxcycle_send: slow } });
    page.$('#sendSlips').click();
    await page.settle();
    assert.equal(page.$('#sendSlips').disabled, true);
    assert.equal(page.$('#sendGifi').disabled, false);
    slow.resolve(RESULT);
    await page.settle();
    assert.equal(page.$('#sendSlips').disabled, false);
  });

  test('GIFI: sends the date, shows the result without a return box; an empty date does nothing', async () => {
    const gifi = GIFI_RESULT;
    const page = await openDialog({ answers: { taxcycle_send: RESULT, gifi_send: gifi } });
    await page.click('#sendSlips');
    await page.click('#sendGifi');
    assert.deepEqual(page.bridge.callsOf('gifi_send')[0].args,
      { clientId: TREMBLAY, clientName: 'Tremblay Consulting Inc.', asOf: '2024-12-31' });
    assert.equal(page.text('#resultSummary'), 'GIFI file written to /h/GIFI 2024-12-31 - x.');
    assert.equal(page.text('#resultSteps'), 'In TaxCycle: open the client\'s T2, choose Data → Import GIFI, and pick the GIFI file.');
    assert.equal(page.$('#tcOpen').hidden, true);
    assert.equal(page.$('#leftOutBox').hidden, true);
    await page.click('#openFolder');
    assert.deepEqual(page.bridge.callsOf('open_handoff_folder')[0].args, { path: gifi.folder });
    page.$('#asOf').value = '';
    await page.click('#sendGifi');
    assert.equal(page.bridge.callsOf('gifi_send').length, 1);
    assert.equal(page.$('#handoffResult').hidden, false);
  });

  const errors = [
    ['taxcycle_send', 'taxcycle_year_unsupported', 'Pellcove can\'t build TaxCycle files for this tax year yet.', '#sendSlips'],
    ['gifi_send', 'gifi_unmapped_accounts', 'Some accounts aren\'t mapped to GIFI codes. Map them on the client\'s GIFI tab in Pellcove.', '#sendGifi'],
    ['gifi_send', 'gifi_trial_balance_unbalanced', 'The trial balance doesn\'t balance for that date.', '#sendGifi'],
    ['taxcycle_send', 'folder_not_writable', 'The folder can\'t be written to. Choose another folder.', '#sendSlips'],
    ['taxcycle_send', 'invalid_token', 'This device was disconnected. Connect it again with a new code.', '#sendSlips'],
    ['gifi_send', 'http_error', 'Something went wrong. Try again.', '#sendGifi'],
  ];
  for (const [cmd, code, text, button] of errors) {
    test(`${cmd} failing with ${code} shows its text in the dialog`, async () => {
      const page = await openDialog({ answers: { [cmd]: fail(code) } });
      await page.click(button);
      assert.equal(page.text('#handoffError'), text);
      assert.equal(page.$('#handoffResult').hidden, true);
      assert.equal(page.$(button).disabled, false);
      assert.equal(page.banner(), null);
    });
  }

  test('opening the return: pick and link it, copy the folder, open it, then show the steps', async () => {
    let linked = null;
    const page = await openDialog({
      answers: {
        taxcycle_send: RESULT,
        taxcycle_return: () => linked,
        link_taxcycle_return: ({ path }) => { linked = path; return path; },
      },
      dialog: (options) => (options.directory ? null : 'C:\\Returns\\Tremblay 2024.T1'),
    });
    await page.click('#sendSlips');
    await page.click('#openReturn');
    assert.deepEqual(page.bridge.dialogCalls[0],
      { title: 'Choose Tremblay Consulting Inc.\'s 2024 TaxCycle return', multiple: false, directory: false });
    assert.deepEqual(page.bridge.callsOf('link_taxcycle_return')[0].args,
      { clientId: TREMBLAY, taxYear: 2024, path: 'C:\\Returns\\Tremblay 2024.T1' });
    assert.deepEqual(page.bridge.callsOf('open_taxcycle_return')[0].args, { clientId: TREMBLAY, taxYear: 2024 });
    assert.deepEqual(page.clipboard, [RESULT.folder]);
    assert.equal(page.text('#tcLinked'), 'Linked return: Tremblay 2024.T1');
    assert.equal(page.$('#changeReturn').hidden, false);
    assert.equal(page.$('#tcSteps').hidden, false);
    assert.match(page.text('#tcSteps'), /press Ctrl\+V and Enter/);

    await page.click('#openReturn');
    assert.equal(page.bridge.dialogCalls.length, 1, 'a linked return opens without the picker');
    assert.equal(page.bridge.callsOf('open_taxcycle_return').length, 2);
  });

  test('a copy the desktop refuses has the steps name the folder; a missing return says so and shows no steps', async () => {
    const page = await openDialog({
      answers: { taxcycle_send: RESULT, taxcycle_return: 'C:\\R\\t.T1' },
      refuseClipboard: true,
    });
    await page.click('#sendSlips');
    await page.click('#openReturn');
    assert.equal(page.text('#tcSteps'), `TaxCycle is opening the return. Choose Data → Excel Import → Import Excel Worksheet, go to ${RESULT.folder}, and pick each TaxCycle file.`);
    page.answers.open_taxcycle_return = fail('return_missing');
    await page.click('#openReturn');
    assert.equal(page.text('#handoffError'), 'The linked TaxCycle return was moved or deleted. Choose it again.');
    assert.equal(page.$('#tcSteps').hidden, true);
    assert.equal(page.$('#changeReturn').hidden, false);
  });

  test('a different return always asks; cancelling keeps the link and opens nothing; a refused link says why', async () => {
    let answer = null;
    const page = await openDialog({
      answers: { taxcycle_send: RESULT, taxcycle_return: 'C:\\R\\old.T1', link_taxcycle_return: fail('not_found') },
      dialog: () => answer,
    });
    await page.click('#sendSlips');
    await page.click('#changeReturn');
    assert.equal(page.bridge.dialogCalls.length, 1);
    assert.equal(page.bridge.callsOf('open_taxcycle_return').length, 0);
    answer = '/nowhere/new.T1';
    await page.click('#changeReturn');
    assert.equal(page.text('#handoffError'), 'That document or client wasn\'t found. It may be restricted to other staff.');
    assert.equal(page.bridge.callsOf('open_taxcycle_return').length, 0);
    assert.equal(page.text('#tcLinked'), 'Linked return: old.T1');
  });

  test('a return lookup that fails reads as not linked; opening unlinked with a refusal of not_linked', async () => {
    const page = await openDialog({
      answers: { taxcycle_send: RESULT, taxcycle_return: fail('invalid_request'), open_taxcycle_return: fail('not_linked') },
      dialog: 'C:\\R\\t.T1',
    });
    await page.click('#sendSlips');
    assert.match(page.text('#tcLinked'), /^The first time/);
    assert.equal(page.text('#handoffError'), '');
    await page.click('#openReturn');
    assert.equal(page.text('#handoffError'), 'Choose the client\'s TaxCycle return first.');
  });

  test('changing the folder shows the new root; cancel and failure keep the old one and earlier errors stay', async () => {
    let pick = null;
    const page = await openDialog({ dialog: () => pick, answers: { taxcycle_send: fail('network') } });
    await page.click('#sendSlips');
    await page.click('#changeDir');
    assert.deepEqual(page.bridge.dialogCalls[0], { directory: true, multiple: false });
    assert.equal(page.bridge.callsOf('set_taxcycle_folder').length, 0);
    pick = '/srv/handoff';
    await page.click('#changeDir');
    assert.equal(page.text('#handoffDir'), '/srv/handoff');
    assert.equal(page.text('#handoffError'), 'Pellcove can\'t be reached. Check the internet connection.');
    page.answers.set_taxcycle_folder = fail('folder_not_writable');
    pick = '/root';
    await page.click('#changeDir');
    assert.equal(page.text('#handoffDir'), '/srv/handoff');
    assert.equal(page.text('#handoffError'), 'The folder can\'t be written to. Choose another folder.');
  });

  // A folder or file whose name is not text: the pickers refuse it by name,
  // and so does set_taxcycle_folder when such a path reaches it.
  const UNUSABLE = {
    'en-CA': {
      folder: 'The name of this folder, or of a folder it is in, can\'t be used: it holds characters that aren\'t text. Rename the folder, then choose it again.',
      file: 'The name of this file, or of a folder it is in, can\'t be used: it holds characters that aren\'t text. Rename it, then choose it again.',
    },
    'fr-CA': {
      folder: 'Le nom de ce dossier, ou d’un dossier qui le contient, ne peut pas être utilisé : il contient des caractères qui ne sont pas du texte. Renommez le dossier, puis choisissez-le de nouveau.',
      file: 'Le nom de ce fichier, ou d’un dossier qui le contient, ne peut pas être utilisé : il contient des caractères qui ne sont pas du texte. Renommez-le, puis choisissez-le de nouveau.',
    },
  };
  for (const language of Object.keys(UNUSABLE)) {
    test(`a hand-off root or return whose name is not text says so in ${language}; nothing is stored`, async () => {
      const page = await openDialog({
        language,
        answers: { taxcycle_send: RESULT, taxcycle_return: null },
        dialog: (options) => Promise.reject(options.directory ? 'folder_name_unusable' : 'file_name_unusable'),
      });
      const root = page.text('#handoffDir');
      await page.click('#changeDir');
      assert.equal(page.text('#handoffError'), UNUSABLE[language].folder);
      assert.equal(page.text('#handoffDir'), root);
      assert.equal(page.bridge.callsOf('set_taxcycle_folder').length, 0);

      await page.click('#sendSlips');
      await page.click('#openReturn');
      assert.equal(page.text('#handoffError'), UNUSABLE[language].file);
      assert.equal(page.bridge.callsOf('link_taxcycle_return').length, 0);
      assert.equal(page.bridge.callsOf('open_taxcycle_return').length, 0);

      page.bridge.dialogAnswer = '/srv/Dossiers fiscaux \uFFFDt\uFFFD';
      page.answers.set_taxcycle_folder = fail('folder_name_unusable');
      await page.click('#changeDir');
      assert.equal(page.text('#handoffError'), UNUSABLE[language].folder);
      assert.equal(page.text('#handoffDir'), root);
    });
  }

  test('an open-folder failure shows nothing', async () => {
    const page = await openDialog({ answers: { taxcycle_send: RESULT, open_handoff_folder: fail('not_found') } });
    await page.click('#sendSlips');
    await page.click('#openFolder');
    assert.equal(page.text('#handoffError'), '');
  });

  // Closes the dialog, chooses a client and a year in the header as the user
  // does, and opens the dialog again.
  async function reopen(page, { client = TREMBLAY, year = null } = {}) {
    page.$('#handoff').removeAttribute('open');
    await page.choose('#client', client);
    if (year) await page.choose('#year', year);
    await page.click('#openHandoff');
  }

  // Answers a held command: `{ error }` fails it with that code.
  const settleHeld = (held, outcome) => (outcome && outcome.error ? held.reject(outcome.error) : held.resolve(outcome));
  const lastWrite = (page) => [page.window.eval('lastFolder'), page.window.eval('lastSlipYear')];

  const lateWrites = [
    ['taxcycle_send', '#sendSlips', RESULT],
    ['taxcycle_send', '#sendSlips', { error: 'folder_not_writable' }],
    ['gifi_send', '#sendGifi', GIFI_RESULT],
    ['gifi_send', '#sendGifi', { error: 'gifi_unmapped_accounts' }],
  ];
  for (const [cmd, button, outcome] of lateWrites) {
    test(`a late ${cmd} ${outcome.error ? 'refusal' : 'result'} changes nothing once the dialog is for another client`, async () => {
      const held = deferred();
      const page = await openDialog({ answers: { [cmd]: held } });
      await page.click(button);
      await reopen(page, { client: GAGNON });
      assert.equal(page.text('#handoffClient'), 'Gagnon, Marie · 2024');
      settleHeld(held, outcome);
      await page.settle();
      assert.equal(page.$('#handoffResult').hidden, true);
      assert.equal(page.text('#handoffError'), '');
      assert.equal(page.$(button).disabled, false, 'the button is usable again');
      assert.deepEqual(lastWrite(page), [null, null]);
      assert.equal(page.bridge.callsOf('taxcycle_return').length, 0);
    });
  }

  test('a late slip result is taken when the dialog is for its client and year again, not for another year', async () => {
    for (const [year, taken] of [[null, true], ['2023', false]]) {
      const held = deferred();
      const page = await openDialog({ answers: { taxcycle_send: held } });
      await page.click('#sendSlips');
      await reopen(page, { year });
      held.resolve(RESULT);
      await page.settle();
      assert.equal(page.$('#handoffResult').hidden, !taken, `year ${year}`);
      assert.deepEqual(lastWrite(page), taken ? [RESULT.folder, 2024] : [null, null]);
      assert.deepEqual(page.bridge.callsOf('taxcycle_return').map((c) => c.args), taken ? [{ clientId: TREMBLAY, taxYear: 2024 }] : []);
    }
  });

  // Opening the return waits on one of its answers while the dialog moves on
  // to another client or to another write of the same client.
  const lateReturnSteps = [
    ['taxcycle_return', '#openReturn', 'C:\\R\\Tremblay 2024.T1'],
    ['link_taxcycle_return', '#changeReturn', 'C:\\R\\Tremblay 2024.T1'],
    ['open_taxcycle_return', '#openReturn', { error: 'return_missing' }],
  ];
  const movesOn = [
    ['the dialog is for another client', (page) => reopen(page, { client: GAGNON })],
    ['a GIFI write', (page) => page.click('#sendGifi')],
  ];
  for (const [cmd, button, outcome] of lateReturnSteps) {
    for (const [move, moveOn] of movesOn) {
      test(`a late ${cmd} answer after ${move} opens, links, copies and shows nothing more`, async () => {
        const page = await openDialog({
          answers: { taxcycle_send: RESULT, gifi_send: GIFI_RESULT, taxcycle_return: 'C:\\R\\Tremblay 2024.T1' },
          dialog: 'C:\\R\\Tremblay 2024.T1',
        });
        await page.click('#sendSlips');
        const held = deferred();
        page.answers[cmd] = held;
        await page.click(button);
        await moveOn(page);
        const before = page.bridge.calls.length;
        const copied = [...page.clipboard];
        settleHeld(held, outcome);
        await page.settle();
        assert.deepEqual(page.bridge.calls.slice(before), [], 'nothing asked for after the answer');
        assert.deepEqual(page.clipboard, copied);
        assert.ok(copied.every((folder) => folder === RESULT.folder));
        assert.equal(page.text('#handoffError'), '');
        assert.equal(page.$('#tcSteps').hidden, true);
        assert.ok(page.$('#handoffResult').hidden || page.$('#tcOpen').hidden, 'no return box under another write');
        const returnCalls = ['taxcycle_return', 'link_taxcycle_return', 'open_taxcycle_return'].flatMap((c) => page.bridge.callsOf(c));
        assert.ok(returnCalls.every((c) => c.args.clientId === TREMBLAY && c.args.taxYear === 2024));
      });
    }
  }

  test('a late root answer still names the root; a late refusal is not shown for another client', async () => {
    const before = '/home/julie/Documents/Pellcove for TaxCycle';
    for (const [answer, shown] of [[(held) => held.resolve('/srv/handoff'), '/srv/handoff'],
      [(held) => held.reject('folder_not_writable'), before]]) {
      const page = await openDialog({ dialog: '/srv/handoff' });
      const held = deferred();
      page.answers.set_taxcycle_folder = held;
      await page.click('#changeDir');
      await reopen(page, { client: GAGNON });
      answer(held);
      await page.settle();
      assert.equal(page.text('#handoffDir'), shown);
      assert.equal(page.text('#handoffError'), '');
    }
  });
});

describe('languages and service text', () => {
  test('the Binder table: 125 keys in both languages, none empty, merged over the shared texts', async () => {
    const page = await openBinder();
    const binder = page.window.eval('BINDER_STRINGS');
    const strings = page.window.eval('STRINGS');
    assert.deepEqual(Object.keys(binder), ['en', 'fr']);
    assert.equal(Object.keys(binder.en).length, 125);
    assert.deepEqual(Object.keys(binder.fr), Object.keys(binder.en));
    for (const language of ['en', 'fr']) {
      for (const [key, text] of Object.entries(binder[language])) {
        assert.ok(typeof text === 'string' && text !== '', `${language}.${key}`);
        assert.equal(strings[language][key], text, `merged ${language}.${key}`);
      }
    }
    assert.equal(binder.fr.clientSearch, 'Rechercher un client');
    assert.equal(page.window.eval("t('pickReturn', { name: 'A $& B', year: 2024 })"), 'Choose A $& B\'s 2024 TaxCycle return');
    page.window.eval("lang = 'fr'");
    assert.equal(page.window.eval("t('pickReturn', { name: 'A', year: 2024 })"), 'Choisissez la déclaration TaxCycle 2024 de A');
    assert.equal(page.window.eval("errorText('not_found')"), 'Ce document ou ce client est introuvable. Il est peut-être réservé à d’autres membres du personnel.');
    assert.equal(page.window.eval("errorText('network')"), 'Impossible de joindre Pellcove. Vérifiez la connexion Internet.');
  });

  test('French from the setting: every marked text, the tree, grid and amounts', async () => {
    const page = await openBinder({ answers: { get_state: { connected: true, language: 'fr' } }, language: 'en-US' });
    assert.equal(page.document.documentElement.lang, 'fr');
    assert.equal(page.$('#lang').value, 'fr');
    assert.equal(page.text('.brand span:last-child'), 'Classeur Pellcove');
    assert.equal(page.$('#clientSearch').placeholder, 'Rechercher un client');
    assert.equal(page.$('#client').getAttribute('aria-label'), 'Client');
    assert.equal(page.$('#prevPage').title, 'Page précédente');
    assert.equal(page.text('#openHandoff'), 'Envoyer à TaxCycle');
    assert.deepEqual(page.$$('#tree h3').map((h) => h.textContent), ['Revenus et avantages', 'Dépenses et déductions']);
    assert.equal(page.docs()[1].querySelector('.sub').textContent, 'en attente de révision · T5 RBC.pdf');
    assert.equal(page.rows()[1].cells[1].textContent, 'Prestations de retraite');
    assert.equal(page.rows()[1].cells[2].textContent.replace(/\u202f/g, '\u00a0'), '12\u00a0500,00');
    assert.equal(page.text('#pageLabel'), 'Page 1 de 2');
    assert.equal(page.text('#progress'), '0 sur 4 vérifiés');
    assert.equal(page.$('#rows .tick').getAttribute('aria-label'), 'Vérifié: Numéro d’assurance sociale');
  });

  test('a French web view starts French until the setting says otherwise', async () => {
    let page = await openBinder({ language: 'fr-CA' });
    assert.equal(page.text('#stamp'), 'Estampiller révisé');
    page = await openBinder({ language: 'fr-CA', answers: { get_state: { connected: true, language: 'en' } } });
    assert.equal(page.text('#stamp'), 'Stamp reviewed');
  });

  test('switching language re-renders in place without reading again; a failed save still switches', async () => {
    const page = await openBinder();
    await page.click('#nextPage');
    await page.type('#clientSearch', 'trem');
    const before = page.bridge.calls.length;
    page.answers.set_language = fail('Permission denied (os error 13)');
    await page.choose('#lang', 'fr');
    assert.deepEqual(page.bridge.calls.slice(before).map((c) => [c.cmd, c.args]), [['set_language', { language: 'fr' }]]);
    assert.equal(page.banner(), 'Un problème est survenu. Réessayez.');
    assert.equal(page.$('#client').options[0].textContent, 'Choisissez un client pour ouvrir son classeur.');
    assert.equal(page.$('#client').options.length, 2);
    assert.equal(page.text('#pageLabel'), 'Page 2 de 2');
    assert.equal(page.$('.keys').textContent, '↑ ↓ déplacer · Espace vérifier · Entrée corriger · ← → page · Ctrl+↑ ↓ document');
  });

  test('the not-connected banner stays through a change of language', async () => {
    const page = await openBinder({ answers: { get_state: { connected: false } } });
    await page.choose('#lang', 'fr');
    assert.equal(page.banner(), 'Connectez-vous d’abord à Pellcove.');
    assert.equal(page.$('#client').options.length, 0);
  });

  test('markup in service text stays text', async () => {
    const evil = '<img src=x onerror="window.owned=1">';
    const fake = practice();
    const clients = [{ id: TREMBLAY, legal_name: evil, operating_name: evil }];
    const detail = fake.detail(fake.documents[0]);
    detail.issuer = evil;
    detail.filename = evil;
    detail.grid[1] = { ...detail.grid[1], names: { en: evil }, value: evil, checks: [evil], corrected: true, extracted_value: evil };
    const tree = fake.answers.binder_tree({ clientId: TREMBLAY, taxYear: null });
    tree.sections[0].documents[0] = { ...tree.sections[0].documents[0], issuer: evil, filename: evil };
    const page = await openBinder({
      answers: {
        list_clients: clients, binder_tree: tree, binder_document: detail,
        taxcycle_folder: evil,
        taxcycle_send: { folder: evil, files: [evil], slips: 1, reviewed: true, left_out: [{ issuer: evil, status: evil }] },
        taxcycle_return: `C:\\${evil}`,
      },
    });
    await page.click('#openHandoff');
    await page.click('#sendSlips');
    assert.equal(page.$$('img').length, 1, 'only the page image');
    assert.equal(page.window.owned, undefined);
    assert.equal(page.$('#client').options[1].textContent, `${evil} (${evil})`);
    assert.equal(page.text('#handoffDir'), evil);
    assert.ok(page.text('#resultSummary').includes(evil));
  });
});
