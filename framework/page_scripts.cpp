#include "framework/page_scripts.hpp"

namespace framework {
namespace {

// The page API lives in the page's own world. It captures the built-ins it
// needs before any page script runs, so that a page cannot later bend them,
// and talks to the isolated bridge world through DOM events carrying JSON.
constexpr const char* kCoreApi = R"js((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'zentrelDesktop')) { return; }
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var EventCtor = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var doc = document;
  var pending = new Map();
  var nextId = 1;
  listen.call(doc, 'zentrel-desktop:answer', function (event) {
    if (typeof event.detail !== 'string') { return; }
    var answer;
    try { answer = parse(event.detail); } catch (e) { return; }
    var entry = pending.get(answer.id);
    if (!entry) { return; }
    pending.delete(answer.id);
    if (answer.ok) { entry.resolve(answer.value); } else { entry.reject(answer.error); }
  });
  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        text = stringify({ id: id, command: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        reject('arguments of ' + String(command) + ' are not JSON: ' + e);
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch.call(doc, new EventCtor('zentrel-desktop:invoke', { detail: text }));
    });
  }
  var api = {};
  Object.defineProperty(api, 'core', {
    value: Object.freeze({ invoke: invoke }), enumerable: true, writable: false, configurable: false
  });
  Object.defineProperty(window, 'zentrelDesktop', {
    value: api, enumerable: true, writable: false, configurable: false
  });
})();)js";

constexpr const char* kDialogApi = R"js((function () {
  'use strict';
  var api = window.zentrelDesktop;
  if (!api || api.dialog) { return; }
  var invoke = api.core.invoke;
  function message(text, options) {
    return invoke('plugin:dialog|message', { message: String(text), options: options || {} });
  }
  function ask(text, options) {
    return invoke('plugin:dialog|ask', { message: String(text), options: options || {} });
  }
  function confirm(text, options) {
    return invoke('plugin:dialog|confirm', { message: String(text), options: options || {} });
  }
  Object.defineProperty(api, 'dialog', {
    value: Object.freeze({ message: message, ask: ask, confirm: confirm }),
    enumerable: true, writable: false, configurable: false
  });
})();)js";

constexpr const char* kLogApi = R"js((function () {
  'use strict';
  var api = window.zentrelDesktop;
  if (!api || api.log) { return; }
  var invoke = api.core.invoke;
  function writer(level) {
    return function (message) {
      return invoke('plugin:log|log', { level: level, message: String(message), location: location.href });
    };
  }
  Object.defineProperty(api, 'log', {
    value: Object.freeze({
      trace: writer('trace'), debug: writer('debug'), info: writer('info'),
      warn: writer('warn'), error: writer('error')
    }),
    enumerable: true, writable: false, configurable: false
  });
})();)js";

constexpr const char* kNotificationApi = R"js((function () {
  'use strict';
  var api = window.zentrelDesktop;
  if (!api || api.notification) { return; }
  var invoke = api.core.invoke;
  function isPermissionGranted() { return invoke('plugin:notification|is_permission_granted', {}); }
  function requestPermission() { return invoke('plugin:notification|request_permission', {}); }
  function sendNotification(options) {
    var o = typeof options === 'string' ? { title: options } : (options || {});
    return invoke('plugin:notification|notify', {
      title: String(o.title || ''), body: String(o.body || ''), extra: o.extra || {}
    });
  }
  Object.defineProperty(api, 'notification', {
    value: Object.freeze({
      isPermissionGranted: isPermissionGranted, requestPermission: requestPermission,
      sendNotification: sendNotification
    }),
    enumerable: true, writable: false, configurable: false
  });
})();)js";

// Takes over link clicks that would open a new browsing context, or that the
// user marks with Ctrl or Shift, and routes them through the opener command.
constexpr const char* kOpenerApi = R"js((function () {
  'use strict';
  var api = window.zentrelDesktop;
  if (!api || api.opener) { return; }
  var invoke = api.core.invoke;
  function openUrl(url) { return invoke('plugin:opener|open_url', { url: String(url) }); }
  function openPath(path) { return invoke('plugin:opener|open_path', { path: String(path) }); }
  var schemes = { 'http:': true, 'https:': true, 'mailto:': true, 'tel:': true };
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) { return; }
    var node = event.target;
    var link = node && node.closest ? node.closest('a') : null;
    if (!link || !link.href) { return; }
    var url;
    try { url = new URL(link.href, document.baseURI); } catch (e) { return; }
    var newContext = link.target === '_blank' || event.ctrlKey || event.shiftKey;
    if (!newContext || !schemes[url.protocol]) { return; }
    event.preventDefault();
    openUrl(url.href).catch(function () {});
  });
  Object.defineProperty(api, 'opener', {
    value: Object.freeze({ openUrl: openUrl, openPath: openPath }),
    enumerable: true, writable: false, configurable: false
  });
})();)js";

constexpr const char* kUpdaterApi = R"js((function () {
  'use strict';
  var api = window.zentrelDesktop;
  if (!api || api.updater) { return; }
  var invoke = api.core.invoke;
  function check(options) { return invoke('plugin:updater|check', options || {}); }
  function downloadAndInstall(options) { return invoke('plugin:updater|download_and_install', options || {}); }
  Object.defineProperty(api, 'updater', {
    value: Object.freeze({ check: check, downloadAndInstall: downloadAndInstall }),
    enumerable: true, writable: false, configurable: false
  });
})();)js";

constexpr const char* kWindowStateApi = R"js((function () {
  'use strict';
  var api = window.zentrelDesktop;
  if (!api || api.windowState) { return; }
  var invoke = api.core.invoke;
  function saveWindowState(flags) { return invoke('plugin:window-state|save_window_state', { flags: flags }); }
  function restoreState(label, flags) {
    return invoke('plugin:window-state|restore_state', { label: String(label), flags: flags });
  }
  Object.defineProperty(api, 'windowState', {
    value: Object.freeze({ saveWindowState: saveWindowState, restoreState: restoreState }),
    enumerable: true, writable: false, configurable: false
  });
})();)js";

// Runs in an isolated world of the top-level frame only: the message handler
// exists in that world alone, so neither page scripts nor sub-frames can post
// to it directly. Each document gets its own copy, which notes the document's
// address when it is injected and sends it with every call: the shell judges
// a call by the document that made it, also while the view is already
// heading elsewhere. Page scripts cannot reach this world's values. Every
// answer goes back as a JSON text.
constexpr const char* kBridge = R"js((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.zentrelDesktop;
  var documentUrl = String(location.href);
  var stringify = JSON.stringify;
  document.addEventListener('zentrel-desktop:invoke', function (event) {
    if (typeof event.detail !== 'string') { return; }
    var id;
    try { id = JSON.parse(event.detail).id; } catch (e) { return; }
    handler.postMessage(stringify({ document: documentUrl, call: event.detail })).then(function (answer) {
      document.dispatchEvent(new CustomEvent('zentrel-desktop:answer', { detail: String(answer) }));
    }, function (error) {
      var text = JSON.stringify({ id: id, ok: false, error: String(error && error.message || error) });
      document.dispatchEvent(new CustomEvent('zentrel-desktop:answer', { detail: text }));
    });
  });
})();)js";

}  // namespace

const std::vector<std::string>& global_api_scripts() {
  static const std::vector<std::string> scripts = {
      kCoreApi, kDialogApi, kLogApi, kNotificationApi, kOpenerApi, kUpdaterApi, kWindowStateApi,
  };
  return scripts;
}

const std::string& bridge_script() {
  static const std::string script = kBridge;
  return script;
}

}  // namespace framework
