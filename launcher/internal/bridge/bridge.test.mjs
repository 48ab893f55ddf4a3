// Behaviour of the injected bridge script, run against a small fake of the
// page's globals: window (top document or frame), location.origin,
// window.chrome.webview, console, timers.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { readFileSync } from 'node:fs';

const template = readFileSync(new URL('./bridge.js', import.meta.url), 'utf8');
const ALLOWED = 'https://app.example.test';

function bootstrap(overrides = {}) {
  return {
    version: 1,
    allowedOrigins: [ALLOWED, 'https://kestru.internal'],
    legacyShim: false,
    services: [
      { name: 'controller', legacy: 'goControllerGRCP', methods: ['launchGame', 'stopGame'] },
      { name: 'config', legacy: 'quandrelConfig', methods: ['getTenant'] },
      { name: 'host', methods: ['getInfo', 'postMessage'] },
    ],
    info: { tenant: 't-7', appName: 'Kestru', brand: 'Brand', hostVersion: '1.0.0', debug: false },
    maxQueue: 1000,
    ...overrides,
  };
}

// Interval timers that advance only when the test says so.
function fakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    setInterval(fn, ms) {
      const id = nextId++;
      timers.set(id, { fn, ms, due: now + ms });
      return id;
    },
    clearInterval(id) {
      timers.delete(id);
    },
    tick(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.due <= end && (due === null || t.due < due.t.due)) due = { id, t };
        if (due === null) break;
        now = due.t.due;
        due.t.due += due.t.ms;
        due.t.fn();
      }
      now = end;
    },
    get running() {
      return timers.size;
    },
  };
}

// Loads the script into a fresh fake document.
function openPage({ origin = ALLOWED, top = true, webview = true, boot = bootstrap(), randomWords, before } = {}) {
  const posted = [];
  const errors = [];
  const clock = fakeClock();
  const win = {
    location: { origin },
    console: { error: (...args) => errors.push(args), log() {} },
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
    queueMicrotask,
  };
  win.window = win;
  win.top = top ? win : { frameOwner: true };
  if (webview) {
    win.chrome = {
      webview: {
        postMessage(text) {
          if (win.failPost) throw new Error('channel closed');
          posted.push(JSON.parse(text));
        },
      },
    };
  }
  if (randomWords) {
    win.crypto = {
      getRandomValues(array) {
        array.set(randomWords);
        return array;
      },
    };
  }
  if (before) before(win);
  const context = vm.createContext(win);
  const script = template.replace('__QUANDREL_BOOTSTRAP__', JSON.stringify(boot));
  const run = () => vm.runInContext(script, context);
  run();
  return { win, posted, errors, clock, run, evaluate: (code) => vm.runInContext(code, context) };
}

// Objects made inside the page have the page's prototypes; compare their data.
const plain = (value) => JSON.parse(JSON.stringify(value));
const turn = () => new Promise((resolve) => setImmediate(resolve));

describe('gating', () => {
  const untouched = [
    ['a frame', { top: false }],
    ['a top document of another origin', { origin: 'https://evil.example.test' }],
    ['an allowed host on another port', { origin: `${ALLOWED}:8443` }],
    ['a document without the message channel', { webview: false }],
    ['a document that already has window.quandrel', { before: (w) => (w.quandrel = 'page') }],
  ];
  for (const [name, options] of untouched) {
    test(`${name} is left untouched`, () => {
      const page = openPage({ ...options, boot: bootstrap({ legacyShim: true }) });
      for (const global of ['__quandrelHost', 'CefSharp', 'cefSharp', 'goControllerGRCP', 'quandrelConfig']) {
        assert.equal(page.win[global], undefined, global);
      }
      if (!options.before) assert.equal(page.win.quandrel, undefined);
    });
  }

  test('the origin is compared in lower case', () => {
    const page = openPage({ origin: 'HTTPS://APP.Example.TEST' });
    assert.equal(typeof page.win.quandrel, 'object');
  });

  test('a second run in the same document installs nothing new', () => {
    const page = openPage();
    const first = page.win.quandrel;
    page.run();
    assert.equal(page.win.quandrel, first);
    assert.deepEqual(page.errors, []);
  });

  test('a reload installs the object again', () => {
    assert.equal(typeof openPage().win.quandrel.invoke, 'function');
    assert.equal(typeof openPage().win.quandrel.invoke, 'function');
  });
});

