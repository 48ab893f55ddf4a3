// The diagnostics panel of the demo front end: runs the launcher's network
// diagnostics through the "net" bridge service, shows the "netprogress"
// events of a run as they arrive, and can cancel it.
//
// Every kind of run is one entry of RUNS: its bridge method, the form fields
// it reads, how its arguments are built from them, and how its result becomes
// rows. A new kind needs an entry here and a block of elements in index.html
// named "<kind>-<field>", "<kind>-start", "<kind>-cancel", "<kind>-state",
// "<kind>-progress" and "<kind>-results". createDiagnostics holds the logic
// and takes the bridge and a view with render(model), so it runs without a
// browser; the DOM view writes text only.
(function () {
  'use strict';

  var RESULT_SUCCESS = 1;

  function text(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  function number(value) {
    var n = Number(value);
    return isFinite(n) ? n : 0;
  }

  // "a, b  c" → ["a", "b", "c"].
  function listOf(value) {
    return text(value).split(/[\s,]+/).filter(function (s) { return s.length > 0; });
  }

  function ms(value) {
    return typeof value === 'number' && isFinite(value) ? value.toFixed(3) + ' ms' : '—';
  }

  function codeText(result) {
    if (!result || result.code === RESULT_SUCCESS) return '';
    return 'code ' + text(result.code) + (result.message ? ': ' + text(result.message) : '');
  }

  // One row per target of a ping-like result.
  function targetRows(result) {
    var list = result && Array.isArray(result.results) ? result.results : [];
    return list.map(function (t) {
      var failed = codeText(t);
      var line = text(t.target) + (t.ip && t.ip !== t.target ? ' (' + text(t.ip) + ')' : '') + ': ';
      if (failed) return { text: line + failed, bad: true };
      line += text(t.received) + '/' + text(t.sent) + ' answered, min ' + ms(t.min) + ', avg ' +
        ms(t.avg) + ', max ' + ms(t.max) + ', jitter ' + ms(t.jitter);
      if (t.replyFrom) line += ', answers from ' + text(t.replyFrom);
      return { text: line, bad: number(t.received) === 0 };
    });
  }

  // One row per entry of a relay ping, with the legs of its rounds.
  function relayRows(result) {
    var list = result && Array.isArray(result.results) ? result.results : [];
    return list.map(function (t) {
      var line = 'via ' + text(t.entry) + ' to ' + text(t.target) + ': ';
      var failed = codeText(t);
      if (failed) return { text: line + failed, bad: true };
      var legs = t.legs || {};
      line += text(t.received) + '/' + text(t.sent) + ' rounds answered, avg ' + ms(t.avg) +
        ' (PC to entry ' + ms(legs.pcToEntry) + ', entry to exit ' + ms(legs.entryToExit) +
        ', exit to target ' + ms(legs.exitToTarget) + ')';
      return { text: line, bad: number(t.received) === 0 };
    });
  }

  // A bar of up to `width` blocks for value out of full.
  function bar(value, full, width) {
    var n = full > 0 ? Math.round(Math.min(1, Math.max(0, value / full)) * width) : 0;
    return new Array(n + 1).join('\u2587');
  }

  function natRows(result) {
    if (!result) return [];
    var rows = [];
    var failed = codeText(result);
    if (failed) rows.push({ text: failed, bad: true });
    var upnp = result.upnp || {};
    rows.push({ text: 'mapping ' + (result.mapping || 'unknown') + ', filtering ' + (result.filtering || 'unknown') });
    rows.push({ text: 'public address ' + (result.publicIp || '—') + (result.stunServer ? ' (from ' + text(result.stunServer) + ')' : '') });
    rows.push({ text: 'UPnP gateway: ' + (upnp.available ? 'external address ' + text(upnp.externalIp) : 'none') });
    rows.push({ text: 'carrier-grade NAT: ' + (result.cgnat === true ? 'likely' : result.cgnat === false ? 'no' : 'unknown') + ', IPv6: ' + (result.ipv6 ? 'yes' : 'no') });
    return rows;
  }

  function mtuRows(result) {
    if (!result) return [];
    var failed = codeText(result);
    var tried = Array.isArray(result.tried) ? result.tried : [];
    var rows = [{ text: text(result.target) + ': path MTU ' + text(result.mtu) + (failed ? ' — ' + failed : ''), bad: !!failed || result.mtu === 0 }];
    if (tried.length) {
      rows.push({ text: 'tried ' + tried.map(function (t) { return t.size + (t.ok ? ' ok' : ' too big'); }).join(', ') });
    }
    return rows;
  }

  // One chart line per second: loss as a share of the datagrams, RTT
  // against the run's largest average.
  function echoChart(perSecond) {
    var worst = perSecond.reduce(function (m, b) { return Math.max(m, number(b.rttAvg)); }, 0);
    return perSecond.map(function (b, i) {
      var lossPct = number(b.sent) > 0 ? 100 * number(b.lost) / number(b.sent) : 0;
      return {
        text: 's' + (i + 1) + ' loss ' + lossPct.toFixed(1) + '% ' + bar(lossPct, 100, 20) +
          ' | rtt ' + ms(b.rttAvg) + ' ' + bar(number(b.rttAvg), worst, 20),
        bad: lossPct > 0,
      };
    });
  }

  function echoRows(result) {
    if (!result) return [];
    var failed = codeText(result);
    var rows = [{
      text: text(result.received) + '/' + text(result.sent) + ' answered, lost ' + text(result.lost) +
        ', duplicated ' + text(result.duplicated) + ', reordered ' + text(result.reordered) +
        ', late ' + text(result.late) + ', rtt ' + ms(result.rttMin) + ' / ' + ms(result.rttAvg) +
        ' / ' + ms(result.rttMax) + ', jitter ' + ms(result.jitter) + ', longest gap ' +
        ms(result.longestGapMs) + (failed ? ' — ' + failed : ''),
      bad: !!failed,
    }];
    return rows.concat(echoChart(Array.isArray(result.perSecond) ? result.perSecond : []));
  }

  function mbps(value) {
    return number(value).toFixed(3) + ' Mbps';
  }

  // One row per program, busiest first, under the measured time.
  function usageRows(result) {
    if (!result) return [];
    var failed = codeText(result);
    var apps = Array.isArray(result.apps) ? result.apps : [];
    var rows = [{
      text: 'measured ' + number(result.seconds).toFixed(3) + ' s, ' + apps.length + ' busiest program' +
        (apps.length === 1 ? '' : 's') + (failed ? ' — ' + failed : ''),
      bad: !!failed,
    }];
    var top = apps.reduce(function (m, a) { return Math.max(m, number(a.downMbps) + number(a.upMbps)); }, 0);
    return rows.concat(apps.map(function (a) {
      var total = number(a.downMbps) + number(a.upMbps);
      return { text: text(a.name) + ': down ' + mbps(a.downMbps) + ', up ' + mbps(a.upMbps) + ' ' + bar(total, top, 20) };
    }));
  }

  function yesNo(value) {
    return value === true ? 'on' : value === false ? 'off' : 'unknown';
  }

  // One line per adapter, then the power situation and the components in
  // the network path.
  function adapterRows(result) {
    if (!result) return [];
    var failed = codeText(result);
    var adapters = Array.isArray(result.adapters) ? result.adapters : [];
    var filters = Array.isArray(result.filters) ? result.filters : [];
    var power = [];
    if (result.onBattery !== undefined) power.push(result.onBattery ? 'on battery' : 'on mains');
    if (result.batterySaver !== undefined) power.push('battery saver ' + yesNo(result.batterySaver));
    if (result.powerPlan !== undefined) power.push('plan ' + text(result.powerPlan));
    var rows = [{
      text: adapters.length + ' active adapter' + (adapters.length === 1 ? '' : 's') +
        (power.length ? ', ' + power.join(', ') : '') + (failed ? ' — ' + failed : ''),
      bad: !!failed,
    }];
    adapters.forEach(function (a) {
      var parts = [text(a.kind)];
      if (a.isDefaultRoute) parts.push('default route');
      if (number(a.linkMbps) > 0) parts.push(number(a.linkMbps) + ' Mbps');
      parts.push('MTU ' + number(a.mtu));
      parts.push(a.ipv6 ? 'IPv6' : 'no IPv6');
      if (a.powerSaving !== undefined) parts.push('power saving ' + yesNo(a.powerSaving));
      var p = a.power || {};
      if (p.wifiMode !== undefined) parts.push('Wi-Fi plan mode ' + text(p.wifiMode));
      if (p.eee !== undefined) parts.push('EEE ' + yesNo(p.eee));
      if (p.selectiveSuspend !== undefined) parts.push('selective suspend ' + yesNo(p.selectiveSuspend));
      if (p.turnOffAllowed !== undefined) parts.push('system may turn it off: ' + (p.turnOffAllowed === true ? 'yes' : p.turnOffAllowed === false ? 'no' : 'unknown'));
      var d = a.driver;
      if (d) parts.push('driver ' + [d.provider, d.version, d.date].filter(Boolean).map(text).join(' '));
      var w = a.wifi;
      if (w) {
        parts.push('Wi-Fi ' + number(w.signalPct) + '% ' + (w.band ? text(w.band) + ' GHz ' : '') +
          'channel ' + number(w.channel) + (w.phy ? ' 802.11' + text(w.phy) : '') +
          (w.rssiDbm !== undefined ? ' ' + number(w.rssiDbm) + ' dBm' : '') +
          (w.sameChannelNetworks !== undefined ? ', ' + number(w.sameChannelNetworks) + ' others on its channel' : ''));
      }
      var c = a.counters;
      if (c) {
        parts.push('packets in ' + text(c.rxPackets) + ' out ' + text(c.txPackets) + ', errors ' +
          text(c.rxErrors) + '/' + text(c.txErrors) + ', discards ' + text(c.rxDiscards) + '/' + text(c.txDiscards));
      }
      rows.push({ text: text(a.name) + ' (' + text(a.description) + '): ' + parts.join(', ') });
    });
    filters.forEach(function (f) {
      var active = f.activeOnDefault === true ? ', on the default route' : f.activeOnDefault === false ? ', not on the default route' : '';
      rows.push({ text: 'in the path: ' + text(f.kind) + ' ' + text(f.name) + ' by ' + text(f.vendor) + active });
    });
    // A listing that failed leaves the call successful but says so.
    if (!failed && result.message) rows.push({ text: text(result.message), bad: true });
    return rows;
  }

  function powerRows(result) {
    if (!result) return [];
    var failed = codeText(result);
    var line = 'action ' + text(result.action);
    if (result.wifiMode !== undefined) line += ', Wi-Fi mode ' + text(result.wifiMode);
    if (result.previousMode !== undefined) line += ' (was ' + text(result.previousMode) + ')';
    return [{ text: line + (failed ? ' — ' + failed : ''), bad: !!failed }];
  }

  var RUNS = {
    ping: {
      method: 'ping',
      fields: ['targets', 'protocol', 'port', 'count', 'interval'],
      args: function (requestId, form) {
        var options = {
          count: number(form.count),
          intervalMs: number(form.interval),
          protocol: text(form.protocol),
        };
        if (options.protocol !== 'icmp') options.port = number(form.port);
        return [requestId, listOf(form.targets), options];
      },
      rows: targetRows,
    },
    pingVia: {
      method: 'pingVia',
      fields: ['entries', 'exit', 'target', 'protocol', 'count', 'interval'],
      args: function (requestId, form) {
        var route = { entries: listOf(form.entries), exit: text(form.exit).trim() };
        var options = { count: number(form.count), intervalMs: number(form.interval), protocol: text(form.protocol) };
        return [requestId, route, text(form.target).trim(), options];
      },
      rows: relayRows,
      // Relay ping reports rounds per entry, not answers per target.
      progress: function (event) {
        return { target: text(event.entry), sent: number(event.sent), text: 'via ' + text(event.entry) + ': ' + number(event.sent) + ' rounds done' };
      },
    },
    natTest: {
      method: 'natTest',
      fields: [],
      args: function (requestId) { return [requestId]; },
      rows: natRows,
      progress: function (event) { return { target: 'step', text: 'step: ' + text(event.step) }; },
    },
    pathMtu: {
      method: 'pathMtu',
      fields: ['target'],
      args: function (requestId, form) { return [requestId, text(form.target).trim()]; },
      rows: mtuRows,
      // Every size tried stays listed.
      progress: function (event) {
        return { target: 'size ' + number(event.size), text: number(event.size) + ' bytes: ' + (event.ok ? 'passes' : 'too big or lost') };
      },
    },
    udpEcho: {
      method: 'udpEcho',
      fields: ['server', 'rate', 'seconds'],
      args: function (requestId, form) {
        return [requestId, text(form.server).trim(), { ratePerSec: number(form.rate), seconds: number(form.seconds) }];
      },
      rows: echoRows,
      // The live chart: one line per second, loss so far as a bar.
      progress: function (event) {
        var sent = number(event.sent);
        var lossPct = sent > 0 ? 100 * number(event.lost) / sent : 0;
        return {
          target: 'second ' + number(event.second),
          text: 's' + number(event.second) + ' sent ' + sent + ', received ' + number(event.received) +
            ', lost ' + number(event.lost) + ' (' + lossPct.toFixed(1) + '%) ' + bar(lossPct, 100, 20) +
            ', late ' + number(event.late),
        };
      },
    },
    usage: {
      method: 'usage',
      fields: ['seconds'],
      args: function (requestId, form) { return [requestId, number(form.seconds)]; },
      rows: usageRows,
      // One line that counts the seconds up.
      progress: function (event) {
        return { target: 'elapsed', text: 'second ' + number(event.second) + ' of ' + number(event.seconds) };
      },
    },
    // The inventory is read at once and takes no request id.
    adapters: {
      method: 'adapters',
      fields: [],
      args: function () { return []; },
      rows: adapterRows,
    },
    setAdapterPowerSaving: {
      method: 'setAdapterPowerSaving',
      fields: ['name', 'on', 'mode'],
      args: function (requestId, form) {
        return [text(form.name).trim(), text(form.on) !== 'off', text(form.mode)];
      },
      rows: powerRows,
    },
  };

  function createDiagnostics(bridge, view) {
    var model = { runs: {} };
    var sequence = 0;
    Object.keys(RUNS).forEach(function (kind) {
      model.runs[kind] = { state: 'idle', requestId: '', progress: [], rows: [], outcome: '' };
    });

    function update(kind, patch) {
      var runs = Object.assign({}, model.runs);
      runs[kind] = Object.assign({}, runs[kind], patch);
      model = { runs: runs };
      view.render(model);
    }

    function net() {
      return bridge && bridge.net ? bridge.net : null;
    }

    // Progress of the running request with this id: the newest figures per
    // target, in the order targets first reported.
    function onProgress(event) {
      if (!event || event.type !== 'netprogress') return;
      Object.keys(model.runs).forEach(function (kind) {
        var run = model.runs[kind];
        if (run.state !== 'running' || run.requestId !== event.requestId) return;
        var entry = RUNS[kind].progress ? RUNS[kind].progress(event)
          : { target: text(event.target), sent: number(event.sent), received: number(event.received) };
        var progress = run.progress.filter(function (p) { return p.target !== entry.target; });
        var at = run.progress.findIndex(function (p) { return p.target === entry.target; });
        if (at < 0) progress.push(entry);
        else progress.splice(at, 0, entry);
        update(kind, { progress: progress });
      });
    }

    var actions = {
      start: function (kind, form) {
        var run = model.runs[kind];
        var spec = RUNS[kind];
        var service = net();
        if (!spec || run.state === 'running') return Promise.resolve();
        if (!service || typeof service[spec.method] !== 'function') {
          update(kind, { state: 'failed', outcome: 'net.' + spec.method + ' is not offered by the host' });
          return Promise.resolve();
        }
        sequence += 1;
        var requestId = 'demo-' + kind + '-' + sequence;
        update(kind, { state: 'running', requestId: requestId, progress: [], rows: [], outcome: '' });
        var pending;
        try {
          pending = Promise.resolve(service[spec.method].apply(service, spec.args(requestId, form || {})));
        } catch (err) {
          pending = Promise.reject(err);
        }
        return pending.then(function (result) {
          update(kind, {
            state: 'done',
            rows: spec.rows(result),
            outcome: codeText(result) || 'finished',
          });
        }, function (err) {
          update(kind, { state: 'failed', outcome: text(err && err.message ? err.message : err) });
        });
      },
      cancel: function (kind) {
        var run = model.runs[kind];
        var service = net();
        if (!run || run.state !== 'running' || !service || typeof service.cancel !== 'function') {
          return Promise.resolve();
        }
        return Promise.resolve(service.cancel(run.requestId)).catch(function () {});
      },
    };

    function start() {
      view.render(model);
      if (bridge && typeof bridge.on === 'function') bridge.on('netprogress', onProgress);
    }

    return { start: start, actions: actions, model: function () { return model; } };
  }

  function createDiagnosticsView(doc) {
    function byId(id) {
      return doc.getElementById(id);
    }

    function item(content, bad) {
      var li = doc.createElement('li');
      li.textContent = content;
      if (bad) li.className = 'bad';
      return li;
    }

    function formOf(kind) {
      var form = {};
      RUNS[kind].fields.forEach(function (field) {
        var input = byId(kind + '-' + field);
        form[field] = input ? input.value : '';
      });
      return form;
    }

    function bind(actions) {
      Object.keys(RUNS).forEach(function (kind) {
        var startButton = byId(kind + '-start');
        var cancelButton = byId(kind + '-cancel');
        if (startButton) startButton.addEventListener('click', function () { actions.start(kind, formOf(kind)); });
        if (cancelButton) cancelButton.addEventListener('click', function () { actions.cancel(kind); });
      });
    }

    var drawn = {};
    function render(model) {
      Object.keys(model.runs).forEach(function (kind) {
        var run = model.runs[kind];
        if (drawn[kind] === run || !byId(kind + '-state')) return;
        drawn[kind] = run;
        byId(kind + '-state').textContent = run.state + (run.outcome ? ' — ' + run.outcome : '');
        if (byId(kind + '-start')) byId(kind + '-start').disabled = run.state === 'running';
        if (byId(kind + '-cancel')) byId(kind + '-cancel').disabled = run.state !== 'running';
        var progress = byId(kind + '-progress');
        progress.textContent = '';
        run.progress.forEach(function (p) {
          progress.appendChild(item(p.text || p.target + ': ' + p.received + '/' + p.sent + ' answered so far'));
        });
        var results = byId(kind + '-results');
        results.textContent = '';
        run.rows.forEach(function (row) { results.appendChild(item(row.text, row.bad)); });
      });
    }

    return { render: render, bind: bind };
  }

  function boot(win, doc) {
    var view = createDiagnosticsView(doc);
    var panel = createDiagnostics(win.quandrel || null, view);
    view.bind(panel.actions);
    panel.start();
    return panel;
  }

  var api = { RUNS: RUNS, createDiagnostics: createDiagnostics, createDiagnosticsView: createDiagnosticsView, boot: boot, targetRows: targetRows, relayRows: relayRows, natRows: natRows, mtuRows: mtuRows, echoRows: echoRows, usageRows: usageRows, adapterRows: adapterRows, powerRows: powerRows };

  if (typeof module === 'object' && module && module.exports) module.exports = api;

  if (typeof window !== 'undefined' && typeof document !== 'undefined' && document.getElementById) {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', function () { boot(window, document); });
    } else {
      boot(window, document);
    }
  }
})();
