// window.__shell.services.process: exit(code) and relaunch().
(() => {
  'use strict';
  const shell = window.__shell;
  if (!shell) return;
  shell.services.process = Object.freeze({
    exit: (code = 0) => shell.invoke('plugin:process|exit', { code }),
    relaunch: () => shell.invoke('plugin:process|restart'),
  });
})();
