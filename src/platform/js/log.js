// window.__shell.services.log: levelled log lines sent to the application's
// log service, plugin:log|log. Whether a page may call it is the access
// policy's decision; a refused or failed call rejects the returned promise.
(() => {
  'use strict';
  const shell = window.__shell;
  if (!shell) return;
  const levels = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 };
  // The caller's place in the page's source, from the first stack frame outside this script.
  function callSite() {
    const lines = String(new Error().stack || '').split('\n');
    return lines.length > 3 ? lines[3].trim() : undefined;
  }
  function log(level, message, options = {}) {
    return shell.invoke('plugin:log|log', {
      level,
      message: String(message),
      location: callSite(),
      file: options.file,
      line: options.line,
      keyValues: options.keyValues,
    });
  }
  const service = { log };
  for (const [name, level] of Object.entries(levels)) {
    service[name] = (message, options) => log(level, message, options);
  }
  shell.services.log = Object.freeze(service);
})();
