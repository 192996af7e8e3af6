// Elements marked with data-shell-drag-region move their window: a press with
// the primary button starts a move, a double press toggles maximization.
//   data-shell-drag-region="deep"   any element inside counts
//   data-shell-drag-region="" / "true"  only the element itself
//   data-shell-drag-region="false"  nothing inside counts
// Clickable elements inside a region (buttons, links, inputs...) stay clickable
// unless they carry the attribute themselves.
(() => {
  'use strict';
  const shell = window.__shell;
  if (!shell) return;
  const ATTRIBUTE = 'data-shell-drag-region';
  const CLICKABLE_TAGS = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY']);
  const CLICKABLE_ROLES = new Set(['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option']);

  function clickable(el) {
    if (CLICKABLE_TAGS.has(el.tagName)) return true;
    if (el.hasAttribute('contenteditable') && el.getAttribute('contenteditable') !== 'false') return true;
    if (el.hasAttribute('tabindex') && el.getAttribute('tabindex') !== '-1') return true;
    const role = el.getAttribute('role');
    return role !== null && CLICKABLE_ROLES.has(role);
  }

  function inDragRegion(event) {
    const path = event.composedPath();
    for (let i = 0; i < path.length; i++) {
      const el = path[i];
      if (!(el instanceof Element)) continue;
      if (el.hasAttribute(ATTRIBUTE)) {
        const value = el.getAttribute(ATTRIBUTE);
        if (value === 'false') return false;
        if (value === 'deep') return true;
        if (value === '' || value === 'true') {
          if (i === 0) return true;
          continue;
        }
        continue;
      }
      if (clickable(el)) return false;
    }
    return false;
  }

  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return;
    if (!inDragRegion(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    shell.invoke(event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging')
      .catch(() => {});
  });
})();
