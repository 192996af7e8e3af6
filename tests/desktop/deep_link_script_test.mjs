// Runs the deep-link page script against a recording stand-in of
// window.__shell and checks what each of its functions asks the shell for.
import { readFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import vm from 'node:vm';

const calls = [];
const listeners = [];
const shell = {
  invoke: (cmd, args) => {
    calls.push([cmd, args]);
    return Promise.reject(`Command ${cmd} not allowed by ACL`);
  },
  event: {
    listen: async (name, handler) => {
      listeners.push([name, handler]);
      return () => {};
    },
  },
  services: {},
};
const window = { __shell: shell };
// Objects made inside the script's context have that context's prototypes.
const plain = (v) => JSON.parse(JSON.stringify(v === undefined ? null : v));
vm.runInNewContext(readFileSync(process.argv[2], 'utf8'), { window });

const dl = shell.services.deepLink;
assert.ok(Object.isFrozen(dl));
assert.deepEqual(plain(Object.keys(dl).sort()), ['getCurrent', 'isRegistered', 'onOpenUrl', 'register', 'unregister']);

const refusals = await Promise.allSettled([dl.getCurrent(), dl.isRegistered('ormi'), dl.register('ormi'), dl.unregister('ormi')]);
assert.deepEqual(plain(calls), [
  ['plugin:deep-link|get_current', null],
  ['plugin:deep-link|is_registered', { protocol: 'ormi' }],
  ['plugin:deep-link|register', { protocol: 'ormi' }],
  ['plugin:deep-link|unregister', { protocol: 'ormi' }],
]);
assert.ok(refusals.every((r) => r.status === 'rejected'));

const seen = [];
const stop = await dl.onOpenUrl((urls) => seen.push(urls));
assert.equal(typeof stop, 'function');
assert.equal(listeners.length, 1);
assert.equal(listeners[0][0], 'deep-link://new-url');
listeners[0][1]({ event: 'deep-link://new-url', id: 7, payload: ['ormi://channel/abc'] });
assert.deepEqual(plain(seen), [['ormi://channel/abc']]);

// Without the bridge (a plain browser) the script does nothing.
vm.runInNewContext(readFileSync(process.argv[2], 'utf8'), { window: {} });
console.log('deep-link page script: ok');
