'use strict';
// The main page (ui/index.html with i18n.js and app.js) in jsdom against a
// fake bridge.
const { describe, test, afterEach, after } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fail, deferred, unhandled } = require('./rig.js');

const pages = [];
async function open(options) {
  const page = await loadPage('index.html', options);
  pages.push(page);
  return page;
}
afterEach(() => {
  while (pages.length) pages.pop().close();
});
after(() => {
  assert.deepEqual(unhandled, [], 'a handler left a rejection unhandled');
});

function snapshot(fields = {}) {
  return {
    connected: true,
    user_email: 'marie@cabinet.example',
    server: 'https://pellcove.example',
    folders: [],
    paused: false,
    language: null,
    events: [],
    printed: [],
    version: '0.3.0',
    ...fields,
  };
}

const CLIENTS = [
  { id: 'c1', legal_name: 'Alpha Holdings Inc.', operating_name: 'Alpha Bakery' },
  { id: 'c2', legal_name: 'Dupont & Fils', operating_name: null },
  { id: 'c3', legal_name: 'Gamma Ltd', operating_name: '' },
];

// A connected page with clients and a printer that is not installed, plus
// whatever `answers` adds or replaces.
function connected(answers = {}, options = {}) {
  return open({
    answers: { get_state: snapshot(), list_clients: CLIENTS, printer_status: false, ...answers },
    ...options,
  });
}

const PRINTED_A = {
  id: '2025-03-14_10-00-00',
  suggested_name: 'Printed 2025-03-14_10-00-00.pdf',
  printed_at: '2025-03-14T10:00:02-04:00',
  bytes: 1200,
};
const PRINTED_B = {
  id: '2025-03-14_11-30-00',
  suggested_name: 'Printed 2025-03-14_11-30-00.pdf',
  printed_at: '2025-03-14T11:30:01-04:00',
  bytes: 900,
};

const visibleText = (element) => element.textContent.replace(/\s+/g, ' ').trim();

describe('start', () => {
  test('loads its style sheet and two scripts in order, and nothing else', async () => {
    const page = await connected();
    assert.deepEqual(page.requested, ['/style.css', '/i18n.js', '/app.js']);
    assert.deepEqual(page.refused, []);
    assert.deepEqual(page.errors, []);
  });

  test('listens, checks the printer, starts the 10-second timer, then refreshes', async () => {
    const page = await connected();
    assert.deepEqual(page.bridge.listeners.map((l) => l.event),
      ['pellcove://event', 'pellcove://changed', 'pellcove://printed']);
    assert.deepEqual(page.bridge.calls.map((c) => c.cmd), ['printer_status', 'get_state', 'list_clients']);
    assert.deepEqual(page.intervals.map((i) => i.ms), [10000]);
  });

  test('before the first snapshot only the header shows and the texts are empty', async () => {
    const page = await open({ answers: { get_state: deferred(), printer_status: false } });
    assert.equal(page.$('#connect').hidden, true);
    assert.equal(page.$('#connected').hidden, true);
    assert.equal(page.text('#version'), '');
    assert.equal(page.$$('[data-t]').every((e) => e.textContent === ''), true);
  });

  const languages = [
    // web view tag, stored setting, language, document lang, selector value
    ['fr-CA', null, 'fr', 'fr', 'fr'],
    ['fr', '', 'fr', 'fr', 'fr'],
    ['fr-FR', null, 'fr', 'fr', 'fr'],
    ['en-US', null, 'en', 'en', 'en'],
    ['de', null, 'en', 'en', 'en'],
    ['es', null, 'en', 'en', 'en'],
    ['fr-CA', 'en', 'en', 'en', 'en'],
    ['en-US', 'fr', 'fr', 'fr', 'fr'],
    ['fr-CA', 'de', 'en', 'de', ''],
  ];
  for (const [tag, stored, texts, documentLang, selected] of languages) {
    test(`web view ${tag} with the setting ${JSON.stringify(stored)} shows ${texts} texts`, async () => {
      const page = await open({
        language: tag,
        answers: { get_state: snapshot({ connected: false, language: stored }), printer_status: false },
      });
      assert.equal(page.text('#connect h1'), texts === 'fr' ? 'Connexion à Pellcove' : 'Connect to Pellcove');
      assert.equal(page.document.documentElement.getAttribute('lang'), documentLang);
      assert.equal(page.$('#lang').value, selected);
    });
  }
});