describe('globals', () => {
  test('window.quandrel is read-only and enumerable, window.__quandrelHost read-only and hidden', () => {
    const { win } = openPage();
    const api = win.quandrel;
    assert.throws(() => (win.quandrel = 'replaced'), { name: 'TypeError' });
    assert.throws(() => (win.__quandrelHost = 'replaced'), { name: 'TypeError' });
    assert.equal(win.quandrel, api);
    assert.equal(typeof win.__quandrelHost.resolve, 'function');
    assert.ok(Object.keys(win).includes('quandrel'));
    assert.ok(!Object.keys(win).includes('__quandrelHost'));
    assert.equal(api.version, 1);
    assert.equal(api.info.tenant, 't-7');
    assert.equal(api.legacyEvents, false);
  });

  test('per-service objects are frozen and hold one function per method', () => {
    const { win } = openPage();
    const controller = win.quandrel.controller;
    assert.ok(Object.isFrozen(controller));
    assert.deepEqual(Object.keys(controller), ['launchGame', 'stopGame']);
    assert.throws(() => (controller.launchGame = null), { name: 'TypeError' });
    assert.deepEqual(Object.keys(win.quandrel.host), ['getInfo', 'postMessage']);
  });
});

describe('calls', () => {
  test('invoke posts a request and the host settles it by id', async () => {
    const page = openPage({ randomWords: [0, 41] });
    const { quandrel, __quandrelHost: host } = page.win;

    const launched = quandrel.controller.launchGame('app-1', 'dev', 3, true, ['r1']);
    const info = quandrel.invoke('host', 'getInfo');
    const failed = quandrel.invoke('controller', 'stopGame');
    assert.deepEqual(page.posted, [
      { id: 42, service: 'controller', method: 'launchGame', args: ['app-1', 'dev', 3, true, ['r1']] },
      { id: 43, service: 'host', method: 'getInfo', args: [] },
      { id: 44, service: 'controller', method: 'stopGame', args: [] },
    ]);

    host.resolve(43, true, { tenant: 't-7' });
    host.resolve(42, true, null);
    host.resolve(44, false, 'controller not connected');
    host.resolve(43, false, 'late duplicate'); // already settled: ignored
    host.resolve(999, true, 'unknown id'); // ignored
    assert.deepEqual(plain(await info), { tenant: 't-7' });
    assert.equal(await launched, null);
    await assert.rejects(failed, (err) => err.message === 'controller not connected');
  });

  test('a rejection value that is not text is converted to text', async () => {
    const page = openPage({ randomWords: [0, 0] });
    const call = page.win.quandrel.invoke('host', 'getInfo');
    page.win.__quandrelHost.resolve(1, false, 404);
    await assert.rejects(call, (err) => err.message === '404');
  });

  test('a failing post rejects with that exception and forgets the call', async () => {
    const page = openPage({ randomWords: [0, 9] });
    page.win.failPost = true;
    const call = page.win.quandrel.invoke('host', 'getInfo');
    await assert.rejects(call, (err) => err.message === 'channel closed');
    page.win.failPost = false;
    const next = page.win.quandrel.invoke('host', 'getInfo');
    page.win.__quandrelHost.resolve(10, true, 'stale'); // the failed call's id
    page.win.__quandrelHost.resolve(11, true, 'fresh');
    assert.equal(await next, 'fresh');
  });

  test('arguments that cannot be written as JSON reject the call', async () => {
    const page = openPage();
    const cyclic = {};
    cyclic.self = cyclic;
    await assert.rejects(page.win.quandrel.invoke('host', 'postMessage', cyclic), { name: 'TypeError' });
    assert.deepEqual(page.posted, []);
  });

  test('each document numbers its calls from a random point', () => {
    const first = openPage({ randomWords: [0, 100] });
    const second = openPage({ randomWords: [3, 7] });
    first.win.quandrel.invoke('host', 'getInfo');
    second.win.quandrel.invoke('host', 'getInfo');
    assert.equal(first.posted[0].id, 101);
    assert.equal(second.posted[0].id, 3 * 2 ** 32 + 8);
    // Without crypto the ids are still whole numbers that JSON keeps exact.
    const plain = openPage();
    plain.win.quandrel.invoke('host', 'getInfo');
    assert.ok(Number.isSafeInteger(plain.posted[0].id) && plain.posted[0].id > 0);
  });
});

