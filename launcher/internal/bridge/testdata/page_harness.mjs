// Evaluates host scripts in a fake page and reports what the page saw.
// Input on stdin: {"origin", "hostile": bool, "scripts": [text, ...]}.
// "hostile" makes the page define window.__quandrelHost itself before the
// scripts run, as a page of any origin could. Output on stdout:
// {"hostCalls": [[name, ...args]], "installed": bool, "events": [payload],
//  "posted": [text], "errors": [text]}.
import vm from 'node:vm';

const input = JSON.parse(await new Promise((resolve) => {
  let text = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => (text += chunk));
  process.stdin.on('end', () => resolve(text));
}));

const out = { hostCalls: [], installed: false, events: [], posted: [], errors: [] };
const page = {
  location: { origin: input.origin, href: input.origin + '/' },
  chrome: { webview: { postMessage: (text) => out.posted.push(text) } },
  console: { error: (...args) => out.errors.push(args.map(String).join(' ')), log() {} },
  setInterval: () => 1,
  clearInterval() {},
  queueMicrotask,
};
page.window = page;
page.top = page;
if (input.hostile) {
  page.__quandrelHost = {
    resolve: (...args) => out.hostCalls.push(['resolve', ...args]),
    emit: (...args) => out.hostCalls.push(['emit', ...args]),
  };
}
const context = vm.createContext(page);
for (const script of input.scripts) {
  try {
    vm.runInContext(script, context);
  } catch (err) {
    out.errors.push(String(err));
  }
  if (page.quandrel && !out.installed) {
    out.installed = true;
    page.quandrel.on('*', (event) => out.events.push(event));
  }
}
await new Promise((resolve) => setImmediate(resolve));
process.stdout.write(JSON.stringify(out));