describe('pairing', () => {
  function unpaired(pair, extra = {}) {
    let paired = false;
    return open({
      answers: {
        get_state: () => snapshot(paired ? {} : { connected: false, user_email: null }),
        pair: (args) => {
          const answer = typeof pair === 'function' ? pair(args) : pair;
          paired = true;
          return answer;
        },
        list_clients: CLIENTS,
        printer_status: false,
        ...extra,
      },
    });
  }

  test('shows the pairing screen and the footer with the version', async () => {
    const page = await unpaired(snapshot());
    assert.equal(page.$('#connect').hidden, false);
    assert.equal(page.$('#connected').hidden, true);
    assert.equal(page.text('footer'),
      'Pellcove Desktop sends files only to the Pellcove account you connected. It never contacts clients. v0.3.0');
    assert.equal(page.bridge.callsOf('list_clients').length, 0);
  });

  test('an empty field sends nothing', async () => {
    const page = await unpaired(snapshot());
    await page.click('#pairForm button[type=submit]');
    assert.equal(page.bridge.callsOf('pair').length, 0);
  });

  test('sends the code as typed, then shows the connected screen and loads the clients', async () => {
    const page = await unpaired(snapshot());
    await page.type('#code', ' w3jt-6rcy ');
    await page.click('#pairForm button[type=submit]');
    assert.deepEqual(page.bridge.callsOf('pair').map((c) => c.args), [{ code: ' w3jt-6rcy ' }]);
    assert.equal(page.$('#code').value, '');
    assert.equal(page.$('#connected').hidden, false);
    assert.equal(page.$('#connect').hidden, true);
    assert.equal(page.text('#email'), 'marie@cabinet.example');
    assert.equal(page.bridge.callsOf('list_clients').length, 1);
    assert.equal(page.$('#client').options.length, 3);
  });

  const failures = [
    ['pairing_code_invalid', 'That code is wrong, already used or expired. Create a new one in Your account.'],
    ['network', "Pellcove can't be reached. Check the internet connection."],
    ['credential_store', "The desktop's keyring couldn't save the device key."],
    ['http_error', 'Something went wrong. Try again.'],
    ['unexpected', 'Something went wrong. Try again.'],
    ['Permission denied (os error 13)', 'Something went wrong. Try again.'],
  ];
  for (const [code, shown] of failures) {
    test(`a refusal with ${code} shows its text and keeps the code`, async () => {
      const page = await unpaired(fail(code));
      await page.type('#code', 'ABCD-1234');
      await page.click('#pairForm button[type=submit]');
      assert.equal(page.text('#pairError'), shown);
      assert.equal(page.$('#code').value, 'ABCD-1234');
      assert.equal(page.$('#connect').hidden, false);
    });
  }

  test('the next submission clears the error first; French texts in French', async () => {
    const answer = deferred();
    const page = await open({
      language: 'fr-CA',
      answers: {
        get_state: snapshot({ connected: false }),
        pair: fail('pairing_code_invalid'),
        printer_status: false,
      },
    });
    await page.type('#code', 'ABCD-1234');
    await page.click('#pairForm button[type=submit]');
    assert.equal(page.text('#pairError'),
      'Ce code est erroné, déjà utilisé ou expiré. Créez-en un nouveau dans Votre compte.');
    page.bridge.answers.pair = answer;
    await page.click('#pairForm button[type=submit]');
    assert.equal(page.text('#pairError'), '');
    answer.reject('network');
    await page.settle();
    assert.equal(page.text('#pairError'), 'Impossible de joindre Pellcove. Vérifiez la connexion Internet.');
  });

  test('a field of spaces is sent, and a refresh failing after pairing shows under the form', async () => {
    let calls = 0;
    const page = await unpaired(snapshot(), {
      get_state: () => {
        calls += 1;
        if (calls > 1) throw 'network';
        return snapshot({ connected: false });
      },
    });
    await page.type('#code', '   ');
    await page.click('#pairForm button[type=submit]');
    assert.deepEqual(page.bridge.callsOf('pair').map((c) => c.args), [{ code: '   ' }]);
    assert.equal(page.text('#pairError'), "Pellcove can't be reached. Check the internet connection.");
  });

  test('disconnecting shows the pairing screen at once; pairing again reloads the clients', async () => {
    let paired = true;
    const page = await connected({
      get_state: () => snapshot(paired ? {} : { connected: false, user_email: null }),
      disconnect: () => {
        paired = false;
        return snapshot({ connected: false, user_email: null });
      },
      pair: () => {
        paired = true;
        return snapshot();
      },
    });
    const before = page.bridge.callsOf('get_state').length;
    await page.click('#disconnect');
    assert.equal(page.$('#connect').hidden, false);
    assert.equal(page.bridge.callsOf('get_state').length, before, 'disconnecting does not refresh');
    await page.type('#code', 'ABCD-1234');
    await page.click('#pairForm button[type=submit]');
    assert.equal(page.$('#connected').hidden, false);
    assert.equal(page.bridge.callsOf('list_clients').length, 2);
  });
});

