// The demo front end: shows the session that the development controller
// plays, using nothing but the launcher's script bridge (window.quandrel).
//
// createApp holds the logic: it takes the bridge and a view with a single
// render(model) method, so it runs without a browser. createDomView draws a
// model into index.html with textContent only: game names and the like come
// from outside and must never become markup. Secrets of the configuration
// payload (tokens, passwords, keys) are reduced to "present" / "absent"
// before they reach the model, so neither view nor log can show them.
(function () {
  'use strict';

  var DEMO_SIGN_IN = Object.freeze({
    userId: 'demo-user',
    accessToken: 'demo-access-token',
    refreshToken: 'demo-refresh-token',
    accountType: 'standard',
  });
  var STATS_WINDOW_MINUTES = 1;
  var LOG_LIMIT = 200;
  var RESULT_SUCCESS = 1;
  var RESULT_LAUNCH_MANUAL_START = 4008;

  // Keys whose values are credentials; matched on the key name alone.
  var SECRET_KEY = /token|password|passwd|secret|key$/i;
  // The configuration members that are safe to show, with their labels.
  var CONFIG_FIELDS = [
    ['deviceid', 'Device id'],
    ['tenantid', 'Tenant id'],
    ['version', 'Controller version'],
    ['logLevel', 'Log level'],
    ['debug', 'Debug'],
    ['Brand', 'Brand'],
  ];

  // ---- pure helpers -------------------------------------------------------

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function isSecretKey(key) {
    return SECRET_KEY.test(key);
  }

  function finite(value) {
    return typeof value === 'number' && isFinite(value) ? value : null;
  }

  function text(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  // A copy of an event with every secret-looking member replaced, for the log.
  function redact(value, depth) {
    depth = depth || 0;
    if (depth > 8) return '…';
    if (Array.isArray(value)) return value.map(function (v) { return redact(v, depth + 1); });
    if (!isObject(value)) return value;
    var out = {};
    Object.keys(value).forEach(function (key) {
      out[key] = isSecretKey(key) ? (value[key] ? '[hidden]' : value[key]) : redact(value[key], depth + 1);
    });
    return out;
  }

  // What the page keeps of a "config" payload: the safe fields it carries and,
  // for each secret member, only whether it holds a value. A later payload
  // with fewer members (a token renewal) keeps what the earlier one showed.
  function configView(previous, payload) {
    var fields = {};
    var secrets = {};
    if (previous) {
      Object.assign(fields, previous.fields);
      previous.secrets.forEach(function (s) { secrets[s.name] = s.present; });
    }
    CONFIG_FIELDS.forEach(function (field) {
      if (Object.prototype.hasOwnProperty.call(payload, field[0])) fields[field[0]] = text(payload[field[0]]);
    });
    Object.keys(payload).forEach(function (key) {
      if (isSecretKey(key)) secrets[key] = typeof payload[key] === 'string' ? payload[key] !== '' : Boolean(payload[key]);
    });
    return {
      fields: fields,
      secrets: Object.keys(secrets).sort().map(function (name) { return { name: name, present: secrets[name] }; }),
    };
  }

  function tokenPresent(config) {
    if (!config) return false;
    return config.secrets.some(function (s) { return s.name === 'accesstoken' && s.present; });
  }

  function gameFromRecord(record) {
    if (!isObject(record)) return null;
    var id = text(record.AppMetaID);
    if (id === '') return null;
    return {
      appMetaId: id,
      configId: text(record.ConfigID),
      name: text(record.AppMetaName) || text(record.Name) || id,
      configName: text(record.ConfigName),
    };
  }

  function gamesFromList(list) {
    var games = [];
    (Array.isArray(list) ? list : []).forEach(function (record) {
      var game = gameFromRecord(record);
      if (game) games.push(game);
    });
    return games;
  }

  function upsertGame(games, game) {
    var out = games.filter(function (g) { return g.appMetaId !== game.appMetaId; });
    out.push(game);
    return out;
  }

  // Share of lost samples among those that were measured or lost ("no data"
  // samples, before a route warms up, count for neither), in percent.
  function lossPercent(classCounts) {
    if (!isObject(classCounts)) return null;
    var total = 0;
    Object.keys(classCounts).forEach(function (cls) {
      if (cls !== 'no data') total += finite(classCounts[cls]) || 0;
    });
    if (total === 0) return null;
    return ((finite(classCounts.lost) || 0) * 100) / total;
  }

  function measuredRtt(route) {
    if (!isObject(route) || route.Class === 'lost' || route.Class === 'no data') return null;
    var rtt = finite(route.RTT);
    return rtt !== null && rtt > 0 ? rtt : null;
  }

  // The route figures of one statistics event, on top of the previous ones.
  // The newest sample gives the current values; the window's totals give the
  // loss and the means.
  function statsFromEvent(previous, event) {
    var metrics = (Array.isArray(event.metrics) ? event.metrics : []).filter(isObject);
    var last = metrics.length ? metrics[metrics.length - 1] : null;
    var totals = isObject(event.totals) ? event.totals : null;
    var rates = isObject(event.networkRates) ? event.networkRates : null;
    var base = previous || { samples: 0 };
    var stats = Object.assign({}, base, {
      samples: base.samples + (event.type === 'streamwindowedstats' ? metrics.length : 0),
      windowSeconds: isObject(event.windowSize) ? finite(event.windowSize.Seconds) : base.windowSeconds,
    });
    if (last) {
      var kestru = isObject(last.Kestru) ? last.Kestru : {};
      var direct = isObject(last.Direct) ? last.Direct : {};
      stats.rtt = measuredRtt(kestru);
      stats.jitter = finite(kestru.Jitter);
      stats.sampleClass = text(kestru.Class);
      stats.directRtt = measuredRtt(direct);
      stats.directJitter = finite(direct.Jitter);
      stats.quality = finite(last.Quality);
      stats.sampleTime = isObject(last.Timestamp) ? finite(last.Timestamp.Seconds) : null;
    }
    if (totals) {
      stats.loss = lossPercent(totals.KestruClassCounts);
      stats.directLoss = lossPercent(totals.DirectClassCounts);
      stats.meanRtt = finite(totals.KestruMeanRTT);
      stats.directMeanRtt = finite(totals.DirectMeanRTT);
    }
    if (rates) {
      stats.inBitsPerSecond = finite(rates.InBitsPerSecond);
      stats.outBitsPerSecond = finite(rates.OutBitsPerSecond);
    }
    return stats;
  }

  function countersFromTotals(totals) {
    if (!isObject(totals)) return { empty: true };
    return {
      empty: false,
      inOctets: finite(totals.InOctets),
      outOctets: finite(totals.OutOctets),
      inPackets: finite(totals.InPackets),
      outPackets: finite(totals.OutPackets),
      meanRtt: finite(totals.KestruMeanRTT),
      directMeanRtt: finite(totals.DirectMeanRTT),
      loss: lossPercent(totals.KestruClassCounts),
      directLoss: lossPercent(totals.DirectClassCounts),
    };
  }

  function resultText(event) {
    return text(event.resultMsg) || text(event.result);
  }

  // One log line for an event; never the payload of a secret-bearing member.
  function describeEvent(event) {
    var data = isObject(event.data) ? event.data : {};
    switch (event.type) {
      case 'info':
        return text(event.msg) + ' (' + resultText(event) + ')';
      case 'controllererror':
        return 'controller error ' + text(data.ErrorCode) + ': ' + text(data.ErrorMessage);
      case 'config':
        return 'configuration received (access token ' + (event.accesstoken ? 'present' : 'absent') + ')';
      case 'installedgames':
        return 'installed games: ' + (Array.isArray(event.games) ? event.games.length : 0);
      case 'installedgameprogress':
      case 'updateinstalledgame':
        return event.type + ' ' + text(event.percentage) + '%' + (event.found ? ' found a game' : '');
      case 'launch':
        return 'game launched: session ' + text(event.GameSessionID) + ' (' + text(event.launchtype) + ')';
      case 'conestablished':
        return 'route established: ' + (Array.isArray(event.proxies) ? event.proxies.join(' → ') : '') +
          (event.direct ? ' (direct)' : '');
      case 'gamestopped':
        return 'game session ' + text(data.GameSessionID) + ' stopped';
      case 'datalog':
        return 'controller: ' + text(data.DataLog);
      case 'cookiestoreflushed':
        return 'cookie store flushed';
      case 'servernotification':
        return 'server notice: ' + text(isObject(event.Data) ? event.Data.Header : '');
      case 'controllerevent':
        return 'controller event ' + text(data.EventType) + ' ' + text(data.EventResult);
      case 'gamesessioncounters':
        return 'session counters received';
      default: {
        var rest = Object.assign({}, event);
        delete rest.type;
        var body = JSON.stringify(redact(rest));
        if (body.length > 160) body = body.slice(0, 157) + '…';
        return text(event.type) + ' ' + body;
      }
    }
  }

  function initialModel(bridgeAvailable) {
    return {
      bridge: bridgeAvailable ? 'available' : 'missing',
      host: null,
      tenant: null,
      config: null,
      signIn: { state: 'signed out', detail: '' },
      games: [],
      gamesState: 'not loaded',
      session: null,
      route: null,
      stats: null,
      counters: null,
      adapters: null,
      errors: 0,
      log: [],
    };
  }

  // ---- the application ----------------------------------------------------

  // bridge: window.quandrel or null; view: { render(model) }.
  function createApp(bridge, view) {
    var model = initialModel(Boolean(bridge));

    function update(patch) {
      model = Object.assign({}, model, patch);
      view.render(model);
    }

    function log(level, line) {
      var entries = model.log.concat([{ level: level, text: line }]);
      if (entries.length > LOG_LIMIT) entries = entries.slice(entries.length - LOG_LIMIT);
      update({ log: entries });
    }

    // Calls one bridge method; a missing method or a rejection is logged and
    // the promise settles with undefined, so callers need no catch of their own.
    function call(service, method) {
      var args = Array.prototype.slice.call(arguments, 2);
      var target = bridge && bridge[service];
      if (!target || typeof target[method] !== 'function') {
        log('error', service + '.' + method + ' is not offered by the host');
        return Promise.resolve(undefined);
      }
      var pending;
      try {
        pending = Promise.resolve(target[method].apply(target, args));
      } catch (err) {
        pending = Promise.reject(err);
      }
      return pending.catch(function (err) {
        log('error', service + '.' + method + ' failed: ' + text(err && err.message ? err.message : err));
        return undefined;
      });
    }

    function startStatistics() {
      call('controller', 'streamLatestWindowedStats', STATS_WINDOW_MINUTES);
    }

    function gameName(appMetaId) {
      var game = model.games.filter(function (g) { return g.appMetaId === appMetaId; })[0];
      return game ? game.name : '';
    }

    function onInfo(event) {
      if (event.msg === 'sending token to controller') {
        update({
          signIn: event.result === RESULT_SUCCESS
            ? { state: 'signed in', detail: 'demo token accepted' }
            : { state: 'sign-in failed', detail: resultText(event) },
        });
      } else if (event.msg === 'triggered launchGame' && event.result !== RESULT_SUCCESS &&
                 event.result !== RESULT_LAUNCH_MANUAL_START && model.session) {
        update({ session: Object.assign({}, model.session, { state: 'launch failed', detail: resultText(event) }) });
      } else if (event.msg === 'LoadInstalledGames' && event.result !== RESULT_SUCCESS) {
        update({ gamesState: 'failed: ' + resultText(event) });
      }
    }

    function onLaunch(event) {
      var appMetaId = text(event.AppMetaID);
      update({
        session: {
          id: text(event.GameSessionID),
          appMetaId: appMetaId,
          name: text(event.Name) || gameName(appMetaId) || appMetaId,
          launchType: text(event.launchtype),
          state: 'running',
          detail: '',
        },
        route: null,
        stats: null,
        counters: null,
      });
      startStatistics();
    }

    function onGameStat(event) {
      // The answer to the start-up question "is a session running already?".
      var id = text(event.gsid);
      if (id === '' || event.result !== RESULT_SUCCESS || (model.session && model.session.state === 'running')) return;
      var appMetaId = text(event.appMetaID);
      update({
        session: { id: id, appMetaId: appMetaId, name: gameName(appMetaId) || appMetaId, launchType: 'found', state: 'running', detail: '' },
      });
      startStatistics();
    }

    var handlers = {
      info: onInfo,
      config: function (event) {
        var config = configView(model.config, event);
        var signIn = model.signIn;
        if (signIn.state === 'signed out' && tokenPresent(config)) {
          signIn = { state: 'signed in', detail: 'the controller holds an access token' };
        }
        update({ config: config, signIn: signIn });
      },
      installedgames: function (event) {
        update({ games: gamesFromList(event.games), gamesState: 'loaded' });
      },
      installedgameprogress: onGameProgress,
      updateinstalledgame: onGameProgress,
      launch: onLaunch,
      gamestat: onGameStat,
      conestablished: function (event) {
        update({
          route: {
            connectionId: text(event.connectionid),
            connections: finite(event.totalconnection),
            proxies: Array.isArray(event.proxies) ? event.proxies.map(text) : [],
            direct: Boolean(event.direct),
            reason: text(event.pathfinderResultReason),
          },
        });
      },
      streamwindowedstats: onStats,
      windowedstats: onStats,
      gamestopped: function () {
        if (model.session) update({ session: Object.assign({}, model.session, { state: 'stopped', detail: '' }) });
        call('controller', 'getGameSessionCounters');
      },
      gamesessioncounters: function (event) {
        update({ counters: countersFromTotals(event.hops) });
      },
      controllererror: function () {
        update({ errors: model.errors + 1 });
      },
    };

    function onGameProgress(event) {
      if (!event.found) return;
      var game = gameFromRecord(event.game);
      if (game) update({ games: upsertGame(model.games, game), gamesState: 'loaded' });
    }

    function onStats(event) {
      update({ stats: statsFromEvent(model.stats, event) });
    }

    function onEvent(event) {
      if (!isObject(event)) return;
      var handler = Object.prototype.hasOwnProperty.call(handlers, event.type) ? handlers[event.type] : null;
      if (handler) handler(event);
      // Statistics arrive every second and have a panel of their own.
      if (event.type !== 'streamwindowedstats') log(event.type === 'controllererror' ? 'error' : 'info', describeEvent(event));
    }

    var actions = {
      signIn: function () {
        update({ signIn: { state: 'signing in', detail: '' } });
        return call('controller', 'sendToken', DEMO_SIGN_IN.userId, DEMO_SIGN_IN.accessToken,
          DEMO_SIGN_IN.refreshToken, DEMO_SIGN_IN.accountType);
      },
      loadGames: function () {
        update({ gamesState: 'loading' });
        return call('controller', 'loadInstalledGames');
      },
      launch: function (appMetaId) {
        var game = model.games.filter(function (g) { return g.appMetaId === appMetaId; })[0];
        if (!game) return Promise.resolve(undefined);
        var deviceId = model.config ? text(model.config.fields.deviceid) : '';
        update({
          session: { id: '', appMetaId: game.appMetaId, name: game.name, launchType: 'Gui', state: 'launching', detail: '' },
          route: null,
          stats: null,
          counters: null,
        });
        // appMetaID, deviceID, configID, custom game, routes, game name,
        // config name, match id, no start requested, force multipath.
        return call('controller', 'launchGame', game.appMetaId, deviceId, game.configId, false, [],
          game.name, game.configName, '', false, false);
      },
      stop: function () {
        if (model.session) update({ session: Object.assign({}, model.session, { state: 'stopping' }) });
        return call('controller', 'stopGame');
      },
      refreshCounters: function () {
        return call('controller', 'getGameSessionCounters');
      },
      trayNote: function () {
        return call('tray', 'showInfoNotification', 'Kestru demo', 'Hello from the demo front end.', 5000);
      },
      flushTokens: function () {
        return call('browser', 'flushTokens');
      },
      tenant: function () {
        return call('config', 'getTenant').then(function (tenant) {
          if (tenant !== undefined) update({ tenant: text(tenant) });
        });
      },
      adapters: function () {
        return call('net', 'adapters').then(function (result) {
          if (!isObject(result)) return;
          var list = Array.isArray(result.adapters) ? result.adapters.filter(isObject) : [];
          update({
            adapters: {
              code: result.code,
              list: list.map(function (a) {
                return { name: text(a.name), kind: text(a.kind), isDefaultRoute: Boolean(a.isDefaultRoute), mtu: finite(a.mtu) };
              }),
            },
          });
        });
      },
      minimize: function () {
        return call('support', 'minimizeQuandrel');
      },
    };

    function start() {
      view.render(model);
      if (!bridge) return Promise.resolve();
      bridge.on('*', onEvent);
      // The launcher treats a front end that does not acknowledge as broken.
      var steps = [
        call('controller', 'acknowledgeStart'),
        call('host', 'getInfo').then(function (info) {
          if (isObject(info)) update({ host: redact(info) });
        }),
        call('host', 'getConfig').then(function (payload) {
          if (isObject(payload)) handlers.config(payload);
        }),
        actions.loadGames(),
        call('controller', 'getCurrentGameSessionID'),
        call('host', 'postMessage', 'demo front end loaded'),
      ];
      return Promise.all(steps).then(function () {});
    }

    return {
      start: start,
      actions: actions,
      model: function () { return model; },
    };
  }

  // ---- the DOM view -------------------------------------------------------

  function formatNumber(value, digits, unit) {
    return value === null || value === undefined ? '—' : value.toFixed(digits) + (unit ? ' ' + unit : '');
  }

  function formatBits(value) {
    if (value === null || value === undefined) return '—';
    if (value >= 1e6) return (value / 1e6).toFixed(2) + ' Mbit/s';
    return (value / 1e3).toFixed(1) + ' kbit/s';
  }

  function formatBytes(value) {
    if (value === null || value === undefined) return '—';
    if (value >= 1048576) return (value / 1048576).toFixed(2) + ' MiB';
    if (value >= 1024) return (value / 1024).toFixed(1) + ' KiB';
    return value + ' B';
  }

  function formatTime(seconds) {
    if (seconds === null || seconds === undefined) return '—';
    return new Date(seconds * 1000).toISOString().slice(11, 19) + ' UTC';
  }

  // view.render(model) redraws only the sections whose part of the model
  // changed, so the buttons under the pointer are not replaced every second.
  function createDomView(doc) {
    var actions = null;
    var drawn = {};

    function byId(id) {
      var el = doc.getElementById(id);
      if (!el) throw new Error('demo page: element #' + id + ' is missing');
      return el;
    }

    function element(tag, content, className) {
      var el = doc.createElement(tag);
      if (content !== undefined) el.textContent = content;
      if (className) el.className = className;
      return el;
    }

    function pairs(id, rows) {
      var list = byId(id);
      list.textContent = '';
      rows.forEach(function (row) {
        list.appendChild(element('dt', row[0]));
        list.appendChild(element('dd', text(row[1])));
      });
    }

    function button(label, onClick, disabled) {
      var el = element('button', label);
      el.type = 'button';
      el.disabled = Boolean(disabled);
      el.addEventListener('click', onClick);
      return el;
    }

    // The stop button follows the session instead (see the session section).
    var buttonIds = ['sign-in', 'reload-games', 'refresh-counters', 'tray-note', 'flush-tokens',
      'get-tenant', 'list-adapters', 'minimize'];

    function bind(appActions) {
      actions = appActions;
      var wiring = {
        'sign-in': actions.signIn,
        'reload-games': actions.loadGames,
        'stop-game': actions.stop,
        'refresh-counters': actions.refreshCounters,
        'tray-note': actions.trayNote,
        'flush-tokens': actions.flushTokens,
        'get-tenant': actions.tenant,
        'list-adapters': actions.adapters,
        minimize: actions.minimize,
      };
      Object.keys(wiring).forEach(function (id) {
        byId(id).addEventListener('click', function () { wiring[id](); });
      });
    }

    var sections = {
      bridge: function (m) {
        var status = byId('bridge-status');
        var available = m.bridge === 'available';
        status.textContent = available ? 'bridge connected' : 'bridge not available';
        status.className = available ? 'status ok' : 'status bad';
        buttonIds.forEach(function (id) { byId(id).disabled = !available; });
      },
      host: function (m) {
        var h = m.host || {};
        pairs('host-info', [
          ['Application', h.appName], ['Host version', h.hostVersion], ['Tenant', h.tenant],
          ['Origin', h.origin], ['Debug', h.debug === undefined ? '' : String(h.debug)],
        ]);
      },
      tenant: function (m) {
        byId('tenant').textContent = m.tenant === null ? '' : 'config.getTenant: ' + m.tenant;
      },
      config: function (m) {
        var fields = m.config ? m.config.fields : {};
        pairs('config-info', CONFIG_FIELDS.map(function (f) { return [f[1], fields[f[0]]]; }));
        var list = byId('secrets');
        list.textContent = '';
        (m.config ? m.config.secrets : []).forEach(function (s) {
          list.appendChild(element('li', s.name + ': ' + (s.present ? 'present' : 'absent'), s.present ? 'present' : 'absent'));
        });
      },
      signIn: function (m) {
        byId('signin-state').textContent = m.signIn.state + (m.signIn.detail ? ' — ' + m.signIn.detail : '');
      },
      games: function (m) {
        var list = byId('games');
        list.textContent = '';
        var busy = m.session && (m.session.state === 'launching' || m.session.state === 'running' || m.session.state === 'stopping');
        m.games.forEach(function (game) {
          var item = element('li');
          item.appendChild(element('span', game.name, 'game-name'));
          item.appendChild(element('span', game.configName, 'game-config'));
          var launch = button('Launch', function () { if (actions) actions.launch(game.appMetaId); }, busy || m.bridge !== 'available');
          launch.className = 'launch';
          item.appendChild(launch);
          list.appendChild(item);
        });
      },
      gamesState: function (m) {
        byId('games-state').textContent = m.gamesState;
      },
      session: function (m) {
        var s = m.session || {};
        pairs('session', [
          ['Game', s.name], ['Session', s.id], ['Started by', s.launchType],
          ['State', s.state ? s.state + (s.detail ? ' — ' + s.detail : '') : 'no session'],
        ]);
        byId('stop-game').disabled = m.bridge !== 'available' || !(s.state === 'running' || s.state === 'launching');
      },
      route: function (m) {
        var r = m.route || {};
        pairs('route', [
          ['Relays', r.proxies ? (r.proxies.length ? r.proxies.join(' → ') : 'none') : ''],
          ['Direct', r.proxies ? (r.direct ? 'yes' : 'no') : ''],
          ['Reason', r.reason], ['Connection', r.connectionId],
        ]);
      },
      stats: function (m) {
        var s = m.stats || {};
        pairs('stats', [
          ['Round-trip time', s.rtt === null && s.sampleClass ? s.sampleClass : formatNumber(s.rtt, 1, 'ms')],
          ['Jitter', formatNumber(s.jitter, 2, 'ms')],
          ['Loss (window)', formatNumber(s.loss, 1, '%')],
          ['Direct round-trip time', formatNumber(s.directRtt, 1, 'ms')],
          ['Direct loss (window)', formatNumber(s.directLoss, 1, '%')],
          ['Quality', formatNumber(s.quality, 0)],
          ['Mean round-trip time', formatNumber(s.meanRtt, 1, 'ms')],
          ['Traffic in / out', formatBits(s.inBitsPerSecond) + ' / ' + formatBits(s.outBitsPerSecond)],
          ['Samples', s.samples === undefined ? '0' : String(s.samples)],
          ['Newest sample', formatTime(s.sampleTime)],
        ]);
      },
      counters: function (m) {
        var c = m.counters;
        if (!c) return pairs('counters', [['Counters', 'shown when a session stops']]);
        if (c.empty) return pairs('counters', [['Counters', 'none for this session']]);
        pairs('counters', [
          ['Received', formatBytes(c.inOctets) + ' in ' + formatNumber(c.inPackets, 0) + ' packets'],
          ['Sent', formatBytes(c.outOctets) + ' in ' + formatNumber(c.outPackets, 0) + ' packets'],
          ['Mean round-trip time', formatNumber(c.meanRtt, 1, 'ms') + ' (direct ' + formatNumber(c.directMeanRtt, 1, 'ms') + ')'],
          ['Loss', formatNumber(c.loss, 1, '%') + ' (direct ' + formatNumber(c.directLoss, 1, '%') + ')'],
        ]);
      },
      adapters: function (m) {
        var list = byId('adapters');
        list.textContent = '';
        if (!m.adapters) return;
        if (m.adapters.list.length === 0) list.appendChild(element('li', 'no active adapters (code ' + text(m.adapters.code) + ')'));
        m.adapters.list.forEach(function (a) {
          list.appendChild(element('li', a.name + ' — ' + a.kind + (a.isDefaultRoute ? ', default route' : '') +
            (a.mtu !== null ? ', MTU ' + a.mtu : '')));
        });
      },
      errors: function (m) {
        byId('error-count').textContent = String(m.errors);
      },
      log: function (m) {
        var list = byId('log');
        list.textContent = '';
        for (var i = m.log.length - 1; i >= 0; i--) list.appendChild(element('li', m.log[i].text, m.log[i].level));
      },
    };
    // Sections that also depend on another part of the model.
    var alsoOn = { games: ['session', 'bridge'], session: ['bridge'] };

    function render(model) {
      Object.keys(sections).forEach(function (name) {
        var deps = [name].concat(alsoOn[name] || []);
        var changed = !(name in drawn) || deps.some(function (d) { return drawn[name][d] !== model[d]; });
        if (!changed) return;
        sections[name](model);
        drawn[name] = {};
        deps.forEach(function (d) { drawn[name][d] = model[d]; });
      });
    }

    return { render: render, bind: bind };
  }

  function boot(win, doc) {
    var view = createDomView(doc);
    var app = createApp(win.quandrel || null, view);
    view.bind(app.actions);
    app.start();
    return app;
  }

  var api = {
    createApp: createApp,
    createDomView: createDomView,
    boot: boot,
    configView: configView,
    statsFromEvent: statsFromEvent,
    countersFromTotals: countersFromTotals,
    lossPercent: lossPercent,
    describeEvent: describeEvent,
    redact: redact,
  };

  if (typeof module === 'object' && module && module.exports) module.exports = api;

  if (typeof window !== 'undefined' && typeof document !== 'undefined' && document.getElementById) {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', function () { boot(window, document); });
    } else {
      boot(window, document);
    }
  }
})();