describe('events', () => {
  test('listeners of the type, then "*" listeners, then the legacy handler, each once', () => {
    const calls = [];
    const page = openPage({
      boot: bootstrap({ legacyShim: true }),
      before: (w) => (w.callingVuejsFunction = (e) => calls.push(['legacy', e.type])),
    });
    const { quandrel, __quandrelHost: host } = page.win;
    quandrel.on('*', (e) => calls.push(['star', e.type]));
    quandrel.on('launch', (e) => calls.push(['launch', e.type]));
    host.emit({ type: 'launch', result: 0 });
    assert.deepEqual(calls, [
      ['launch', 'launch'],
      ['star', 'launch'],
      ['legacy', 'launch'],
    ]);

    calls.length = 0;
    quandrel.legacyEvents = false;
    host.emit({ type: 'launch' });
    assert.deepEqual(calls, [
      ['launch', 'launch'],
      ['star', 'launch'],
    ]);
  });

  test('a failing listener is reported and delivery goes on', () => {
    const page = openPage();
    const seen = [];
    page.win.quandrel.on('info', () => {
      throw new Error('listener broke');
    });
    page.win.quandrel.on('info', (e) => seen.push(e.text));
    page.win.__quandrelHost.emit({ type: 'info', text: 'hello' });
    assert.deepEqual(seen, ['hello']);
    assert.equal(page.errors.length, 1);
    assert.equal(page.errors[0][0], '[quandrel] event handler failed');
    assert.equal(page.errors[0][1].message, 'listener broke');
  });

  test('1001 events before the first listener: it gets the last 1000 in order', async () => {
    const page = openPage();
    for (let i = 1; i <= 1001; i++) page.win.__quandrelHost.emit({ type: 'stats', n: i });
    const seen = [];
    page.win.quandrel.on('stats', (e) => seen.push(e.n));
    assert.deepEqual(seen, [], 'delivery waits for the end of the turn');
    await turn();
    assert.equal(seen.length, 1000);
    assert.equal(seen[0], 2);
    assert.equal(seen[999], 1001);
    assert.equal(page.clock.running, 0, 'the poll timer stops once the queue is empty');
  });

  test('listeners subscribed in the same turn all see the queued events', async () => {
    const page = openPage();
    page.win.__quandrelHost.emit({ type: 'a' });
    page.win.__quandrelHost.emit({ type: 'b' });
    const seen = [];
    page.win.quandrel.on('a', (e) => seen.push(`a:${e.type}`));
    page.win.quandrel.on('b', (e) => seen.push(`b:${e.type}`));
    await turn();
    assert.deepEqual(seen, ['a:a', 'b:b']);
  });

  test('the poll timer delivers queued events once a legacy handler appears', () => {
    const page = openPage({ boot: bootstrap({ legacyShim: true }) });
    page.win.__quandrelHost.emit({ type: 'conestablished' });
    assert.equal(page.clock.running, 1);
    page.clock.tick(50);
    assert.equal(page.clock.running, 1, 'nobody listens yet: the event stays queued');

    const seen = [];
    page.win.callingVuejsFunction = (e) => seen.push(e.type);
    page.clock.tick(49);
    assert.deepEqual(seen, []);
    page.clock.tick(1);
    assert.deepEqual(seen, ['conestablished']);
    assert.equal(page.clock.running, 0);
  });

  test('an event whose type has no listener is not held back once any listener exists', async () => {
    const page = openPage();
    page.win.quandrel.on('a', () => {});
    page.win.__quandrelHost.emit({ type: 'b' });
    const seen = [];
    page.win.quandrel.on('b', (e) => seen.push(e));
    await turn();
    assert.deepEqual(seen, []);
    assert.equal(page.clock.running, 0);
  });

  test('an event arriving while older ones are queued waits its turn', async () => {
    const page = openPage({ boot: bootstrap({ legacyShim: true }) });
    const seen = [];
    page.win.__quandrelHost.emit({ type: 'x', n: 1 });
    page.win.callingVuejsFunction = (e) => seen.push(e.n);
    page.win.__quandrelHost.emit({ type: 'x', n: 2 });
    assert.deepEqual(seen, []);
    page.clock.tick(50);
    assert.deepEqual(seen, [1, 2]);
  });

  test('once fires for the next event only; off and the returned function unsubscribe', async () => {
    const page = openPage();
    const { quandrel, __quandrelHost: host } = page.win;
    const seen = [];
    const record = (tag) => (e) => seen.push(`${tag}${e.n}`);

    quandrel.once('t', record('once'));
    const onceOff = quandrel.once('t', record('cancelled'));
    onceOff();
    const byOff = record('byOff');
    quandrel.once('t', byOff);
    quandrel.off('t', byOff);

    const twice = record('twice');
    quandrel.on('t', twice);
    quandrel.on('t', twice);
    quandrel.off('t', twice); // removes the first occurrence only
    const unsubscribe = quandrel.on('t', record('on'));

    host.emit({ type: 't', n: 1 });
    unsubscribe();
    host.emit({ type: 't', n: 2 });
    assert.deepEqual(seen, ['once1', 'twice1', 'on1', 'twice2']);
    assert.throws(() => quandrel.on('t', 'not a function'), { name: 'TypeError' });
  });
});