describe('refresh', () => {
  test('each event refreshes once, whatever its payload; a sign-out shows the pairing screen', async () => {
    let connectedNow = true;
    const page = await connected({ get_state: () => snapshot({ connected: connectedNow }) });
    const count = () => page.bridge.callsOf('get_state').length;
    const start = count();
    await page.emit('pellcove://event', { at: 'x', file: 'a.pdf', client: 'C', outcome: 'sent', code: null });
    await page.emit('pellcove://printed', PRINTED_A);
    assert.equal(count(), start + 2);
    assert.equal(page.$$('#printed li').length, 0, 'the payload alone draws nothing');
    connectedNow = false;
    await page.emit('pellcove://changed');
    assert.equal(count(), start + 3);
    assert.equal(page.$('#connect').hidden, false);
    assert.equal(page.$('#connected').hidden, true);
  });

  test('the timer refreshes every tick; a failed refresh keeps the screen', async () => {
    const page = await connected();
    const start = page.bridge.callsOf('get_state').length;
    await page.tick();
    await page.tick();
    assert.equal(page.bridge.callsOf('get_state').length, start + 2);
    page.bridge.answers.get_state = fail('network');
    await page.tick();
    assert.equal(page.$('#connected').hidden, false);
    assert.equal(page.text('#addError'), '');
  });

  test('a failed client list shows its text, is retried, and the text stays until the next add', async () => {
    const page = await connected({ list_clients: fail('network') }, { dialog: '/scans' });
    assert.equal(page.text('#addError'), "Pellcove can't be reached. Check the internet connection.");
    await page.tick();
    assert.equal(page.bridge.callsOf('list_clients').length, 2);
    page.bridge.answers.list_clients = CLIENTS;
    await page.tick();
    assert.equal(page.$('#client').options.length, 3);
    assert.equal(page.text('#addError'), "Pellcove can't be reached. Check the internet connection.");
    await page.tick();
    assert.equal(page.bridge.callsOf('list_clients').length, 3, 'loaded once per connection');
    page.bridge.answers.add_folder = deferred();
    await page.click('#pickFolder');
    await page.choose('#client', 'c2');
    await page.click('#addFolder');
    assert.equal(page.text('#addError'), '');
  });

  // The page refreshes every 10 seconds all day: a refresh that finds nothing
  // new must not make the engine lay out and repaint the window.
  test('a refresh that finds nothing new changes nothing on the page; a change redraws only its part', async () => {
    const at = '2025-03-14T10:00:02-04:00';
    const busy = {
      folders: [{ path: '/home/marie/Scans', client_id: 'c2', client_name: 'Dupont & Fils' }],
      events: [{ at, file: 'a.pdf', client: 'Dupont & Fils', outcome: 'failed', code: 'network' }],
      printed: [PRINTED_A],
      paused: true,
    };
    const page = await connected({ get_state: snapshot(busy) });
    const changed = [];
    const observer = new page.window.MutationObserver((records) => {
      changed.push(...records.map((r) => r.target.id || r.target.nodeName));
    });
    observer.observe(page.document, { subtree: true, childList: true, attributes: true, characterData: true });
    await page.tick();
    await page.tick();
    assert.deepEqual(changed, []);

    page.bridge.answers.get_state = snapshot({
      ...busy,
      events: [{ at, file: 'b.pdf', client: 'Dupont & Fils', outcome: 'sent', code: null }, ...busy.events],
    });
    await page.tick();
    assert.deepEqual([...new Set(changed)], ['events']);
    assert.equal(page.$$('#events li').length, 2);
    assert.equal(page.$$('#folders li').length, 1);
    observer.disconnect();
  });

  // A locked keyring holds the token of the pairing the settings record: the
  // page stays connected, says why nothing is sent, and loads the clients only
  // once the unlock's "pellcove://changed" brings a snapshot without it.
  test('a locked keyring keeps the connected screen with its notice; the unlock loads the clients', async () => {
    const cases = [
      { language: null, text: "The desktop's keyring is locked, so nothing is sent: scans wait in their folders. Unlock it when the desktop asks; it asks again each time this window opens." },
      { language: 'fr', text: 'Le trousseau de clés du bureau est verrouillé : rien n’est envoyé, les numérisations attendent dans leurs dossiers. Déverrouillez-le quand le bureau le demande ; il le redemande chaque fois que cette fenêtre s’ouvre.' },
    ];
    for (const c of cases) {
      let locked = true;
      const page = await connected({ get_state: () => snapshot({ keyring_locked: locked, language: c.language }) });
      assert.equal(page.$('#connect').hidden, true);
      assert.equal(page.$('#connected').hidden, false);
      assert.equal(page.text('#email'), 'marie@cabinet.example');
      assert.equal(page.$('#keyringLocked').hidden, false);
      assert.equal(page.text('#keyringLocked'), c.text);
      await page.tick();
      assert.equal(page.bridge.callsOf('list_clients').length, 0);
      assert.equal(page.text('#addError'), '');

      locked = false;
      await page.emit('pellcove://changed');
      assert.equal(page.$('#keyringLocked').hidden, true);
      assert.equal(page.bridge.callsOf('list_clients').length, 1);
      assert.equal(page.$('#client').options.length, 3);
    }
  });

  test('an empty practice is asked again at the next refresh', async () => {
    const page = await connected({ list_clients: [] });
    await page.tick();
    assert.equal(page.bridge.callsOf('list_clients').length, 2);
  });
});

