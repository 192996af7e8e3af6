// The last of the platform's page scripts, after every service's own: from
// here on window.__shell.services takes no further service and loses none.
(() => {
  'use strict';
  if (window.__shell) Object.freeze(window.__shell.services);
})();
