// The demo front end against a fake of window.quandrel and a minimal DOM (the
// elements index.html declares by id), and once against the real injected
// bridge script with a fake host behind its message channel.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { readFileSync } from 'node:fs';
import { FakeElement } from './testing/fake_element.mjs';

const appSource = readFileSync(new URL('./app.js', import.meta.url), 'utf8');
const pageHtml = readFileSync(new URL('./index.html', import.meta.url), 'utf8');
const bridgeTemplate = readFileSync(new URL('../../launcher/internal/bridge/bridge.js', import.meta.url), 'utf8');

const DEVICE = 'lqnc-dev-0001';
// What the development controller's default scenario reports, as the
// launcher renders it for the page.
const GAMES = [
  { AppMetaID: 'app-1001', ConfigID: 'cfg-1001-eu', Name: 'skyline.exe', AppMetaName: 'Skyline Arena', ConfigName: 'Europe' },
  { AppMetaID: 'app-1002', ConfigID: 'cfg-1002-eu', Name: 'Harbor Tactics', AppMetaName: 'Harbor Tactics Remastered', ConfigName: 'Europe' },
  { AppMetaID: 'app-1003', ConfigID: 'cfg-1003-na', Name: 'Drift Legends', AppMetaName: '', ConfigName: 'North America' },
];
const SECRETS = ['SECRET-access-1', 'SECRET-pass-2', 'SECRET-ga-3', 'SECRET-renewed-4', 'SECRET-token-5', 'SECRET-support-6'];

function configPayload() {
  return {
    type: 'config', deviceid: DEVICE, tenantid: 'kestru-dev', version: '0.9.1', logLevel: 4, logFileDir: 'logs',
    debug: false, accesstoken: SECRETS[0], AuthUsername: 'svc-auth', AuthPassword: SECRETS[1], GA4Key: SECRETS[2],
    SupportPassword: SECRETS[5], BrandingPassword: '', Brand: 'Kestru',
  };
}

function statsEvent({ rtt = 31.2, jitter = 1.4, cls = 'normal', seconds = 1714550400, counts } = {}) {
  const sample = {
    Timestamp: { Seconds: seconds, Nanos: 0 }, Quality: 93.5,
    Direct: { RTT: 48.3, Class: 'normal', Dev: 3.1, Jitter: 4.2 },
    Kestru: { RTT: rtt, Class: cls, Dev: 1.1, Jitter: jitter },
    NewConnection: false, Counters: null, KestruRTTs: [], SourceIP: '', TargetIP: '', Chains: '', InterceptRouting: '',
    DirectRaw: null, ConnectionID: 'conn-1', UseMultipath: false, MultipathMetric: [],
  };
  return {
    type: 'streamwindowedstats', windowSize: { Seconds: 60, Nanos: 0 },
    networkRates: { LastRefresh: null, InBitsPerSecond: 1200000, OutBitsPerSecond: 400000, InPacketsPerSecond: 0, OutPacketsPerSecond: 0 },
    totals: {
      DirectClassCounts: { normal: 45, lost: 5 },
      KestruClassCounts: counts || { 'no data': 2, normal: 47, spike: 2, lost: 1 },
      KestruMeanRTT: 31.05, DirectMeanRTT: 48.7, InOctets: 9000, OutOctets: 3000, InPackets: 56, OutPackets: 19,
    },
    metrics: [sample], display: '',
  };
}

// Values made inside the page's context have that context's prototypes.
const plain = (value) => JSON.parse(JSON.stringify(value));

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
};

// ---- minimal DOM ----------------------------------------------------------

function fakeDocument() {
  const elements = new Map();
  for (const match of pageHtml.matchAll(/\sid="([^"]+)"/g)) elements.set(match[1], new FakeElement('declared', match[1]));
  return {
    readyState: 'complete',
    getElementById: (id) => elements.get(id) || null,
    createElement: (tag) => new FakeElement(tag),
    addEventListener() {},
    text: () => [...elements.values()].map((e) => e.textContent).join('\n'),
  };
}

// ---- fake bridge ------------------------------------------------------------

