// The host bridge, injected into every document before the document's own
// scripts. In an allowed top-level document it installs window.quandrel (host
// services as promise-returning calls, and the events the host pushes) and
// window.__quandrelHost, the two entry points the host's scripts call. The
// host fills in the bootstrap object below before it registers the script.
(function () {
  'use strict';

  var boot = __QUANDREL_BOOTSTRAP__;
  var w = window;

  // Frames, other origins, documents without the web view's message channel
  // and a second run in the same document are left untouched.
  try {
    if (w.top !== w) return;
  } catch (err) {
    return;
  }
  var origin = String(w.location && w.location.origin).toLowerCase();
  if (boot.allowedOrigins.indexOf(origin) < 0) return;
  if (!w.chrome || !w.chrome.webview) return;
  if ('quandrel' in w) return;

  var maxQueue = boot.maxQueue > 0 ? boot.maxQueue : 1000;
  var pending = new Map(); // id -> {resolve, reject}
  var listeners = new Map(); // type -> [fn]
  var onceTargets = new WeakMap(); // once wrapper -> the listener it wraps
  var queue = [];
  var pollTimer = null;
  var flushScheduled = false;
  var counter = randomIdBase();

  // Ids of each document start at a random point, so that a late reply to a
  // call of an earlier document cannot settle a call of this one.
  function randomIdBase() {
    var high = Math.floor(Math.random() * 0x100000);
    var low = Math.floor(Math.random() * 0x100000000);
    try {
      var words = new Uint32Array(2);
      w.crypto.getRandomValues(words);
      high = words[0] & 0xfffff;
      low = words[1];
    } catch (err) {
      // Math.random is good enough where crypto is missing.
    }
    return high * 0x100000000 + low; // below 2^52, so ids stay exact numbers
  }

  function invoke(service, method) {
    var args = Array.prototype.slice.call(arguments, 2);
    var id = ++counter;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        var text = JSON.stringify({ id: id, service: String(service), method: String(method), args: args });
        w.chrome.webview.postMessage(text);
      } catch (err) {
        pending.delete(id);
        reject(err);
      }
    });
  }

  function legacyHandler() {
    var fn = w.callingVuejsFunction;
    return api.legacyEvents && typeof fn === 'function' ? fn : null;
  }

  function hasConsumer() {
    var found = false;
    listeners.forEach(function (list) {
      if (list.length > 0) found = true;
    });
    return found || legacyHandler() !== null;
  }

  function report(err) {
    try {
      console.error('[quandrel] event handler failed', err);
    } catch (ignored) {
      // Nothing sensible is left to do.
    }
  }

  function callEach(list, payload) {
    for (var i = 0; i < list.length; i++) {
      try {
        list[i].call(undefined, payload);
      } catch (err) {
        report(err);
      }
    }
  }

  function deliver(payload) {
    var type = payload !== null && typeof payload === 'object' ? String(payload.type) : '';
    callEach((listeners.get(type) || []).slice(), payload);
    if (type !== '*') callEach((listeners.get('*') || []).slice(), payload);
    var legacy = legacyHandler();
    if (legacy !== null) {
      try {
        legacy.call(w, payload);
      } catch (err) {
        report(err);
      }
    }
  }

  function flush() {
    while (queue.length > 0 && hasConsumer()) deliver(queue.shift());
    if (queue.length === 0 && pollTimer !== null) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
  }

  // Flushes once the current script turn ends, so that listeners subscribed
  // together all see the queued events.
  function scheduleFlush() {
    if (flushScheduled) return;
    flushScheduled = true;
    var run = function () {
      flushScheduled = false;
      flush();
    };
    if (typeof queueMicrotask === 'function') queueMicrotask(run);
    else Promise.resolve().then(run);
  }

  function resolve(id, ok, value) {
    var call = pending.get(id);
    if (call === undefined) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(new Error(String(value)));
  }

  function emit(payload) {
    if (queue.length === 0 && hasConsumer()) {
      deliver(payload);
      return;
    }
    if (queue.length >= maxQueue) queue.shift();
    queue.push(payload);
    if (pollTimer === null) pollTimer = setInterval(flush, 50);
  }

  function requireFunction(fn) {
    if (typeof fn !== 'function') throw new TypeError('quandrel: listener must be a function');
  }

  function off(type, fn) {
    var list = listeners.get(String(type));
    if (!list) return;
    for (var i = 0; i < list.length; i++) {
      if (list[i] === fn || onceTargets.get(list[i]) === fn) {
        list.splice(i, 1);
        return;
      }
    }
  }

  function on(type, fn) {
    requireFunction(fn);
    var key = String(type);
    var list = listeners.get(key);
    if (!list) {
      list = [];
      listeners.set(key, list);
    }
    list.push(fn);
    scheduleFlush();
    return function () {
      off(key, fn);
    };
  }

  function once(type, fn) {
    requireFunction(fn);
    var fired = false;
    var wrapper = function (payload) {
      if (fired) return undefined;
      fired = true;
      off(type, wrapper);
      return fn.call(this, payload);
    };
    onceTargets.set(wrapper, fn);
    return on(type, wrapper);
  }

  function readOnly(value) {
    return { value: value, enumerable: true, writable: false, configurable: false };
  }

  var serviceObjects = {};
  var api = {};
  Object.defineProperties(api, {
    version: readOnly(boot.version),
    info: readOnly(Object.freeze(boot.info)),
    invoke: readOnly(invoke),
    on: readOnly(on),
    off: readOnly(off),
    once: readOnly(once)
  });
  api.legacyEvents = !!boot.legacyShim;

  boot.services.forEach(function (service) {
    var methods = {};
    service.methods.forEach(function (method) {
      methods[method] = function () {
        var args = Array.prototype.slice.call(arguments);
        return invoke.apply(undefined, [service.name, method].concat(args));
      };
    });
    serviceObjects[service.name] = methods;
    if (!(service.name in api)) Object.defineProperty(api, service.name, readOnly(Object.freeze(methods)));
  });

  Object.defineProperty(w, '__quandrelHost', {
    value: Object.freeze({ resolve: resolve, emit: emit }),
    enumerable: false,
    writable: false,
    configurable: false
  });
  Object.defineProperty(w, 'quandrel', readOnly(api));

  if (!boot.legacyShim) return;

  // Compatibility with pages written for the older embedded browser.
  boot.services.forEach(function (service) {
    if (!service.legacy) return;
    var copy = {};
    var methods = serviceObjects[service.name];
    Object.keys(methods).forEach(function (method) {
      copy[method] = methods[method];
    });
    w[service.legacy] = copy;
  });

  var config = w.quandrelConfig;
  if (config !== null && typeof config === 'object') {
    var tenant = boot.info.tenant;
    config.getTenant = function () {
      return tenant;
    };
  }

  var compat = {
    BindObjectAsync: function () {
      var count = 0;
      for (var i = 0; i < arguments.length; i++) {
        if (typeof arguments[i] === 'string') count++;
      }
      return Promise.resolve({ Success: true, Count: count, Message: 'OK' });
    },
    DeleteBoundObject: function () {
      return true;
    },
    RemoveObjectFromCache: function () {},
    IsObjectCached: function () {
      return true;
    },
    PostMessage: function (message) {
      return invoke('host', 'postMessage', message);
    }
  };
  w.CefSharp = compat;
  w.cefSharp = compat;
})();
