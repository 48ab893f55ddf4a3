// The diagnostics panel against a fake "net" service and a minimal DOM made
// of the elements index.html declares by id.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { readFileSync } from 'node:fs';
import { FakeElement } from './testing/fake_element.mjs';

const source = readFileSync(new URL('./diagnostics.js', import.meta.url), 'utf8');
const pageHtml = readFileSync(new URL('./index.html', import.meta.url), 'utf8');

function fakeDocument() {
  const elements = new Map();
  for (const match of pageHtml.matchAll(/<(\w+)[^>]*\sid="([^"]+)"([^>]*)>/g)) {
    const element = new FakeElement(match[1], match[2]);
    const value = /\svalue="([^"]*)"/.exec(match[0]);
    if (value) element.value = value[1];
    if (/\sdisabled/.test(match[0])) element.disabled = true;
    elements.set(match[2], element);
  }
  // A select's value is its selected option's.
  for (const match of pageHtml.matchAll(/<select[^>]*\sid="([^"]+)"[^>]*>([\s\S]*?)<\/select>/g)) {
    const selected = /<option value="([^"]*)" selected/.exec(match[2]);
    if (selected) elements.get(match[1]).value = selected[1];
  }
  return {
    readyState: 'complete',
    getElementById: (id) => elements.get(id) || null,
    createElement: (tag) => new FakeElement(tag),
    addEventListener() {},
  };
}

// A "net" service whose answers the test settles by hand.
function fakeNet() {
  const calls = [];
  const pending = [];
  const listeners = [];
  const bridge = {
    on(type, fn) {
      listeners.push({ type, fn });
    },
    net: {
      ping: (...args) => {
        calls.push({ method: 'ping', args });
        return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      },
      pingVia: (...args) => {
        calls.push({ method: 'pingVia', args });
        return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      },
      natTest: (...args) => {
        calls.push({ method: 'natTest', args });
        return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      },
      pathMtu: (...args) => {
        calls.push({ method: 'pathMtu', args });
        return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      },
      udpEcho: (...args) => {
        calls.push({ method: 'udpEcho', args });
        return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      },
      usage: (...args) => {
        calls.push({ method: 'usage', args });
        return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      },
      adapters: (...args) => {
        calls.push({ method: 'adapters', args });
        return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      },
      setAdapterPowerSaving: (...args) => {
        calls.push({ method: 'setAdapterPowerSaving', args });
        return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      },
      cancel: (...args) => {
        calls.push({ method: 'cancel', args });
        return Promise.resolve(null);
      },
    },
  };
  return {
    bridge,
    calls,
    settle: (value) => pending.shift().resolve(value),
    fail: (err) => pending.shift().reject(err),
    emit: (event) => listeners.filter((l) => l.type === event.type).forEach((l) => l.fn(event)),
  };
}

