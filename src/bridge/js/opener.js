// window.__shell.services.opener, and the link hook: a primary-button click on
// a link meant for a new window (target="_blank", or Ctrl/Shift held) opens it
// with the desktop's default handler instead.
(() => {
  'use strict';
  const shell = window.__shell;
  if (!shell) return;
  const openUrl = (url) => shell.invoke('plugin:opener|open_url', { url: String(url) });
  shell.services.opener = Object.freeze({ openUrl });

  const TAKEN = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((el) => el instanceof Element && el.localName === 'a');
    if (!anchor || !anchor.hasAttribute('href')) return;
    if (!(anchor.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(anchor.href, document.baseURI);
    } catch (e) {
      return;
    }
    if (!TAKEN.has(url.protocol)) return;
    event.preventDefault();
    openUrl(url.href).catch(() => {});
  });
})();