describe('folders', () => {
  test('no folders shows the hint; a folder shows its path, client and link', async () => {
    const page = await connected();
    assert.equal(page.$('#noFolders').hidden, false);
    page.bridge.answers.get_state = snapshot({
      folders: [{ path: '/home/marie/Scans', client_id: 'c2', client_name: 'Dupont & Fils' }],
    });
    await page.tick();
    assert.equal(page.$('#noFolders').hidden, true);
    const line = page.$('#folders li');
    assert.equal(line.textContent, '/home/marie/Scans → Dupont & Fils Stop watching');
    assert.equal(line.querySelector('.path').textContent, '/home/marie/Scans');
    assert.equal(line.querySelector('button.link').textContent, 'Stop watching');
  });

  test('the link stops watching that path at once', async () => {
    const folders = [
      { path: '/a', client_id: 'c1', client_name: 'A' },
      { path: '/b', client_id: 'c2', client_name: 'B' },
    ];
    const page = await connected({
      get_state: snapshot({ folders }),
      remove_folder: snapshot({ folders: [folders[0]] }),
    });
    await page.click(page.$$('#folders li')[1].querySelector('button'));
    assert.deepEqual(page.bridge.callsOf('remove_folder').map((c) => c.args), [{ path: '/b' }]);
    assert.equal(page.$$('#folders li').length, 1);
  });

  test('a cancelled picker changes nothing; an earlier pick stays', async () => {
    const page = await connected({}, { dialog: '/scans' });
    await page.click('#pickFolder');
    page.bridge.dialogAnswer = null;
    await page.click('#pickFolder');
    assert.deepEqual(page.bridge.dialogCalls, [
      { directory: true, multiple: false },
      { directory: true, multiple: false },
    ]);
    assert.equal(page.text('#pickedPath'), '/scans');
  });

  test('client options show the operating name in parentheses only when there is one', async () => {
    const page = await connected();
    assert.deepEqual(page.$$('#client option').map((o) => [o.value, o.textContent]), [
      ['c1', 'Alpha Holdings Inc. (Alpha Bakery)'],
      ['c2', 'Dupont & Fils'],
      ['c3', 'Gamma Ltd'],
    ]);
    assert.equal(page.$('#client').size, 6);
  });

  const searches = [
    ['', ['c1', 'c2', 'c3']],
    ['  DUPONT ', ['c2']],
    ['bakery', ['c1']],
    ['inc. alpha', ['c1']],
    ['ltd ', ['c3']],
    ['nobody', []],
  ];
  for (const [query, ids] of searches) {
    test(`searching ${JSON.stringify(query)} lists ${ids.join(', ') || 'nothing'}`, async () => {
      const page = await connected();
      await page.type('#clientSearch', query);
      assert.deepEqual(page.$$('#client option').map((o) => o.value), ids);
    });
  }

  test('a practice of 250 clients shows the first 200; a search finds the rest', async () => {
    const many = Array.from({ length: 250 }, (_, i) => ({
      id: `id${i}`, legal_name: `Client ${String(i).padStart(3, '0')}`, operating_name: null,
    }));
    const page = await connected({ list_clients: many });
    assert.equal(page.$$('#client option').length, 200);
    assert.equal(page.$$('#client option').at(-1).value, 'id199');
    await page.type('#clientSearch', 'client 24');
    assert.deepEqual(page.$$('#client option').map((o) => o.value),
      Array.from({ length: 10 }, (_, i) => `id${240 + i}`));
  });

  test('adding needs a folder and a client; each keystroke clears the choice', async () => {
    const page = await connected({}, { dialog: '/scans' });
    const add = page.$('#addFolder');
    assert.equal(add.disabled, true);
    await page.choose('#client', 'c1');
    assert.equal(add.disabled, true, 'no folder yet');
    await page.click('#pickFolder');
    assert.equal(add.disabled, false);
    await page.type('#clientSearch', 'a');
    assert.equal(page.$('#client').selectedIndex, -1);
    assert.equal(add.disabled, true);
  });

  test('adds the folder with the client as shown, then clears the pick and disables the button', async () => {
    const added = { path: '/scans', client_id: 'c1', client_name: 'Alpha Holdings Inc. (Alpha Bakery)' };
    const page = await connected({
      add_folder: snapshot({ folders: [{ path: '/old', client_id: 'c2', client_name: 'Dupont & Fils' }, added] }),
    }, { dialog: '/scans' });
    await page.click('#pickFolder');
    await page.type('#clientSearch', 'alpha');
    await page.choose('#client', 'c1');
    await page.click('#addFolder');
    assert.deepEqual(page.bridge.callsOf('add_folder').map((c) => c.args), [
      { path: '/scans', clientId: 'c1', clientName: 'Alpha Holdings Inc. (Alpha Bakery)' },
    ]);
    assert.equal(page.text('#pickedPath'), '');
    assert.equal(page.$('#addFolder').disabled, true);
    assert.equal(page.$$('#folders li').at(-1).querySelector('.path').textContent, '/scans');
    assert.equal(page.$('#clientSearch').value, 'alpha');
    assert.equal(page.$('#client').value, 'c1');
  });

  test('a client without an operating name is sent by its legal name; a watched path is sent again', async () => {
    const page = await connected({ add_folder: snapshot() }, { dialog: '/scans' });
    for (let i = 0; i < 2; i += 1) {
      await page.click('#pickFolder');
      await page.choose('#client', 'c3');
      await page.click('#addFolder');
    }
    assert.deepEqual(page.bridge.callsOf('add_folder').map((c) => c.args), [
      { path: '/scans', clientId: 'c3', clientName: 'Gamma Ltd' },
      { path: '/scans', clientId: 'c3', clientName: 'Gamma Ltd' },
    ]);
  });

  // A folder whose name is not text: the picker refuses it by name, and so
  // does add_folder when such a path reaches it by another road.
  const FOLDER_NAME_UNUSABLE = {
    en: 'The name of this folder, or of a folder it is in, can\'t be used: it holds characters that aren\'t text. Rename the folder, then choose it again.',
    fr: 'Le nom de ce dossier, ou d’un dossier qui le contient, ne peut pas être utilisé : il contient des caractères qui ne sont pas du texte. Renommez le dossier, puis choisissez-le de nouveau.',
  };
  const refusals = [
    ['en', 'folder_name_unusable', FOLDER_NAME_UNUSABLE.en],
    ['fr', 'folder_name_unusable', FOLDER_NAME_UNUSABLE.fr],
    ['en', 'dialog failed', 'Something went wrong. Try again.'],
  ];
  for (const [language, code, text] of refusals) {
    test(`a picker refusing with "${code}" says so in ${language} and drops the earlier pick; a good pick clears it`, async () => {
      let refuse = false;
      const page = await connected({ get_state: snapshot({ language }) },
        { dialog: () => (refuse ? Promise.reject(code) : '/scans') });
      await page.click('#pickFolder');
      await page.choose('#client', 'c1');
      assert.equal(page.$('#addFolder').disabled, false);
      refuse = true;
      await page.click('#pickFolder');
      assert.equal(page.text('#addError'), text);
      assert.equal(page.text('#pickedPath'), '');
      assert.equal(page.$('#addFolder').disabled, true);
      await page.click('#addFolder');
      assert.equal(page.bridge.callsOf('add_folder').length, 0);
      refuse = false;
      await page.click('#pickFolder');
      assert.equal(page.text('#addError'), '');
      assert.equal(page.text('#pickedPath'), '/scans');
      assert.equal(page.$('#addFolder').disabled, false);
    });
  }

  for (const language of ['en', 'fr']) {
    test(`add_folder refusing a folder's name says so in ${language}`, async () => {
      const page = await connected({ get_state: snapshot({ language }), add_folder: fail('folder_name_unusable') },
        { dialog: '/srv/Re\uFFFDus' });
      await page.click('#pickFolder');
      await page.choose('#client', 'c2');
      await page.click('#addFolder');
      assert.equal(page.text('#addError'), FOLDER_NAME_UNUSABLE[language]);
      assert.equal(page.$$('#folders li').length, 0);
    });
  }

  test('a failed add shows its text and keeps the pick and the choice', async () => {
    const page = await connected({ add_folder: fail('No space left on device (os error 28)') },
      { dialog: '/scans' });
    await page.click('#pickFolder');
    await page.choose('#client', 'c2');
    await page.click('#addFolder');
    assert.equal(page.text('#addError'), 'Something went wrong. Try again.');
    assert.equal(page.text('#pickedPath'), '/scans');
    assert.equal(page.$('#client').value, 'c2');
    assert.equal(page.$('#addFolder').disabled, false);
  });
});

