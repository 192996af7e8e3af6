// The page's Notification API, answered by the desktop's notification service,
// and window.__shell.services.notification: notify(options),
// isPermissionGranted(), requestPermission().
(() => {
  'use strict';
  const shell = window.__shell;
  if (!shell) return;

  const notify = (options = {}) => shell.invoke('plugin:notification|notify', { options });
  const isPermissionGranted = () => shell.invoke('plugin:notification|is_permission_granted');
  const requestPermission = () => shell.invoke('plugin:notification|request_permission');
  shell.services.notification = Object.freeze({ notify, isPermissionGranted, requestPermission });

  // What the page reads as Notification.permission: "default" until the
  // service has answered.
  let permission = 'default';

  class Notification {
    constructor(title, options) {
      const shown = options === undefined || options === null ? {} : options;
      shown.title = title;
      Object.freeze(shown);
      // Like a browser, the page learns nothing of a refused notification.
      notify(shown).catch(() => {});
    }

    static requestPermission() {
      return requestPermission().then((answer) => {
        permission = answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer;
        return answer;
      });
    }
  }

  Object.defineProperty(Notification, 'permission', {
    get: () => permission,
    set: () => {
      throw new Error('Readonly property');
    },
    enumerable: true,
    configurable: false,
  });

  Object.defineProperty(window, 'Notification', {
    value: Notification,
    writable: true,
    configurable: true,
    enumerable: false,
  });

  // Asked once the document has been parsed, so that the page's own scripts
  // read "default" while it loads, however fast the answer would come.
  const askPermission = () => {
    isPermissionGranted()
      .then((granted) => {
        if (granted === true) permission = 'granted';
        else if (granted === false) permission = 'denied';
        else if (granted === null) permission = 'default';
      })
      .catch(() => {});
  };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', askPermission, { once: true });
  } else {
    askPermission();
  }
})();
