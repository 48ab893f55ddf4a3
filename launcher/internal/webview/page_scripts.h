#pragma once

// The scripts the Chromium engine adds to documents: the web view's message
// channel, new windows asked of the application, the browser keys the
// settings turn off, and the page zoom.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestru::webview {

// The longest message text a page may post, in UTF-16 units: far above any
// request the bridge serves, and small enough that the browser's event
// carrying it stays well inside CdpPipe::kMaxMessageBytes. A longer one is
// refused in the page, where the caller sees the error.
inline constexpr std::size_t kMaxWebMessageChars = 1024 * 1024;

// Gives every document the message channel of the web view. `%MAX%` is
// kMaxWebMessageChars.
inline constexpr std::string_view kChannelScriptTemplate = R"JS((() => {
  const post = globalThis.__quandrelWebviewPost;
  if (typeof post !== "function") return;
  const chrome = (globalThis.chrome = globalThis.chrome || {});
  if (chrome.webview) return;
  const webview = {
    postMessage(message) {
      const text = JSON.stringify(message);
      if (text !== undefined && text.length > %MAX%)
        throw new RangeError("web message longer than %MAX% characters");
      post(text === undefined ? "null" : text);
    },
    addEventListener() {},
    removeEventListener() {},
  };
  Object.defineProperty(chrome, "webview", { value: Object.freeze(webview), enumerable: true });
})();)JS";

inline std::string ChannelScript() {
  std::string script(kChannelScriptTemplate);
  const std::string max = std::to_string(kMaxWebMessageChars);
  for (std::size_t at; (at = script.find("%MAX%")) != std::string::npos;) {
    script.replace(at, 5, max);
  }
  return script;
}

// New windows are asked of the application instead of opened: window.open,
// links and forms with a target of their own, and modified or middle clicks
// on links. Nothing native is created, so nothing flashes on the screen; the
// target guard of the engine closes whatever gets past this. As the
// browser's popup blocking would, a window is asked for only while the user
// has just clicked or typed, and once for each such input: otherwise any
// page could open the user's browser again and again. Anything else is a
// blocked popup (null, or nothing happens).
inline constexpr const char* kNewWindowScript = R"JS((() => {
  const ask = globalThis.__quandrelWebviewOpen;
  if (typeof ask !== "function") return;
  const absolute = (url) => {
    try { return String(new URL(String(url), document.baseURI)); } catch { return String(url); }
  };
  // The input events that give a page activation; the first window asked
  // for uses it up, as a popup does.
  let unused = false;
  const arm = (e) => { if (e.isTrusted) unused = true; };
  addEventListener("keydown", (e) => { if (e.key !== "Escape") arm(e); }, true);
  addEventListener("mousedown", arm, true);
  addEventListener("pointerdown", (e) => { if (e.pointerType === "mouse") arm(e); }, true);
  addEventListener("pointerup", (e) => { if (e.pointerType !== "mouse") arm(e); }, true);
  addEventListener("touchend", arm, true);
  const activated = () => {
    if (!unused || !navigator.userActivation?.isActive) return false;
    unused = false;
    return true;
  };
  window.open = function open(url) {
    if (url !== undefined && String(url) !== "" && activated()) ask(absolute(url));
    return null;
  };
  const elsewhere = (target) => {
    const name = String(target || document.querySelector("base[target]")?.target || "");
    if (!name || ["_self", "_top", "_parent"].includes(name.toLowerCase())) return false;
    return ![...document.querySelectorAll("iframe, frame")].some((f) => f.name === name);
  };
  const onClick = (e) => {
    if (e.defaultPrevented) return;
    const link = e.composedPath().find((n) => n instanceof HTMLAnchorElement || n instanceof HTMLAreaElement);
    if (!link || !link.href || link.hasAttribute("download")) return;
    if (!(e.ctrlKey || e.shiftKey || e.metaKey || e.button === 1 || elsewhere(link.target))) return;
    e.preventDefault();
    if (activated()) ask(link.href);
  };
  addEventListener("click", onClick);
  addEventListener("auxclick", onClick);
  addEventListener("submit", (e) => {
    const form = e.target;
    if (e.defaultPrevented || !(form instanceof HTMLFormElement)) return;
    if (!elsewhere(e.submitter?.getAttribute("formtarget") ?? form.target)) return;
    e.preventDefault();
    if (!activated()) return;
    const url = new URL(form.action, document.baseURI);
    if ((form.method || "get").toLowerCase() === "get") {
      url.search = new URLSearchParams(new FormData(form, e.submitter)).toString();
    }
    ask(String(url));
  });
})();)JS";

// The browser's own zoom keys and Ctrl+wheel never zoom the page: the zoom
// is the launcher's setting alone.
inline constexpr const char* kNoZoomKeysScript = R"JS((() => {
  addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && ["+", "=", "-", "_", "0"].includes(e.key)) e.preventDefault();
  }, true);
  addEventListener("wheel", (e) => { if (e.ctrlKey) e.preventDefault(); },
                   { capture: true, passive: false });
})();)JS";

// Without developer tools: no context menu, no developer tools keys and no
// browser accelerator keys (reload, print, find, save, history, back and
// forward). The page still sees every key; only the browser's default
// action is cancelled.
inline constexpr const char* kNoBrowserKeysScript = R"JS((() => {
  addEventListener("contextmenu", (e) => e.preventDefault(), true);
  const ctrlKeys = "RPFGSOHJDUNTW";
  addEventListener("keydown", (e) => {
    const key = (e.key || "").toUpperCase();
    const ctrl = e.ctrlKey || e.metaKey;
    if (["F3", "F5", "F7", "F12", "BROWSERBACK", "BROWSERFORWARD", "BROWSERREFRESH"].includes(key) ||
        (ctrl && e.shiftKey && "IJC".includes(key) && key.length === 1) ||
        (ctrl && key.length === 1 && ctrlKeys.includes(key)) ||
        (ctrl && key === "F5") ||
        (e.altKey && (key === "ARROWLEFT" || key === "ARROWRIGHT" || key === "HOME")))
      e.preventDefault();
  }, true);
})();)JS";

// Page zoom as the browser's zoom gives it: the document is laid out again
// at the smaller width and every CSS pixel grows. `%s` is the factor.
inline constexpr const char* kZoomScriptTemplate = R"JS((() => {
  const factor = %s;
  const sheets = (globalThis.__quandrelZoomSheet ||= new CSSStyleSheet());
  sheets.replaceSync(factor === 1 ? "" : ":root { zoom: " + factor + " !important; }");
  if (!document.adoptedStyleSheets.includes(sheets))
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheets];
})();)JS";

}  // namespace kestru::webview
