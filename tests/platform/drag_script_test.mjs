// Runs the drag handle page script against stand-ins of the DOM and of
// window.__shell: for each press it checks whether the window was asked to
// move (or to toggle maximization) and whether the page kept the press.
import { readFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import vm from 'node:vm';

const source = readFileSync(process.argv[2], 'utf8');

class Element {
  constructor(tagName, attributes = {}) {
    this.tagName = tagName;
    this.attributes = attributes;
  }
  hasAttribute(name) { return Object.prototype.hasOwnProperty.call(this.attributes, name); }
  getAttribute(name) { return this.hasAttribute(name) ? this.attributes[name] : null; }
}

const calls = [];
const listeners = [];
const window = { __shell: { invoke: (...args) => { calls.push(args); return Promise.resolve(null); } } };
const document = { addEventListener: (type, fn) => listeners.push([type, fn]) };
vm.runInNewContext(source, { window, document, Element });
assert.deepEqual(listeners.map(([type]) => type), ['mousedown']);
const onMouseDown = listeners[0][1];

const REGION = 'data-shell-drag-region';
// el('div', 'deep') marks a region; el('div') is a plain element; el('div', null, {role: 'tab'}).
const el = (tag, region, attributes = {}) =>
  new Element(tag, region === undefined || region === null ? attributes : { ...attributes, [REGION]: region });

// Presses a path (target first, then its ancestors up to the document and the
// window, which are not elements); answers the command asked for, or null.
function press(path, { button = 0, detail = 1 } = {}) {
  calls.length = 0;
  const event = {
    button,
    detail,
    prevented: false,
    stopped: false,
    composedPath: () => [...path, document, window],
    preventDefault() { this.prevented = true; },
    stopImmediatePropagation() { this.stopped = true; },
  };
  onMouseDown(event);
  assert.ok(calls.length <= 1);
  const command = calls.length ? calls[0] : null;
  // The page keeps every press that does not move the window, and loses every one that does.
  assert.equal(event.prevented, command !== null);
  assert.equal(event.stopped, command !== null);
  if (command) assert.equal(command.length, 1, 'window commands are sent without arguments');
  return command && command[0];
}

const MOVE = 'plugin:window|start_dragging';
const TOGGLE = 'plugin:window|internal_toggle_maximize';

const cases = [
  // [description, path (target first), expected command]
  ['empty value, the element itself', [el('div', '')], MOVE],
  ['"true", the element itself', [el('div', 'true')], MOVE],
  ['"deep", the element itself', [el('div', 'deep')], MOVE],
  ['"false", the element itself', [el('div', 'false')], null],
  ['empty value, a child', [el('span'), el('div', '')], null],
  ['"true", a child', [el('span'), el('div', 'true')], null],
  ['"deep", a grandchild', [el('span'), el('p'), el('div', 'deep')], MOVE],
  ['"false" inside "deep"', [el('span'), el('div', 'false'), el('div', 'deep')], null],
  ['"deep" inside "false"', [el('span'), el('div', 'deep'), el('div', 'false')], MOVE],
  ['an unknown value is passed over', [el('span', 'yes'), el('div', 'deep')], MOVE],
  ['an unknown value alone', [el('div', 'yes')], null],
  ['"true" target inside "false"', [el('div', 'true'), el('div', 'false')], MOVE],
  ['no attribute anywhere', [el('span'), el('div')], null],
  ['a button with its own attribute', [el('BUTTON', '')], MOVE],
  ['a button with "deep"', [el('span'), el('BUTTON', 'deep')], MOVE],
  ['inside a button inside "deep"', [el('span'), el('BUTTON'), el('div', 'deep')], null],
  ['"deep" inside a button', [el('span'), el('div', 'deep'), el('BUTTON')], MOVE],
  ...['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY'].map((tag) =>
    [`${tag} inside "deep"`, [el(tag), el('div', 'deep')], null]),
  ['DIV (not clickable) inside "deep"', [el('DIV'), el('div', 'deep')], MOVE],
  ['contenteditable=""', [el('div', null, { contenteditable: '' }), el('div', 'deep')], null],
  ['contenteditable="true"', [el('div', null, { contenteditable: 'true' }), el('div', 'deep')], null],
  ['contenteditable="false"', [el('div', null, { contenteditable: 'false' }), el('div', 'deep')], MOVE],
  ['tabindex="0"', [el('div', null, { tabindex: '0' }), el('div', 'deep')], null],
  ['tabindex=""', [el('div', null, { tabindex: '' }), el('div', 'deep')], null],
  ['tabindex="-1"', [el('div', null, { tabindex: '-1' }), el('div', 'deep')], MOVE],
  ...['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'].map((role) =>
    [`role=${role} inside "deep"`, [el('div', null, { role }), el('div', 'deep')], null]),
  ['role=presentation inside "deep"', [el('div', null, { role: 'presentation' }), el('div', 'deep')], MOVE],
  ['role=Button (another case) inside "deep"', [el('div', null, { role: 'Button' }), el('div', 'deep')], MOVE],
];
for (const [description, path, expected] of cases) {
  assert.equal(press(path), expected, description);
}

// Only the primary button, once or twice: a double press toggles maximization.
const region = [el('div', 'deep')];
const presses = [
  [{ button: 0, detail: 1 }, MOVE],
  [{ button: 0, detail: 2 }, TOGGLE],
  [{ button: 0, detail: 3 }, null],
  [{ button: 0, detail: 0 }, null],
  [{ button: 1, detail: 1 }, null],
  [{ button: 2, detail: 1 }, null],
  [{ button: 2, detail: 2 }, null],
];
for (const [init, expected] of presses) {
  assert.equal(press(region, init), expected, JSON.stringify(init));
}
assert.equal(press([el('BUTTON'), el('div', 'deep')], { detail: 2 }), null, 'double press on a button');

// Without the bridge (a plain browser) the script does nothing.
const bare = [];
vm.runInNewContext(source, { window: {}, document: { addEventListener: (t) => bare.push(t) }, Element });
assert.deepEqual(bare, []);
console.log(`drag handle page script: ${cases.length + presses.length + 1} cases ok`);