const SERVICES = {
  controller: ['acknowledgeStart', 'sendToken', 'loadInstalledGames', 'launchGame', 'stopGame',
    'streamLatestWindowedStats', 'getGameSessionCounters', 'getCurrentGameSessionID'],
  support: ['minimizeQuandrel', 'enableUIControl'],
  browser: ['flushTokens'],
  tray: ['showInfoNotification'],
  config: ['getTenant'],
  net: ['adapters'],
  host: ['getConfig', 'getInfo', 'postMessage'],
};

function fakeBridge(answers = {}) {
  const calls = [];
  const listeners = [];
  const bridge = {
    version: 1,
    on(type, fn) {
      listeners.push({ type, fn });
      return () => {};
    },
    off() {},
    once() {},
  };
  for (const [service, methods] of Object.entries(SERVICES)) {
    const object = {};
    for (const method of methods) {
      object[method] = (...args) => {
        calls.push({ name: `${service}.${method}`, args });
        const answer = answers[`${service}.${method}`];
        return typeof answer === 'function' ? answer(...args) : Promise.resolve(answer === undefined ? null : answer);
      };
    }
    bridge[service] = Object.freeze(object);
  }
  return {
    bridge,
    calls,
    emit(event) {
      for (const l of listeners.slice()) if (l.type === event.type || l.type === '*') l.fn(event);
    },
    callsTo: (name) => calls.filter((c) => c.name === name),
  };
}

const hostAnswers = () => ({
  'host.getInfo': { hostVersion: '1.4.0', tenant: 'kestru-dev', appName: 'Kestru', debug: false, origin: 'http://127.0.0.1:8123' },
  'host.getConfig': configPayload(),
  'config.getTenant': 'kestru-dev',
  'net.adapters': { adapters: [{ name: 'eth0', kind: 'ethernet', isDefaultRoute: true, mtu: 1500, linkMbps: 1000, ipv6: false }], filters: [], code: 1 },
});

// Loads app.js into a fresh page, as the browser would after the bridge script.
function openPage({ bridge = null } = {}) {
  const document = fakeDocument();
  const consoleLines = [];
  const record = (...args) => consoleLines.push(args.map(String).join(' '));
  const console = { log: record, info: record, warn: record, error: record, debug: record };
  const module = { exports: {} };
  const win = { document, console, module };
  win.window = win;
  if (bridge) win.quandrel = bridge;
  vm.createContext(win);
  vm.runInContext(appSource, win, { filename: 'app.js' });
  return { document, consoleLines, api: module.exports, el: (id) => document.getElementById(id) };
}

function launchButtons(page) {
  return page.el('games').findAll((e) => e.tagName === 'button');
}

// A view that keeps every model it is given.
function recordingView() {
  const models = [];
  return { models, render: (m) => models.push(m), last: () => models[models.length - 1] };
}

// ---- tests ------------------------------------------------------------------

describe('loading the page', () => {
  test('acknowledges the start and asks for host info, configuration and games', async () => {
    const fake = fakeBridge(hostAnswers());
    const page = openPage({ bridge: fake.bridge });
    await settle();
    assert.equal(fake.callsTo('controller.acknowledgeStart').length, 1);
    for (const name of ['host.getInfo', 'host.getConfig', 'controller.loadInstalledGames', 'controller.getCurrentGameSessionID']) {
      assert.equal(fake.callsTo(name).length, 1, name);
    }
    assert.equal(fake.callsTo('support.enableUIControl').length, 0);
    assert.equal(page.el('bridge-status').textContent, 'bridge connected');
    assert.match(page.el('host-info').textContent, /1\.4\.0/);
    assert.match(page.el('config-info').textContent, new RegExp(DEVICE));
    assert.match(page.el('signin-state').textContent, /signed in/);
  });

  test('without the bridge it says so and offers no actions', () => {
    const page = openPage();
    assert.equal(page.el('bridge-status').textContent, 'bridge not available');
    for (const id of ['sign-in', 'reload-games', 'stop-game', 'tray-note', 'list-adapters']) {
      assert.equal(page.el(id).disabled, true, id);
    }
  });

  test('a configuration that is not ready yet is logged, not fatal', async () => {
    const answers = hostAnswers();
    answers['host.getConfig'] = () => Promise.reject(new Error('controller not connected'));
    const fake = fakeBridge(answers);
    const page = openPage({ bridge: fake.bridge });
    await settle();
    assert.equal(fake.callsTo('controller.acknowledgeStart').length, 1);
    assert.match(page.el('log').textContent, /host\.getConfig failed: controller not connected/);
  });
});