describe('activity, pause and check now', () => {
  const at = '2025-03-14T10:00:00-04:00';
  const events = [
    { at, file: 'scan 1.pdf', client: 'Dupont & Fils', outcome: 'failed', code: 'network' },
    { at, file: 'scan 2.pdf', client: 'Dupont & Fils', outcome: 'signed_out', code: 'invalid_token' },
    { at, file: 'scan 3.pdf', client: 'Gamma Ltd', outcome: 'sent', code: null },
    { at, file: 'scan 4.pdf', client: 'Gamma Ltd', outcome: 'duplicate', code: null },
    { at: 'not a time', file: 'odd.pdf', client: 'Gamma Ltd', outcome: 'lost', code: '' },
  ];
  const expected = {
    en: [
      " scan 1.pdf → Dupont & Fils: not sent yet, will retry (Pellcove can't be reached. Check the internet connection.)",
      ' scan 2.pdf → Dupont & Fils: disconnected (This device was disconnected. Connect it again with a new code.)',
      ' scan 3.pdf → Gamma Ltd: sent',
      ' scan 4.pdf → Gamma Ltd: already sent, filed away',
    ],
    fr: [
      ' scan 1.pdf → Dupont & Fils: pas encore envoyé, nouvel essai prévu (Impossible de joindre Pellcove. Vérifiez la connexion Internet.)',
      ' scan 2.pdf → Dupont & Fils: déconnecté (Cet appareil a été déconnecté. Reconnectez-le avec un nouveau code.)',
      ' scan 3.pdf → Gamma Ltd: envoyé',
      ' scan 4.pdf → Gamma Ltd: déjà envoyé, classé',
    ],
  };
  for (const [language, tag, locale] of [['en', 'en-US', 'en-CA'], ['fr', 'fr-CA', 'fr-CA']]) {
    test(`lines in ${language} with their local times and outcome classes`, async () => {
      const page = await connected({ get_state: snapshot({ events }) }, { language: tag });
      const lines = page.$$('#events li');
      const time = new Date(at).toLocaleString(locale);
      assert.deepEqual(lines.slice(0, 4).map((l) => l.textContent), expected[language].map((l) => time + l));
      assert.deepEqual(lines.map((l) => l.className), ['failed', 'signed_out', 'sent', 'duplicate', 'lost']);
      assert.equal(lines[4].textContent, 'not a time odd.pdf → Gamma Ltd: outcome_lost');
      assert.equal(page.$('#noEvents').hidden, true);
    });
  }

  test('no activity shows the hint', async () => {
    const page = await connected();
    assert.equal(page.$('#noEvents').hidden, false);
    assert.equal(page.text('#noEvents'), 'Nothing sent yet.');
  });

  test('the pause button shows what a click does and sends the opposite', async () => {
    const page = await connected({
      get_state: snapshot({ paused: true }),
      set_paused: (args) => snapshot({ paused: args.paused }),
    });
    assert.equal(page.text('#pause'), 'Resume');
    await page.click('#pause');
    assert.equal(page.text('#pause'), 'Pause');
    await page.click('#pause');
    assert.deepEqual(page.bridge.callsOf('set_paused').map((c) => c.args), [{ paused: false }, { paused: true }]);
  });

  test('check now only asks the scanner', async () => {
    const page = await connected({ scan_now: null });
    const before = page.bridge.calls.length;
    await page.click('#scanNow');
    assert.deepEqual(page.bridge.calls.slice(before).map((c) => c.cmd), ['scan_now']);
  });

  test('choosing French turns the page French at once, the waiting documents excepted', async () => {
    const folders = [{ path: '/a', client_id: 'c1', client_name: 'A' }];
    const page = await connected({
      get_state: snapshot({ folders, events: events.slice(2, 3), printed: [PRINTED_A] }),
      set_language: (args) => snapshot({ folders, events: events.slice(2, 3), printed: [PRINTED_A], language: args.language }),
    });
    await page.choose('#lang', 'fr');
    assert.deepEqual(page.bridge.callsOf('set_language').map((c) => c.args), [{ language: 'fr' }]);
    assert.equal(page.document.documentElement.getAttribute('lang'), 'fr');
    assert.equal(page.text('#folders button'), 'Ne plus surveiller');
    assert.equal(page.text('#pause'), 'Pause');
    assert.equal(page.text('#scanNow'), 'Vérifier maintenant');
    assert.equal(page.text('#printerStatus'), 'L’imprimante Pellcove n’est pas installée.');
    assert.equal(page.text('#printerToggle'), 'Ajouter l’imprimante Pellcove');
    assert.equal(page.$('#clientSearch').getAttribute('placeholder'), 'Rechercher un client');
    assert.ok(page.text('#events li').startsWith(new Date(at).toLocaleString('fr-CA')));
    assert.equal(page.text('#printed li button'), 'Send to Pellcove');
  });

  test('a failed language change renders nothing; the next refresh takes the stored setting', async () => {
    const page = await connected({ set_language: fail('Read-only file system (os error 30)') });
    await page.choose('#lang', 'fr');
    assert.equal(page.text('#connected h2'), 'Printed documents waiting');
    await page.tick();
    assert.equal(page.text('#connected h2'), 'Documents imprimés en attente');
    page.bridge.answers.get_state = snapshot({ language: 'en' });
    await page.tick();
    assert.equal(page.text('#connected h2'), 'Printed documents waiting');
    assert.equal(page.$('#lang').value, 'en');
  });

  // The stored setting is the page's language all along: the refresh finds
  // nothing to translate, yet the selector must leave the refused choice.
  for (const [stored, tag, refused, heading] of [
    ['en', 'en-US', 'fr', 'Printed documents waiting'],
    ['fr', 'en-US', 'en', 'Documents imprimés en attente'],
    ['en', 'fr-CA', 'fr', 'Printed documents waiting'],
  ]) {
    test(`stored ${stored}, ${refused} refused: the next refresh shows ${stored} in the selector too`, async () => {
      const page = await connected({
        get_state: snapshot({ language: stored }),
        set_language: fail('Read-only file system (os error 30)'),
      }, { language: tag });
      assert.equal(page.$('#lang').value, stored);
      await page.choose('#lang', refused);
      await page.tick();
      assert.equal(page.$('#lang').value, stored);
      assert.equal(page.document.documentElement.getAttribute('lang'), stored);
      assert.equal(page.text('#connected h2'), heading);
      // Choosing it again still asks the program.
      await page.choose('#lang', refused);
      assert.equal(page.bridge.callsOf('set_language').length, 2);
    });
  }
});