describe('legacy shim', () => {
  test('legacy globals are plain copies that call the same services', () => {
    const page = openPage({ boot: bootstrap({ legacyShim: true }), randomWords: [0, 0] });
    const { win } = page;
    assert.ok(!Object.isFrozen(win.goControllerGRCP));
    assert.equal(win.goControllerGRCP.launchGame, win.quandrel.controller.launchGame);
    win.goControllerGRCP.launchGame('app');
    assert.deepEqual(page.posted, [{ id: 1, service: 'controller', method: 'launchGame', args: ['app'] }]);
    assert.equal(win.host, undefined, 'a service without a legacy name gets no global');
    assert.equal(win.quandrel.legacyEvents, true);
  });

  test('the tenant getter answers synchronously', () => {
    const page = openPage({ boot: bootstrap({ legacyShim: true }) });
    assert.equal(page.win.quandrelConfig.getTenant(), 't-7');
    assert.deepEqual(page.posted, []);
  });

  test('the compatibility object', async () => {
    const page = openPage({ boot: bootstrap({ legacyShim: true }), randomWords: [0, 0] });
    const cef = page.win.CefSharp;
    assert.equal(page.win.cefSharp, cef);
    assert.deepEqual(plain(await cef.BindObjectAsync('goControllerGRCP', 'supportService', 3)), {
      Success: true,
      Count: 2,
      Message: 'OK',
    });
    assert.equal(cef.DeleteBoundObject('x'), true);
    assert.equal(cef.IsObjectCached('x'), true);
    assert.equal(cef.RemoveObjectFromCache('x'), undefined);
    const posted = cef.PostMessage('hello host');
    assert.deepEqual(page.posted, [{ id: 1, service: 'host', method: 'postMessage', args: ['hello host'] }]);
    page.win.__quandrelHost.resolve(1, true, null);
    assert.equal(await posted, null);
  });

  test('without the shim no compatibility globals appear', () => {
    const { win } = openPage({ boot: bootstrap({ legacyShim: false }) });
    for (const global of ['CefSharp', 'cefSharp', 'goControllerGRCP', 'quandrelConfig']) {
      assert.equal(win[global], undefined, global);
    }
  });
});