describe('a game session', () => {
  test('launch passes the game ids, then statistics, stop and counters follow the events', async () => {
    const fake = fakeBridge(hostAnswers());
    const page = openPage({ bridge: fake.bridge });
    await settle();
    fake.emit({ type: 'installedgames', games: GAMES });
    assert.deepEqual(launchButtons(page).map((b) => b.disabled), [false, false, false]);
    assert.match(page.el('games').textContent, /Harbor Tactics Remastered/);
    assert.match(page.el('games').textContent, /Drift Legends/); // no meta name: the executable's name

    launchButtons(page)[1].click();
    await settle();
    const [launch] = fake.callsTo('controller.launchGame');
    assert.deepEqual(plain(launch.args), ['app-1002', DEVICE, 'cfg-1002-eu', false, [], 'Harbor Tactics Remastered', 'Europe', '', false, false]);
    assert.deepEqual(launchButtons(page).map((b) => b.disabled), [true, true, true]);

    fake.emit({ type: 'launch', msg: 'game has launched', GameSessionID: 'gs-77', DeviceID: DEVICE, AppMetaID: 'app-1002',
      ConfigID: 'cfg-1002-eu', AppMetaCoverURL: null, Name: null, launchtype: 'Gui' });
    await settle();
    assert.deepEqual(fake.callsTo('controller.streamLatestWindowedStats').map((c) => c.args), [[1]]);
    assert.match(page.el('session').textContent, /gs-77/);
    assert.match(page.el('session').textContent, /Harbor Tactics Remastered/);

    fake.emit({ type: 'conestablished', msg: 'Connection has been established', connectionid: 'conn-1', totalconnection: 1,
      proxies: ['fra-1', 'ams-2'], direct: false, pathfinderResultReason: 'relay route 17 ms faster' });
    assert.match(page.el('route').textContent, /fra-1 → ams-2/);

    fake.emit(statsEvent());
    assert.match(page.el('stats').textContent, /31\.2 ms/);

    assert.equal(page.el('stop-game').disabled, false);
    page.el('stop-game').click();
    assert.equal(fake.callsTo('controller.stopGame').length, 1);
    fake.emit({ type: 'gamestopped', data: { GameSessionID: 'gs-77', DeviceID: DEVICE } });
    await settle();
    assert.equal(fake.callsTo('controller.getGameSessionCounters').length, 1);
    assert.equal(page.el('stop-game').disabled, true);
    fake.emit({ type: 'gamesessioncounters', hops: statsEvent().totals });
    assert.match(page.el('counters').textContent, /8\.8 KiB in 56 packets/);
    assert.match(page.el('counters').textContent, /2\.0 %/); // 1 lost of 50 measured
    assert.deepEqual(launchButtons(page).map((b) => b.disabled), [false, false, false]);
  });

  test('a session that already runs when the page loads is picked up', async () => {
    const answers = hostAnswers();
    const fake = fakeBridge(answers);
    const page = openPage({ bridge: fake.bridge });
    await settle();
    fake.emit({ type: 'gamestat', msg: 'Get Game Session ID', gsid: 'gs-5', appMetaID: 'app-1001', configID: 'cfg-1001-eu',
      code: 1, result: 1, resultMsg: 'SUCCESS' });
    assert.match(page.el('session').textContent, /gs-5/);
    assert.equal(fake.callsTo('controller.streamLatestWindowedStats').length, 1);
  });

  test('a refused launch shows its result', async () => {
    const fake = fakeBridge(hostAnswers());
    const page = openPage({ bridge: fake.bridge });
    await settle();
    fake.emit({ type: 'installedgames', games: GAMES });
    launchButtons(page)[0].click();
    fake.emit({ type: 'info', msg: 'triggered launchGame', result: 4011, resultMsg: 'LAUNCHAUTHENTICATIONREQUIRED' });
    assert.match(page.el('session').textContent, /launch failed — LAUNCHAUTHENTICATIONREQUIRED/);
    assert.deepEqual(launchButtons(page).map((b) => b.disabled), [false, false, false]);
  });
});