describe('printed documents', () => {
  function withPrinted(printed, answers = {}) {
    return connected({ get_state: snapshot({ printed }), ...answers });
  }
  const items = (page) => page.$$('#printed li');
  const parts = (item) => ({
    time: item.querySelector('span.muted').textContent,
    name: item.querySelector('input'),
    client: item.querySelector('select'),
    send: item.querySelectorAll('button')[0],
    discard: item.querySelectorAll('button')[1],
    error: item.querySelector('p.error'),
  });

  test('none hides the box; each waiting document shows its time, name and client selector', async () => {
    const page = await withPrinted([]);
    assert.equal(page.$('#printedBox').hidden, true);
    page.bridge.answers.get_state = snapshot({ printed: [PRINTED_B, PRINTED_A] });
    await page.tick();
    assert.equal(page.$('#printedBox').hidden, false);
    const [b] = items(page).map(parts);
    assert.equal(b.time, new Date(PRINTED_B.printed_at).toLocaleString('en-CA'));
    assert.equal(b.name.value, 'Printed 2025-03-14_11-30-00.pdf');
    assert.equal(b.name.getAttribute('aria-label'), 'File name');
    assert.equal(b.client.getAttribute('aria-label'), 'Client');
    assert.deepEqual([...b.client.options].map((o) => [o.value, o.textContent]), [
      ['', '—'], ['c1', 'Alpha Holdings Inc. (Alpha Bakery)'], ['c2', 'Dupont & Fils'], ['c3', 'Gamma Ltd'],
    ]);
    assert.equal(b.send.textContent, 'Send to Pellcove');
    assert.equal(b.discard.className, 'link');
    assert.equal(b.error.getAttribute('role'), 'alert');
    assert.equal(page.$('#printed').dataset.ids, `${PRINTED_B.id},${PRINTED_A.id}`);
  });

  test('documents listed before the clients load get the client options once they do', async () => {
    const clients = deferred();
    const page = await withPrinted([PRINTED_A], { list_clients: clients });
    assert.equal(parts(items(page)[0]).client.options.length, 1);
    clients.resolve(CLIENTS);
    await page.settle();
    assert.equal(parts(items(page)[0]).client.options.length, 4);
  });

  test('a refresh keeps what was typed and chosen; a new document rebuilds the list', async () => {
    const page = await withPrinted([PRINTED_A]);
    let a = parts(items(page)[0]);
    await page.type(a.name, 'Notice of assessment');
    await page.choose(a.client, 'c2');
    await page.tick();
    await page.emit('pellcove://changed');
    a = parts(items(page)[0]);
    assert.equal(a.name.value, 'Notice of assessment');
    assert.equal(a.client.value, 'c2');
    page.bridge.answers.get_state = snapshot({ printed: [PRINTED_B, PRINTED_A] });
    await page.emit('pellcove://printed', PRINTED_B);
    a = parts(items(page)[1]);
    assert.equal(a.name.value, PRINTED_A.suggested_name);
    assert.equal(a.client.value, '');
  });

  test('send with no client chosen does nothing', async () => {
    const page = await withPrinted([PRINTED_A]);
    const a = parts(items(page)[0]);
    await page.click(a.send);
    assert.equal(page.bridge.callsOf('send_printed').length, 0);
    assert.equal(a.error.textContent, '');
  });

  test('sending uploads with the typed name and the client as shown; the document leaves the list', async () => {
    const sent = { at: '2025-03-14T10:05:00-04:00', file: 'Notice $& $1.pdf', client: 'Alpha Holdings Inc. (Alpha Bakery)', outcome: 'sent', code: null };
    const page = await withPrinted([PRINTED_A], { send_printed: snapshot({ events: [sent] }) });
    const a = parts(items(page)[0]);
    await page.type(a.name, ' Notice $& $1 ');
    await page.choose(a.client, 'c1');
    await page.click(a.send);
    assert.deepEqual(page.bridge.callsOf('send_printed').map((c) => c.args), [{
      id: PRINTED_A.id, clientId: 'c1', clientName: 'Alpha Holdings Inc. (Alpha Bakery)', name: ' Notice $& $1 ',
    }]);
    assert.equal(items(page).length, 0);
    assert.equal(page.$('#printedBox').hidden, true);
    assert.ok(page.text('#events li').endsWith(' Notice $& $1.pdf → Alpha Holdings Inc. (Alpha Bakery): sent'));
  });

  test('a second click while the upload runs sends nothing more', async () => {
    const answer = deferred();
    const page = await withPrinted([PRINTED_A], { send_printed: answer });
    const a = parts(items(page)[0]);
    await page.choose(a.client, 'c2');
    await page.click(a.send);
    await page.click(a.send);
    assert.equal(page.bridge.callsOf('send_printed').length, 1);
    answer.resolve(snapshot());
    await page.settle();
  });

  test('a failed send shows its text under that document, which keeps its name and client', async () => {
    const page = await withPrinted([PRINTED_B, PRINTED_A], { send_printed: fail('not_found') });
    const a = parts(items(page)[1]);
    await page.type(a.name, 'Slip');
    await page.choose(a.client, 'c3');
    await page.click(a.send);
    assert.equal(a.error.textContent, "That client wasn't found. It may be restricted to other staff.");
    assert.equal(parts(items(page)[0]).error.textContent, '');
    assert.equal(a.name.value, 'Slip');
    assert.equal(a.client.value, 'c3');
    page.bridge.answers.send_printed = deferred();
    await page.click(a.send);
    assert.equal(a.error.textContent, '', 'cleared when the next send starts');
  });

  test('discard removes the document at once', async () => {
    const page = await withPrinted([PRINTED_B, PRINTED_A], { discard_printed: snapshot({ printed: [PRINTED_A] }) });
    await page.click(parts(items(page)[0]).discard);
    assert.deepEqual(page.bridge.callsOf('discard_printed').map((c) => c.args), [{ id: PRINTED_B.id }]);
    assert.deepEqual(items(page).map((i) => parts(i).name.value), [PRINTED_A.suggested_name]);
  });
});

