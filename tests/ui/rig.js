'use strict';
// Loads a page of ui/ into jsdom exactly as the program serves it (the real
// markup, style sheets and scripts, in the page's own order) with a fake of
// the shell's bridge in `window.pellcove`: every command call is recorded and
// answered from a table, events are sent by the test, the folder picker
// answers what the test says, and the page's interval timers run only when
// the test ticks them.
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, ResourceLoader, VirtualConsole } = require('jsdom');

const UI_DIR = path.resolve(__dirname, '..', '..', 'ui');
const ORIGIN = 'https://pellcove.localhost';

// Rejections that nobody handled, from any page of this test process.
const unhandled = [];
process.on('unhandledRejection', (reason) => unhandled.push(reason));

// Serves the files of ui/ under the page's origin and nothing else.
class PageFiles extends ResourceLoader {
  constructor(requested, refused) {
    super();
    this.requested = requested;
    this.refused = refused;
  }

  fetch(url) {
    const parsed = new URL(url);
    const file = path.join(UI_DIR, decodeURIComponent(parsed.pathname));
    if (parsed.origin !== ORIGIN || !file.startsWith(UI_DIR + path.sep) || !fs.existsSync(file)) {
      this.refused.push(url);
      return null;
    }
    this.requested.push(parsed.pathname);
    return Promise.resolve(fs.readFileSync(file));
  }
}

// An answer that fails with `error` (the bridge rejects with the bare text).
function fail(error) {
  return () => {
    throw error;
  };
}

// An answer that waits until the test settles it.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  const answer = () => promise;
  answer.resolve = resolve;
  answer.reject = reject;
  return answer;
}

// The answers travel as JSON, as through the real bridge.
const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

class FakeBridge {
  constructor(answers, dialogAnswer) {
    // command name -> a value, or a function of the arguments that returns
    // a value or a promise, or throws the rejection.
    this.answers = { ...answers };
    this.dialogAnswer = dialogAnswer;
    this.calls = [];
    this.dialogCalls = [];
    this.listeners = [];
    // What the desktop's clipboard took, in order; `refuseClipboard` makes
    // the desktop refuse every write, as a Wayland compositor does while
    // none of the program's windows has the focus.
    this.clipboard = [];
    this.refuseClipboard = false;
  }

  // The command calls so far, optionally only those of one command.
  callsOf(cmd) {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  invoke(cmd, args) {
    this.calls.push({ cmd, args: copy(args === undefined ? {} : args) });
    if (!Object.prototype.hasOwnProperty.call(this.answers, cmd)) {
      return Promise.reject(`command ${cmd} not found`);
    }
    const answer = this.answers[cmd];
    if (typeof answer !== 'function') return Promise.resolve(copy(answer));
    try {
      return Promise.resolve(answer(copy(args))).then(copy);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(event, handler) {
    this.listeners.push({ event, handler });
    return Promise.resolve(() => {});
  }

  open(options) {
    this.dialogCalls.push(copy(options));
    const answer = this.dialogAnswer;
    return typeof answer === 'function' ? Promise.resolve(answer(options)) : Promise.resolve(answer ?? null);
  }

  writeText(text) {
    if (this.refuseClipboard) return Promise.reject('clipboard refused: the desktop did not take the text');
    this.clipboard.push(String(text));
    return Promise.resolve();
  }

  // Delivers an event to the page's listeners of that name.
  emit(event, payload = null) {
    for (const listener of this.listeners) {
      if (listener.event === event) listener.handler({ event, id: 0, payload: copy(payload) });
    }
  }

  // What the page sees as `window.pellcove`.
  globalObject() {
    return Object.freeze({
      core: Object.freeze({ invoke: (cmd, args) => this.invoke(cmd, args) }),
      event: Object.freeze({ listen: (event, handler) => this.listen(event, handler) }),
      dialog: Object.freeze({ open: (options) => this.open(options) }),
      clipboard: Object.freeze({ writeText: (text) => this.writeText(text) }),
    });
  }
}

// Lets every answered command's promise chain run to its end.
async function settle() {
  for (let i = 0; i < 20; i += 1) await new Promise((done) => setImmediate(done));
}

// Loads `page` (for example "index.html"). Options: `answers` (the command
// table), `dialog` (the folder or file picker's answer, or a function of its
// options), `language` (the web view's language tag, "en-US" unless told).
async function loadPage(page, { answers = {}, dialog = null, language = 'en-US' } = {}) {
  const bridge = new FakeBridge(answers, dialog);
  const requested = [];
  const refused = [];
  const errors = [];
  const intervals = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (error) => errors.push(error));
  virtualConsole.on('error', (...args) => errors.push(args.join(' ')));

  const html = fs.readFileSync(path.join(UI_DIR, page), 'utf8');
  const dom = new JSDOM(html, {
    url: `${ORIGIN}/${page}`,
    runScripts: 'dangerously',
    resources: new PageFiles(requested, refused),
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      Object.defineProperty(window.navigator, 'language', { value: language, configurable: true });
      Object.defineProperty(window, 'pellcove', { value: bridge.globalObject() });
      window.setInterval = (callback, ms) => {
        intervals.push({ callback, ms });
        return intervals.length;
      };
      window.clearInterval = (id) => {
        if (intervals[id - 1]) intervals[id - 1].callback = null;
      };
    },
  });
  const { window } = dom;
  await new Promise((done) => window.addEventListener('load', done));
  await settle();

  return {
    window,
    document: window.document,
    bridge,
    requested,
    refused,
    errors,
    intervals,
    $: (selector) => window.document.querySelector(selector),
    $$: (selector) => [...window.document.querySelectorAll(selector)],
    text: (selector) => window.document.querySelector(selector).textContent,
    // Runs every interval timer of the page once, as its time had come.
    async tick() {
      for (const timer of intervals) if (timer.callback) timer.callback();
      await settle();
    },
    async emit(event, payload) {
      bridge.emit(event, payload);
      await settle();
    },
    async click(selector) {
      const element = typeof selector === 'string' ? window.document.querySelector(selector) : selector;
      element.click();
      await settle();
    },
    // Types `value` into a field as the user would, with its input event.
    async type(selector, value) {
      const element = typeof selector === 'string' ? window.document.querySelector(selector) : selector;
      element.value = value;
      element.dispatchEvent(new window.Event('input', { bubbles: true }));
      await settle();
    },
    // Chooses the option with `value` in a selector, with its change event.
    async choose(selector, value) {
      const element = typeof selector === 'string' ? window.document.querySelector(selector) : selector;
      element.value = value;
      element.dispatchEvent(new window.Event('change', { bubbles: true }));
      await settle();
    },
    settle,
    close() {
      window.close();
    },
  };
}

module.exports = { loadPage, fail, deferred, settle, unhandled, UI_DIR };