describe('statistics', () => {
  test('an event updates the model: newest sample, window loss, rates', () => {
    const { api } = openPage();
    const fake = fakeBridge(hostAnswers());
    const view = recordingView();
    api.createApp(fake.bridge, view).start();
    fake.emit(statsEvent());
    const stats = view.last().stats;
    assert.equal(stats.rtt, 31.2);
    assert.equal(stats.jitter, 1.4);
    assert.equal(stats.loss, 2); // 1 of 50; the 2 "no data" samples count for nothing
    assert.equal(stats.directLoss, 10);
    assert.equal(stats.inBitsPerSecond, 1200000);
    assert.equal(stats.samples, 1);

    fake.emit(statsEvent({ rtt: 0, cls: 'lost', seconds: 1714550401 }));
    assert.equal(view.last().stats.rtt, null);
    assert.equal(view.last().stats.sampleClass, 'lost');
    assert.equal(view.last().stats.samples, 2);
  });

  test('a latest-stream event without a sample keeps the figures it had', () => {
    const { api } = openPage();
    const first = api.statsFromEvent(null, statsEvent());
    const empty = { ...statsEvent(), metrics: [null] };
    const next = api.statsFromEvent(first, empty);
    assert.equal(next.rtt, 31.2);
    assert.equal(next.samples, 1);
  });

  test('loss ignores "no data" and is unknown without measured samples', () => {
    const { api } = openPage();
    const cases = [
      [{ normal: 3, lost: 1 }, 25],
      [{ 'no data': 9, lost: 1 }, 100],
      [{ 'no data': 4 }, null],
      [{}, null],
      [null, null],
    ];
    for (const [counts, expected] of cases) assert.equal(api.lossPercent(counts), expected, JSON.stringify(counts));
  });
});

describe('secrets', () => {
  test('credentials of the configuration are neither rendered, kept nor logged', async () => {
    const fake = fakeBridge(hostAnswers());
    const page = openPage({ bridge: fake.bridge });
    await settle();
    fake.emit(configPayload());
    fake.emit({ type: 'config', accesstoken: SECRETS[3] });
    fake.emit({ type: 'gettoken', code: 1, token: SECRETS[4], result: 1, resultMsg: 'SUCCESS' });
    page.el('sign-in').click();
    await settle();

    const shown = page.document.text();
    for (const secret of SECRETS) {
      assert.ok(!shown.includes(secret), `page shows ${secret}`);
      assert.ok(!page.consoleLines.join('\n').includes(secret), `console shows ${secret}`);
    }
    assert.ok(!shown.includes('demo-access-token'));
    const secretsList = page.el('secrets').textContent;
    assert.match(secretsList, /accesstoken: present/);
    assert.match(secretsList, /AuthPassword: present/);
    assert.match(secretsList, /BrandingPassword: absent/);
    assert.match(page.el('config-info').textContent, new RegExp(DEVICE));
    assert.match(page.el('config-info').textContent, /0\.9\.1/);

    // The model itself holds only presence flags.
    const view = recordingView();
    page.api.createApp(fake.bridge, view).start();
    fake.emit(configPayload());
    const kept = JSON.stringify(view.models);
    for (const secret of SECRETS) assert.ok(!kept.includes(secret), `model keeps ${secret}`);
  });

  test('the demo sign-in sends its token and reports the outcome', async () => {
    const fake = fakeBridge(hostAnswers());
    const page = openPage({ bridge: fake.bridge });
    await settle();
    page.el('sign-in').click();
    const [sent] = fake.callsTo('controller.sendToken');
    assert.equal(sent.args.length, 4);
    assert.equal(sent.args[0], 'demo-user');
    fake.emit({ type: 'info', msg: 'sending token to controller', result: 3000, resultMsg: 'AUTHTOKENINVALID' });
    assert.equal(page.el('signin-state').textContent, 'sign-in failed — AUTHTOKENINVALID');
  });
});