describe('virtual printer', () => {
  const probes = [
    ['installed', true, 'The Pellcove printer is installed.', 'Remove the printer', 'link'],
    ['not installed', false, "The Pellcove printer isn't installed.", 'Add the Pellcove printer', ''],
    ['probe failed', fail('task failed'), "The Pellcove printer isn't installed.", 'Add the Pellcove printer', ''],
  ];
  for (const [name, answer, status, face, className] of probes) {
    test(`${name}: status and button`, async () => {
      const page = await connected({ printer_status: answer });
      assert.equal(page.text('#printerStatus'), status);
      assert.equal(page.$('#printerToggle').hidden, false);
      assert.equal(page.text('#printerToggle'), face);
      assert.equal(page.$('#printerToggle').className, className);
      assert.equal(page.$('#printerShared').hidden, true);
    });
  }

  // The print folder that earlier versions shared between every account
  // still brings this account's documents: the notice says to add the
  // printer again, and the button does that even while the printer is there.
  const shared = [
    ['en', true, 'The Pellcove printer is installed.', 'Add the Pellcove printer',
      'Other accounts of this computer can still read and take what you print to Pellcove. Add the Pellcove printer again to keep your printed documents private.'],
    ['fr', true, 'L’imprimante Pellcove est installée.', 'Ajouter l’imprimante Pellcove',
      'Les autres comptes de cet ordinateur peuvent encore lire et prendre ce que vous imprimez vers Pellcove. Ajoutez de nouveau l’imprimante Pellcove pour que vos documents imprimés restent privés.'],
    ['en', false, "The Pellcove printer isn't installed.", 'Add the Pellcove printer',
      'Other accounts of this computer can still read and take what you print to Pellcove. Add the Pellcove printer again to keep your printed documents private.'],
  ];
  for (const [language, installed, status, face, notice] of shared) {
    test(`shared print folder, ${language}, ${installed ? 'installed' : 'not installed'}: the notice and the add button`, async () => {
      const page = await connected({
        get_state: snapshot({ language, print_folder_shared: true }),
        printer_status: installed,
        install_printer: true,
      });
      assert.equal(page.$('#printerShared').hidden, false);
      assert.equal(page.text('#printerShared'), notice);
      assert.equal(page.text('#printerStatus'), status);
      assert.equal(page.text('#printerToggle'), face);
      assert.equal(page.$('#printerToggle').className, '');

      // The set-up made the folder private: the snapshot says so at once.
      page.bridge.answers.get_state = snapshot({ language, print_folder_shared: false });
      await page.click('#printerToggle');
      await page.settle();
      assert.deepEqual(page.bridge.calls.filter((c) => c.cmd.endsWith('_printer')).map((c) => c.cmd),
        ['install_printer']);
      assert.equal(page.$('#printerShared').hidden, true);
      assert.equal(page.text('#printerToggle'), language === 'fr' ? 'Retirer l’imprimante' : 'Remove the printer');
      assert.equal(page.$('#printerToggle').className, 'link');
    });
  }

  test('a failed set-up over the shared print folder keeps the notice and the add button', async () => {
    const page = await connected({
      get_state: snapshot({ print_folder_shared: true }),
      printer_status: true,
      install_printer: fail('printer_setup_failed'),
    });
    await page.click('#printerToggle');
    await page.settle();
    assert.equal(page.$('#printerShared').hidden, false);
    assert.equal(page.text('#printerToggle'), 'Add the Pellcove printer');
    assert.equal(page.text('#printerError'),
      "The printer couldn't be set up. The system may have refused administrator permission.");
    assert.equal(page.bridge.callsOf('remove_printer').length, 0);
  });

  test('while a change runs the status says checking and the button hides; a failure restores the state', async () => {
    const answer = deferred();
    const page = await connected({ printer_status: true, remove_printer: answer });
    await page.click('#printerToggle');
    assert.equal(page.text('#printerStatus'), 'Checking the printer…');
    assert.equal(page.$('#printerToggle').hidden, true);
    answer.reject('printer_setup_failed');
    await page.settle();
    assert.equal(page.text('#printerStatus'), 'The Pellcove printer is installed.');
    assert.equal(page.text('#printerError'),
      "The printer couldn't be set up. The system may have refused administrator permission.");
    assert.equal(page.$('#printerToggle').hidden, false);
  });

  test('the answer after a change is the new state; the error line clears when a change starts', async () => {
    const page = await connected({ printer_status: false, install_printer: fail('printer_setup_failed') });
    await page.click('#printerToggle');
    assert.notEqual(page.text('#printerError'), '');
    page.bridge.answers.install_printer = true;
    await page.click('#printerToggle');
    assert.equal(page.text('#printerError'), '');
    assert.equal(page.text('#printerStatus'), 'The Pellcove printer is installed.');
    page.bridge.answers.remove_printer = true;
    await page.click('#printerToggle');
    assert.equal(page.text('#printerStatus'), 'The Pellcove printer is installed.', 'still there');
    assert.deepEqual(page.bridge.calls.filter((c) => c.cmd.includes('printer')).map((c) => c.cmd),
      ['printer_status', 'install_printer', 'install_printer', 'remove_printer']);
    await page.tick();
    assert.equal(page.bridge.callsOf('printer_status').length, 1, 'refreshes do not probe again');
  });
});

describe('the Binder button and failures shown nowhere', () => {
  test('opens the Binder', async () => {
    const page = await connected({ open_binder: null });
    await page.click('#openBinder');
    assert.deepEqual(page.bridge.callsOf('open_binder').map((c) => c.args), [{}]);
  });

  test('every command failing leaves the page as it was and no rejection unhandled', async () => {
    const folders = [{ path: '/a', client_id: 'c1', client_name: 'A' }];
    const page = await connected({ get_state: snapshot({ folders, printed: [PRINTED_A] }) });
    const screen = visibleText(page.$('main'));
    for (const cmd of ['get_state', 'disconnect', 'set_language', 'open_binder', 'remove_folder', 'set_paused',
      'scan_now', 'discard_printed']) {
      page.bridge.answers[cmd] = fail('unexpected');
    }
    await page.click('#openBinder');
    await page.click('#folders button');
    await page.click('#pause');
    await page.click('#scanNow');
    await page.click(page.$('#printed li button.link'));
    await page.tick();
    await page.emit('pellcove://event', null);
    await page.click('#disconnect');
    assert.equal(visibleText(page.$('main')), screen);
    await page.choose('#lang', 'fr');
    assert.equal(page.errors.length, 0);
  });
});
