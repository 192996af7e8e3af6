// Checks ormi-url-tool's line protocol: one JSON answer per request line.
//   node tool_test.mjs <path to ormi-url-tool>
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';

const tool = process.argv[2];
const KEYS = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash'];

// [request line (raw bytes as a latin1 string where marked), expected answer]
const cases = [
  ['{"input": "ormi://channel/abc/"}', { href: 'ormi://channel/abc/', origin: 'null', protocol: 'ormi:',
    username: '', password: '', host: 'channel', hostname: 'channel', port: '', pathname: '/abc/', search: '',
    hash: '' }],
  ['{"input": "x", "base": "https://h/a/"}', { href: 'https://h/a/x' }],
  ['{"input": "x", "base": null}', { failure: true }],
  ['{"input": "https://h/"}', { href: 'https://h/' }],
  ['{"input": "x", "base": "not a url"}', { failure: true }],
  ['{"input": "http://[::1"}', { failure: true }],
  ['{"input": "https://h/\\ud800"}', { href: 'https://h/%EF%BF%BD' }],
  ['{"input": "https://h/\\udc00\\ud83d\\ude00"}', { href: 'https://h/%EF%BF%BD%F0%9F%98%80' }],
  ['{"input": "https://h/\\u0000x"}', { href: 'https://h/%00x' }],
  [Buffer.from('{"input": "https://h/\xff"}', 'latin1'), { href: 'https://h/%EF%BF%BD' }],
  ['{"base": "https://h/"}', { error: true }],
  ['{"input": 5}', { error: true }],
  ['{"input": "x", "base": 5}', { error: true }],
  ['not json', { error: true }],
  ['[1, 2]', { error: true }],
];

const request = Buffer.concat(cases.flatMap(([line]) => [Buffer.from(line), Buffer.from('\n')]));
const run = spawnSync(tool, [], { input: request });
assert.equal(run.status, 0, run.stderr.toString());
const answers = run.stdout.toString().trimEnd().split('\n').map((l) => JSON.parse(l));
assert.equal(answers.length, cases.length);

let passed = 0, failed = 0;
cases.forEach(([line, want], i) => {
  const got = answers[i];
  try {
    if (want.failure) assert.deepEqual(got, { failure: true });
    else if (want.error) assert.equal(typeof got.error, 'string');
    else {
      assert.deepEqual(Object.keys(got), KEYS);
      for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, k);
    }
    ++passed;
  } catch (e) {
    ++failed;
    console.log(`FAIL ${line}: ${e.message}`);
  }
});
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
