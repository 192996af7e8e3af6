// window.__shell.services.deepLink: the links the shell was opened with.
// onOpenUrl(handler) calls handler with the array of link texts of every link
// accepted while the page is shown and resolves with a function that stops it.
(() => {
  'use strict';
  const shell = window.__shell;
  if (!shell) return;
  const call = (command, args) => shell.invoke('plugin:deep-link|' + command, args);
  shell.services.deepLink = Object.freeze({
    getCurrent: () => call('get_current'),
    isRegistered: (protocol) => call('is_registered', { protocol }),
    register: (protocol) => call('register', { protocol }),
    unregister: (protocol) => call('unregister', { protocol }),
    onOpenUrl: (handler) => shell.event.listen('deep-link://new-url', (message) => handler(message.payload)),
  });
})();
