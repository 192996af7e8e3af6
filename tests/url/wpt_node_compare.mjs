// The web-platform-tests URL data (wpt/) through Node's URL class and through
// ormi-url-tool, with the upstream harness's checks (as url_wpt_test.cpp runs
// them on the library):
//
//   node wpt_node_compare.mjs <path to ormi-url-tool> [--list]
//
// Prints, per file, how many cases each passes, and fails (exit 1) when the
// tool passes fewer than Node on any file or fails a case Node passes on
// urltestdata.json or toascii.json. --list prints every case either fails.

import { readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const tool = process.argv[2];
const list = process.argv.includes('--list');
if (!tool) {
  console.error('usage: node wpt_node_compare.mjs <ormi-url-tool> [--list]');
  process.exit(2);
}
const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'wpt');
const load = (name) => JSON.parse(readFileSync(path.join(dir, name), 'utf8')).filter((e) => typeof e === 'object');

const KEYS = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash'];
function nodeParse({ input, base }) {
  try {
    const u = base === undefined || base === null ? new URL(input) : new URL(input, base);
    const out = {};
    for (const k of KEYS) out[k] = u[k];
    return out;
  } catch {
    return { failure: true };
  }
}
function toolParse(requests) {
  const body = requests.map((r) => JSON.stringify(r)).join('\n') + '\n';
  const run = spawnSync(tool, [], { input: body, maxBuffer: 1 << 28 });
  if (run.status !== 0 || run.error) throw new Error('ormi-url-tool failed: ' + (run.error ?? run.stderr));
  return run.stdout.toString().split('\n').filter((l) => l).map((l) => JSON.parse(l));
}

// The URL constructor test's checks; origin too where the data gives it.
function urlCaseOk(test, got) {
  if (test.failure) return got.failure === true;
  if (got.failure) return false;
  for (const k of KEYS) if (k in test && test[k] !== got[k]) return false;
  if ('searchParams' in test && new URLSearchParams(got.search).toString() !== test.searchParams) return false;
  return true;
}
// The toascii and IdnaTestV2 tests' checks on "https://<input>/x".
const encodeHostEnd = (s) => [...s].map((c) => (':/?#\\'.includes(c) ? encodeURIComponent(c) : c)).join('');
function hostRequest(test) { return { input: `https://${encodeHostEnd(test.input)}/x` }; }
function hostCaseOk(test, got) {
  if (test.output === null) return got.failure === true;
  return !got.failure && got.host === test.output && got.hostname === test.output && got.pathname === '/x' &&
    got.href === `https://${test.output}/x`;
}

const suites = [
  { file: 'urltestdata.json', cases: load('urltestdata.json'), request: (t) => ({ input: t.input, base: t.base }),
    ok: urlCaseOk, strict: true },
  { file: 'toascii.json', cases: load('toascii.json'), request: hostRequest, ok: hostCaseOk, strict: true },
  { file: 'IdnaTestV2.json', cases: load('IdnaTestV2.json').filter((t) => t.input !== ''), request: hostRequest,
    ok: hostCaseOk, strict: false },
];

let bad = false;
let toolTotal = 0, nodeTotal = 0, total = 0;
for (const s of suites) {
  const requests = s.cases.map(s.request);
  const toolAnswers = toolParse(requests);
  let nodePassed = 0, toolPassed = 0;
  const onlyNode = [], onlyTool = [], neither = [];
  s.cases.forEach((t, i) => {
    const n = s.ok(t, nodeParse(requests[i]));
    const o = s.ok(t, toolAnswers[i]);
    nodePassed += n;
    toolPassed += o;
    const label = JSON.stringify(t.input) + ('base' in t ? ' against ' + JSON.stringify(t.base) : '') +
      (t.comment ? ` (${t.comment})` : '');
    if (n && !o) onlyNode.push(label);
    else if (o && !n) onlyTool.push(label);
    else if (!n && !o) neither.push(label);
  });
  console.log(`${s.file}: ${s.cases.length} cases; ormi-url-tool passes ${toolPassed}, Node ${process.version} ` +
    `passes ${nodePassed} (tool only ${onlyTool.length}, Node only ${onlyNode.length}, neither ${neither.length})`);
  if (list) {
    for (const l of onlyNode) console.log('  fails in the tool only:', l);
    for (const l of onlyTool) console.log('  fails in Node only:', l);
    for (const l of neither) console.log('  fails in both:', l);
  }
  if (toolPassed < nodePassed || (s.strict && onlyNode.length > 0)) {
    bad = true;
    for (const l of onlyNode.slice(0, 20)) console.log('  fails in the tool, passes in Node:', l);
  }
  toolTotal += toolPassed;
  nodeTotal += nodePassed;
  total += s.cases.length;
}
console.log(`all files: ormi-url-tool passes ${toolTotal} of ${total} cases, Node ${nodeTotal}`);
process.exit(bad ? 1 : 0);