describe('log panel and other services', () => {
  test('controller errors are logged and counted', async () => {
    const fake = fakeBridge(hostAnswers());
    const page = openPage({ bridge: fake.bridge });
    await settle();
    fake.emit({ type: 'controllererror', data: { ErrorCode: 500018, ErrorMessage: 'launch - gRPC Server unavailable' } });
    fake.emit({ type: 'controllererror', data: null });
    assert.equal(page.el('error-count').textContent, '2');
    const errors = page.el('log').findAll((e) => e.className === 'error').map((e) => e.textContent);
    assert.ok(errors.includes('controller error 500018: launch - gRPC Server unavailable'), errors.join('\n'));
  });

  test('each other service is reachable from a button', async () => {
    const fake = fakeBridge(hostAnswers());
    const page = openPage({ bridge: fake.bridge });
    await settle();
    for (const id of ['tray-note', 'flush-tokens', 'get-tenant', 'list-adapters', 'minimize']) page.el(id).click();
    await settle();
    for (const name of ['tray.showInfoNotification', 'browser.flushTokens', 'config.getTenant', 'net.adapters', 'support.minimizeQuandrel']) {
      assert.equal(fake.callsTo(name).length, 1, name);
    }
    assert.equal(fake.callsTo('tray.showInfoNotification')[0].args.length, 3);
    assert.match(page.el('tenant').textContent, /kestru-dev/);
    assert.match(page.el('adapters').textContent, /eth0 — ethernet, default route, MTU 1500/);
  });

  test('text from outside is shown as text, and unknown events are logged redacted', async () => {
    const fake = fakeBridge(hostAnswers());
    const page = openPage({ bridge: fake.bridge });
    await settle();
    fake.emit({ type: 'installedgames', games: [{ AppMetaID: 'x', ConfigID: 'c', AppMetaName: '<img src=x onerror=alert(1)>' }] });
    const names = page.el('games').findAll((e) => e.className === 'game-name');
    assert.equal(names[0].textContent, '<img src=x onerror=alert(1)>');
    assert.equal(names[0].children.length, 0);
    fake.emit({ type: 'somethingnew', nested: { refreshToken: 'SECRET-x', keep: 'visible' } });
    assert.match(page.el('log').textContent, /somethingnew .*visible/);
    assert.ok(!page.el('log').textContent.includes('SECRET-x'));
  });
});

describe('with the real injected bridge script', () => {
  test('requests go out through the message channel and host events reach the page', async () => {
    const origin = 'http://127.0.0.1:8123';
    const boot = {
      version: 1, allowedOrigins: [origin], legacyShim: false, maxQueue: 1000,
      info: { tenant: 'kestru-dev', appName: 'Kestru', brand: 'Kestru', hostVersion: '1.4.0', debug: false },
      services: Object.entries(SERVICES).map(([name, methods]) => ({ name, methods: [...methods].sort() })),
    };
    const posted = [];
    const answers = hostAnswers();
    const document = fakeDocument();
    const win = {
      document, location: { origin }, console: { error() {}, log() {} },
      setInterval, clearInterval, queueMicrotask,
      chrome: {
        webview: {
          postMessage(textMessage) {
            const request = JSON.parse(textMessage);
            posted.push(request);
            const answer = answers[`${request.service}.${request.method}`];
            // Replies arrive later, as scripts the host evaluates.
            setImmediate(() => win.__quandrelHost.resolve(request.id, true, answer === undefined ? null : answer));
          },
        },
      },
    };
    win.window = win;
    win.top = win;
    vm.createContext(win);
    vm.runInContext(bridgeTemplate.replace('__QUANDREL_BOOTSTRAP__', JSON.stringify(boot)), win, { filename: 'bridge.js' });
    vm.runInContext(appSource, win, { filename: 'app.js' });
    await settle();

    const names = () => posted.map((r) => `${r.service}.${r.method}`);
    assert.ok(names().includes('controller.acknowledgeStart'), names().join(', '));
    assert.equal(document.getElementById('bridge-status').textContent, 'bridge connected');

    win.__quandrelHost.emit({ type: 'installedgames', games: GAMES });
    await settle();
    const buttons = document.getElementById('games').findAll((e) => e.tagName === 'button');
    assert.equal(buttons.length, 3);
    buttons[0].click();
    const launch = posted.find((r) => r.method === 'launchGame');
    assert.deepEqual(launch.args, ['app-1001', DEVICE, 'cfg-1001-eu', false, [], 'Skyline Arena', 'Europe', '', false, false]);
  });
});