function openPanel(bridge) {
  const document = fakeDocument();
  const module = { exports: {} };
  const win = { document, module, quandrel: bridge };
  win.window = win;
  vm.createContext(win);
  vm.runInContext(source, win, { filename: 'diagnostics.js' });
  return { el: (id) => document.getElementById(id), api: module.exports };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

const RESULT = {
  results: [
    { target: '127.0.0.1', ip: '127.0.0.1', sent: 3, received: 3, rtts: [0.05, 0.04, 0.06], min: 0.04, avg: 0.05, max: 0.06, jitter: 0.015, code: 1 },
    { target: 'nowhere.invalid', ip: '', sent: 0, received: 0, rtts: [], min: 0, avg: 0, max: 0, jitter: 0, code: 24003, message: 'lookup nowhere.invalid: no such host' },
  ],
  code: 1,
};

describe('diagnostics panel', () => {
  test('pings the loopback targets of the form and shows progress, then results', async () => {
    const net = fakeNet();
    const page = openPanel(net.bridge);
    assert.equal(page.el('ping-cancel').disabled, true);
    page.el('ping-start').click();
    assert.equal(net.calls.length, 1);
    const [requestId, targets, options] = net.calls[0].args;
    assert.match(requestId, /^demo-ping-\d+$/);
    assert.deepEqual([...targets], ['127.0.0.1', '127.0.0.2']);
    assert.deepEqual({ ...options }, { count: 10, intervalMs: 500, protocol: 'icmp' });
    assert.equal(page.el('ping-start').disabled, true);
    assert.equal(page.el('ping-cancel').disabled, false);

    net.emit({ type: 'netprogress', requestId, test: 'ping', target: '127.0.0.1', sent: 2, received: 2 });
    net.emit({ type: 'netprogress', requestId: 'someone-else', test: 'ping', target: '10.0.0.1', sent: 9, received: 0 });
    net.emit({ type: 'netprogress', requestId, test: 'ping', target: '127.0.0.1', sent: 4, received: 3 });
    assert.equal(page.el('ping-progress').textContent, '127.0.0.1: 3/4 answered so far');

    net.settle(RESULT);
    await flush();
    assert.equal(page.el('ping-state').textContent, 'done — finished');
    const results = page.el('ping-results');
    assert.equal(results.children.length, 2);
    assert.equal(results.children[0].textContent,
      '127.0.0.1: 3/3 answered, min 0.040 ms, avg 0.050 ms, max 0.060 ms, jitter 0.015 ms');
    assert.equal(results.children[1].textContent,
      'nowhere.invalid: code 24003: lookup nowhere.invalid: no such host');
    assert.equal(results.children[1].className, 'bad');
    assert.equal(page.el('ping-start').disabled, false);
  });

  test('cancel asks the host to stop the running request, once it runs', async () => {
    const net = fakeNet();
    const page = openPanel(net.bridge);
    page.el('ping-cancel').disabled = false;  // a stale button must not send anything
    page.el('ping-cancel').click();
    assert.equal(net.calls.length, 0);
    page.el('ping-start').click();
    const requestId = net.calls[0].args[0];
    page.el('ping-cancel').click();
    assert.deepEqual(net.calls[1], { method: 'cancel', args: [requestId] });
    net.settle({ results: [], code: 24007, message: 'cancelled' });
    await flush();
    assert.equal(page.el('ping-state').textContent, 'done — code 24007: cancelled');
  });

  test('tcp and udp carry the port; refusals and rejected calls are shown', async () => {
    const net = fakeNet();
    const page = openPanel(net.bridge);
    page.el('ping-protocol').value = 'udp';
    page.el('ping-port').value = '7';
    page.el('ping-targets').value = ' 127.0.0.1,,127.0.0.3 ';
    page.el('ping-start').click();
    const [, targets, options] = net.calls[0].args;
    assert.deepEqual([...targets], ['127.0.0.1', '127.0.0.3']);
    assert.equal(options.port, 7);
    assert.equal(options.protocol, 'udp');
    net.settle({ results: [], code: 24002, message: 'ping is already running' });
    await flush();
    assert.equal(page.el('ping-state').textContent, 'done — code 24002: ping is already running');

    page.el('ping-start').click();
    net.fail(new Error('bridge gone'));
    await flush();
    assert.equal(page.el('ping-state').textContent, 'failed — bridge gone');
  });

  test('relay ping goes through the local relay, with progress per entry and the legs per entry', async () => {
    const net = fakeNet();
    const page = openPanel(net.bridge);
    page.el('pingVia-entries').value = '127.0.0.1:11580, fra-1';
    page.el('pingVia-protocol').value = 'udp';
    page.el('pingVia-start').click();
    const [requestId, route, target, options] = net.calls[0].args;
    assert.match(requestId, /^demo-pingVia-\d+$/);
    assert.deepEqual({ entries: [...route.entries], exit: route.exit }, { entries: ['127.0.0.1:11580', 'fra-1'], exit: '127.0.0.1:11580' });
    assert.equal(target, '198.51.100.7');
    assert.deepEqual({ ...options }, { count: 10, intervalMs: 500, protocol: 'udp' });
    // The ping panel is not busy meanwhile.
    assert.equal(page.el('ping-start').disabled, false);

    net.emit({ type: 'netprogress', requestId, test: 'pingVia', target, entry: '127.0.0.1:11580', sent: 2 });
    net.emit({ type: 'netprogress', requestId, test: 'pingVia', target, entry: 'fra-1', sent: 1 });
    net.emit({ type: 'netprogress', requestId, test: 'pingVia', target, entry: '127.0.0.1:11580', sent: 3 });
    assert.deepEqual(page.el('pingVia-progress').children.map((c) => c.textContent),
      ['via 127.0.0.1:11580: 3 rounds done', 'via fra-1: 1 rounds done']);

    const legs = { pcToEntry: 0.041, entryToExit: 0, exitToTarget: 27.5 };
    net.settle({
      results: [
        { target, ip: target, sent: 3, received: 3, rtts: [27.5, 27.6, 27.5], min: 27.5, avg: 27.541, max: 27.6, jitter: 0.1, code: 1, entry: '127.0.0.1:11580', legs },
        { target, ip: target, sent: 0, received: 0, rtts: [], min: 0, avg: 0, max: 0, jitter: 0, code: 1, entry: 'fra-1', legs: { pcToEntry: 0, entryToExit: 0, exitToTarget: 0 } },
      ],
      legs, composed: true, code: 1,
    });
    await flush();
    const rows = page.el('pingVia-results').children;
    assert.equal(rows[0].textContent, 'via 127.0.0.1:11580 to 198.51.100.7: 3/3 rounds answered, avg 27.541 ms ' +
      '(PC to entry 0.041 ms, entry to exit 0.000 ms, exit to target 27.500 ms)');
    assert.equal(rows[0].className, '');
    assert.equal(rows[1].className, 'bad');
    assert.equal(page.el('pingVia-state').textContent, 'done — finished');
  });

  test('relay ping refusals show their code and message', async () => {
    const net = fakeNet();
    const page = openPanel(net.bridge);
    page.el('pingVia-target').value = '192.168.1.10';
    page.el('pingVia-start').click();
    page.el('pingVia-cancel').click();
    assert.equal(net.calls[1].method, 'cancel');
    net.settle({ results: [], composed: true, code: 24004, message: 'target must be a public address: 192.168.1.10' });
    await flush();
    assert.equal(page.el('pingVia-state').textContent, 'done — code 24004: target must be a public address: 192.168.1.10');
    assert.equal(page.el('pingVia-results').children.length, 0);
  });

  test('a page opened without the launcher says so instead of failing', () => {
    const page = openPanel(undefined);
    page.el('ping-start').click();
    assert.equal(page.el('ping-state').textContent, 'failed — net.ping is not offered by the host');
  });

  test('names and messages from the host stay text', async () => {
    const net = fakeNet();
    const page = openPanel(net.bridge);
    page.el('ping-start').click();
    net.settle({ results: [{ target: '<img src=x onerror=alert(1)>', ip: '', code: 24003, message: '<b>x</b>' }], code: 1 });
    await flush();
    const row = page.el('ping-results').children[0];
    assert.equal(row.children.length, 0);
    assert.match(row.textContent, /^<img src=x onerror=alert\(1\)>: code 24003: <b>x<\/b>$/);
  });

  test('UDP echo charts loss live from progress, then loss and RTT per second', async () => {
    const net = fakeNet();
    const page = openPanel(net.bridge);
    page.el('udpEcho-start').click();
    const [requestId, server, options] = net.calls[0].args;
    assert.equal(server, '127.0.0.1:11580');
    assert.deepEqual({ ...options }, { ratePerSec: 50, seconds: 5 });
    net.emit({ type: 'netprogress', requestId, test: 'udpEcho', second: 1, sent: 50, received: 40, lost: 0, late: 0 });
    net.emit({ type: 'netprogress', requestId, test: 'udpEcho', second: 2, sent: 100, received: 75, lost: 25, late: 1 });
    const live = page.el('udpEcho-progress').children.map((c) => c.textContent);
    assert.deepEqual(live, [
      's1 sent 50, received 40, lost 0 (0.0%) , late 0',
      's2 sent 100, received 75, lost 25 (25.0%) \u2587\u2587\u2587\u2587\u2587, late 1',
    ]);
    net.settle({
      sent: 100, received: 75, lost: 25, duplicated: 2, reordered: 1, late: 1,
      rttAvg: 2, rttMin: 1, rttMax: 9, jitter: 0.5, longestGapMs: 120,
      perSecond: [{ sent: 50, lost: 0, rttAvg: 1 }, { sent: 50, lost: 25, rttAvg: 4 }],
      packetSize: 6, code: 1,
    });
    await flush();
    const rows = page.el('udpEcho-results').children;
    assert.equal(rows.length, 3);
    assert.match(rows[0].textContent, /^75\/100 answered, lost 25, duplicated 2, reordered 1, late 1/);
    assert.equal(rows[1].textContent, 's1 loss 0.0%  | rtt 1.000 ms \u2587\u2587\u2587\u2587\u2587');
    assert.equal(rows[2].textContent, 's2 loss 50.0% ' + '\u2587'.repeat(10) + ' | rtt 4.000 ms ' + '\u2587'.repeat(20));
    assert.equal(rows[2].className, 'bad');
  });

  test('usage counts the seconds up, then lists the busiest programs or the refusal', async () => {
    const net = fakeNet();
    const page = openPanel(net.bridge);
    page.el('usage-start').click();
    const [requestId, seconds] = net.calls[0].args;
    assert.match(requestId, /^demo-usage-\d+$/);
    assert.equal(seconds, 3);
    net.emit({ type: 'netprogress', requestId, test: 'usage', second: 1, seconds: 3 });
    net.emit({ type: 'netprogress', requestId, test: 'usage', second: 2, seconds: 3 });
    assert.deepEqual(page.el('usage-progress').children.map((c) => c.textContent), ['second 2 of 3']);
    net.settle({
      apps: [
        { name: 'game', downMbps: 12.5, upMbps: 1.25 },
        { name: '<b>voice</b>', downMbps: 0.064, upMbps: 0.064 },
      ],
      seconds: 3.001, code: 1,
    });
    await flush();
    assert.deepEqual(page.el('usage-results').children.map((c) => c.textContent), [
      'measured 3.001 s, 2 busiest programs',
      'game: down 12.500 Mbps, up 1.250 Mbps ' + '\u2587'.repeat(20),
      '<b>voice</b>: down 0.064 Mbps, up 0.064 Mbps ',
    ]);
    assert.equal(page.el('usage-state').textContent, 'done — finished');

    page.el('usage-seconds').value = '1';
    page.el('usage-start').click();
    assert.equal(net.calls[1].args[1], 1);
    net.settle({ apps: [], seconds: 0, code: 24005, message: 'per-app usage needs administrator rights' });
    await flush();
    assert.equal(page.el('usage-state').textContent, 'done — code 24005: per-app usage needs administrator rights');
    assert.equal(page.el('usage-results').children[0].className, 'bad');
  });

  test('NAT test and path MTU show their verdicts and every size tried', async () => {
    const net = fakeNet();
    const page = openPanel(net.bridge);
    page.el('natTest-start').click();
    page.el('pathMtu-start').click();
    assert.deepEqual(net.calls.map((c) => c.method), ['natTest', 'pathMtu']);
    assert.equal(net.calls[1].args[1], '127.0.0.1');
    const mtuId = net.calls[1].args[0];
    net.emit({ type: 'netprogress', requestId: mtuId, test: 'pathMtu', target: '127.0.0.1', size: 1500, ok: false });
    net.emit({ type: 'netprogress', requestId: mtuId, test: 'pathMtu', target: '127.0.0.1', size: 1200, ok: true });
    assert.equal(page.el('pathMtu-progress').children.length, 2);
    net.settle({
      mapping: 'endpoint-independent', filtering: null, stunServer: 'google', publicIp: '203.0.113.5',
      upnp: { available: true, externalIp: '100.72.1.9' }, cgnat: true, ipv6: false, code: 1,
    });
    net.settle({ target: '127.0.0.1', ip: '127.0.0.1', mtu: 1492, tried: [{ size: 1500, ok: false }, { size: 1492, ok: true }], code: 1 });
    await flush();
    assert.deepEqual(page.el('natTest-results').children.map((c) => c.textContent), [
      'mapping endpoint-independent, filtering unknown',
      'public address 203.0.113.5 (from google)',
      'UPnP gateway: external address 100.72.1.9',
      'carrier-grade NAT: likely, IPv6: no',
    ]);
    assert.deepEqual(page.el('pathMtu-results').children.map((c) => c.textContent), [
      '127.0.0.1: path MTU 1492', 'tried 1500 too big, 1492 ok',
    ]);
  });
  test('adapters lists the inventory and the components in the path; power saving takes name, on and mode', async () => {
    const net = fakeNet();
    const page = openPanel(net.bridge);
    page.el('adapters-start').click();
    assert.deepEqual(net.calls[0], { method: 'adapters', args: [] });
    net.settle({
      adapters: [
        {
          name: 'eth0', description: 'Intel NIC', kind: 'ethernet', isDefaultRoute: true, linkMbps: 1000, mtu: 1500, ipv6: true,
          powerSaving: true, power: { eee: true, turnOffAllowed: false }, driver: { provider: 'Intel', date: '2023-06-21' },
          counters: { rxPackets: 10, txPackets: 20, rxErrors: 0, txErrors: 1, rxDiscards: 2, txDiscards: 3 },
        },
        {
          name: 'wlan0', description: '<i>Wireless</i>', kind: 'wifi', isDefaultRoute: false, linkMbps: 0, mtu: 1500, ipv6: false,
          powerSaving: false, power: { wifiMode: 'off' },
          wifi: { signalPct: 80, band: '5', channel: 36, phy: 'ax', rssiDbm: -55, sameChannelNetworks: 3 },
        },
      ],
      filters: [
        { name: 'WireGuard Tunnel', kind: 'vpn', vendor: 'WireGuard', activeOnDefault: false },
        { name: 'Web Shield', kind: 'wfp-callout', vendor: 'Other Vendor' },
      ],
      onBattery: false, powerPlan: 'balanced', code: 1,
      message: "WFP callouts couldn't be listed: FwpmEngineOpen0: 0x5",
    });
    await flush();
    assert.deepEqual(page.el('adapters-results').children.map((c) => c.textContent), [
      '2 active adapters, on mains, plan balanced',
      'eth0 (Intel NIC): ethernet, default route, 1000 Mbps, MTU 1500, IPv6, power saving on, EEE on, ' +
        'system may turn it off: no, driver Intel 2023-06-21, packets in 10 out 20, errors 0/1, discards 2/3',
      'wlan0 (<i>Wireless</i>): wifi, MTU 1500, no IPv6, power saving off, Wi-Fi plan mode off, ' +
        'Wi-Fi 80% 5 GHz channel 36 802.11ax -55 dBm, 3 others on its channel',
      'in the path: vpn WireGuard Tunnel by WireGuard, not on the default route',
      'in the path: wfp-callout Web Shield by Other Vendor',
      "WFP callouts couldn't be listed: FwpmEngineOpen0: 0x5",
    ]);
    assert.equal(page.el('adapters-results').children[5].className, 'bad');

    page.el('setAdapterPowerSaving-name').value = ' wlan0 ';
    page.el('setAdapterPowerSaving-on').value = 'on';
    page.el('setAdapterPowerSaving-mode').value = 'medium';
    page.el('setAdapterPowerSaving-start').click();
    assert.deepEqual(net.calls[1], { method: 'setAdapterPowerSaving', args: ['wlan0', true, 'medium'] });
    net.settle({ action: 'changed', wifiMode: 'medium', previousMode: 'off', code: 1 });
    await flush();
    assert.deepEqual(page.el('setAdapterPowerSaving-results').children.map((c) => c.textContent),
      ['action changed, Wi-Fi mode medium (was off)']);

    page.el('setAdapterPowerSaving-on').value = 'off';
    page.el('setAdapterPowerSaving-mode').value = '';
    page.el('setAdapterPowerSaving-start').click();
    assert.deepEqual(net.calls[2].args, ['wlan0', false, '']);
    net.settle({ action: 'none', code: 24001, message: 'a game session is running' });
    await flush();
    assert.equal(page.el('setAdapterPowerSaving-state').textContent, 'done — code 24001: a game session is running');
  });
});
