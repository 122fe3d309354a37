'use strict';
// What every page shares: the files of ui/ as served, the text table and its
// helpers (ui/i18n.js).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { loadPage, deferred, UI_DIR } = require('./rig.js');

const files = (extension) => fs.readdirSync(UI_DIR).filter((name) => name.endsWith(extension));

describe('page files', () => {
  test('no script builds markup from text or runs text as code', () => {
    const forbidden = /\b(innerHTML|outerHTML|insertAdjacentHTML|document\s*\.\s*write(ln)?|eval|Function)\s*[=(`]|\bnew\s+Function\b/;
    for (const name of files('.js')) {
      const lines = fs.readFileSync(path.join(UI_DIR, name), 'utf8').split('\n');
      lines.forEach((line, index) => {
        assert.doesNotMatch(line, forbidden, `${name}:${index + 1}`);
        assert.doesNotMatch(line, /\.(innerHTML|outerHTML)\b|insertAdjacentHTML|document\.write/, `${name}:${index + 1}`);
      });
    }
  });

  test('pages carry no inline script, style attribute or policy of their own', () => {
    for (const name of files('.html')) {
      const { document } = new JSDOM(fs.readFileSync(path.join(UI_DIR, name), 'utf8')).window;
      for (const script of document.querySelectorAll('script')) {
        assert.ok(script.getAttribute('src'), `${name}: inline script`);
        assert.equal(script.textContent.trim(), '', `${name}: script with content`);
      }
      assert.equal(document.querySelectorAll('[style]').length, 0, `${name}: style attribute`);
      assert.equal(document.querySelectorAll('style').length, 0, `${name}: style element`);
      assert.equal(document.querySelectorAll('meta[http-equiv]').length, 0, `${name}: meta policy`);
      const handlers = [...document.querySelectorAll('*')]
        .flatMap((element) => [...element.attributes].map((a) => a.name))
        .filter((attribute) => attribute.startsWith('on'));
      assert.deepEqual(handlers, [], `${name}: inline handlers`);
    }
  });
});

describe('texts and language helpers', () => {
  let page;
  let window;
  before(async () => {
    page = await loadPage('index.html', { answers: { get_state: deferred(), printer_status: deferred() } });
    window = page.window;
  });
  after(() => page.close());

  test('English and French hold the same keys in the same order, none empty, none with a placeholder', () => {
    const strings = window.eval('STRINGS');
    assert.deepEqual(Object.keys(strings), ['en', 'fr']);
    assert.deepEqual(Object.keys(strings.fr), Object.keys(strings.en));
    for (const language of ['en', 'fr']) {
      for (const [key, text] of Object.entries(strings[language])) {
        assert.ok(typeof text === 'string' && text !== '', `${language}.${key}`);
        assert.doesNotMatch(text, /\{\w+\}/, `${language}.${key}`);
      }
    }
  });

  test('typographic texts are stored as written', () => {
    const strings = window.eval('STRINGS');
    const cases = [
      ['fr', 'foldersIntro', 'Les fichiers enregistrés dans un dossier (PDF ou photo) sont envoyés à son client, puis déplacés dans un dossier « Sent to Pellcove » à côté.'],
      ['en', 'foldersIntro', 'Files saved in a folder (PDF or photo) are sent to its client, then moved into a “Sent to Pellcove” folder beside them.'],
      ['en', 'pickFolder', 'Choose a folder\u2026'],
      ['fr', 'printerChecking', 'Vérification de l\u2019imprimante\u2026'],
      ['en', 'printerMissing', "The Pellcove printer isn't installed."],
      ['fr', 'err_not_connected', 'Connectez-vous d\u2019abord à Pellcove.'],
    ];
    for (const [language, key, text] of cases) assert.equal(strings[language][key], text, `${language}.${key}`);
  });

  test('on Linux the texts name the system\'s administrator prompt and the desktop\'s keyring, not Windows', () => {
    const strings = window.eval('STRINGS');
    const cases = [
      ['en', 'printerIntro', 'Adds a printer named \u201cPellcove\u201d. Print from any program, then choose the client here. Your system asks for an administrator\'s password once.'],
      ['fr', 'printerIntro', 'Ajoute une imprimante nommée « Pellcove ». Imprimez depuis n\u2019importe quel logiciel, puis choisissez le client ici. Votre système demande le mot de passe d\u2019un administrateur une seule fois.'],
      ['en', 'err_printer_setup_failed', "The printer couldn't be set up. The system may have refused administrator permission."],
      ['fr', 'err_printer_setup_failed', 'L\u2019imprimante n\u2019a pas pu être installée. Le système a peut-être refusé l\u2019autorisation d\u2019administrateur.'],
      ['en', 'err_credential_store', "The desktop's keyring couldn't save the device key."],
      ['fr', 'err_credential_store', 'Le trousseau de clés du bureau n\u2019a pas pu enregistrer la clé de l\u2019appareil.'],
    ];
    for (const [language, key, text] of cases) assert.equal(strings[language][key], text, `${language}.${key}`);
    // Only the code that says printing needs Windows may name it.
    for (const language of ['en', 'fr']) {
      const naming = Object.keys(strings[language]).filter((key) => /Windows/.test(strings[language][key]));
      assert.deepEqual(naming, ['err_windows_only'], language);
    }
  });

  test('lookup: the language, then English, then the key; only the tables\' own entries', () => {
    window.eval("STRINGS.fr.onlyEnglish = ''; STRINGS.en.onlyEnglish = 'English only';");
    const cases = [
      ['fr', 'connect', 'Connecter'],
      ['en', 'connect', 'Connect'],
      ['fr', 'onlyEnglish', 'English only'],
      ['de', 'connect', 'Connect'],
      ['fr', 'missing_key', 'missing_key'],
      ['fr', '__proto__', '__proto__'],
      ['en', 'constructor', 'constructor'],
      ['en', 'toString', 'toString'],
      ['__proto__', 'connect', 'Connect'],
      ['constructor', 'hasOwnProperty', 'hasOwnProperty'],
    ];
    for (const [language, key, text] of cases) {
      assert.equal(window.lookupText(language, key), text, `${language} ${key}`);
    }
  });

  test('error texts fall back to the unexpected text for anything that is no known code', () => {
    const unexpected = 'Something went wrong. Try again.';
    const cases = [
      ['network', "Pellcove can't be reached. Check the internet connection."],
      ['http_error', unexpected],
      ['invalid_request', unexpected],
      ['unexpected', unexpected],
      ['', unexpected],
      ['__proto__', unexpected],
      ['Permission denied (os error 13)', unexpected],
      [null, unexpected],
      [new window.Error('network'), unexpected],
    ];
    for (const [code, text] of cases) assert.equal(window.errorTextFor('en', code, ['err_']), text, String(code));
    window.eval("STRINGS.en.binder_err_network = 'Binder network';");
    assert.equal(window.errorTextFor('en', 'network', ['binder_err_', 'err_']), 'Binder network');
    assert.equal(window.errorTextFor('fr', 'not_connected', ['binder_err_', 'err_']), 'Connectez-vous d\u2019abord à Pellcove.');
  });

  test('placeholders take values as typed, first occurrence, in the order given', () => {
    const cases = [
      ['{n} slips in {folder}', { n: 3, folder: 'C:\\Pellcove $& $1 $$ $\' "x"' }, '3 slips in C:\\Pellcove $& $1 $$ $\' "x"'],
      ['{year} and {missing}', { year: 2024 }, '2024 and {missing}'],
      ['{a}', { a: '{b}', b: 'B' }, 'B'],
      ['no placeholder', { extra: 'x' }, 'no placeholder'],
      ['{n}', { n: 12345 }, '12345'],
    ];
    for (const [text, vars, out] of cases) assert.equal(window.fillPlaceholders(text, vars), out, text);
  });

  test('a time that is no date shows as it came; locales follow the language', () => {
    const at = '2025-03-14T10:00:00-04:00';
    assert.equal(window.formatTime(at, 'fr'), new Date(at).toLocaleString('fr-CA'));
    assert.equal(window.formatTime(at, 'en'), new Date(at).toLocaleString('en-CA'));
    assert.equal(window.formatTime(at, 'xx'), new Date(at).toLocaleString('en-CA'));
    for (const raw of ['yesterday', '', '2025-13-45T99:00:00Z']) assert.equal(window.formatTime(raw, 'en'), raw);
    assert.equal(window.formatTime(null, 'en'), '');
    assert.equal(window.localeOf('fr'), 'fr-CA');
    assert.equal(window.localeOf('en'), 'en-CA');
  });
});

describe('text from outside stays text', () => {
  test('names, paths, codes and e-mail addresses with markup are shown as typed', async () => {
    const hostile = '<img src=x onerror="window.hit=1">$&';
    const page = await loadPage('index.html', {
      answers: {
        get_state: {
          connected: true,
          user_email: hostile,
          server: '',
          folders: [{ path: hostile, client_id: 'c', client_name: hostile }],
          paused: false,
          language: null,
          events: [{ at: hostile, file: hostile, client: hostile, outcome: hostile, code: hostile }],
          printed: [{ id: hostile, suggested_name: hostile, printed_at: hostile, bytes: 1 }],
          version: hostile,
        },
        list_clients: [{ id: hostile, legal_name: hostile, operating_name: hostile }],
        printer_status: false,
      },
    });
    try {
      assert.equal(page.$$('main img, footer img').length, 0);
      assert.equal(page.window.hit, undefined);
      assert.equal(page.text('#email'), hostile);
      assert.equal(page.text('#folders .path'), hostile);
      assert.equal(page.$('#printed input').value, hostile);
      assert.equal(page.$('#client option').textContent, `${hostile} (${hostile})`);
      assert.equal(page.text('#version'), `v${hostile}`);
    } finally {
      page.close();
    }
  });
});
