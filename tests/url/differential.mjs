// Differential test of ormi-url-tool against Node's built-in URL class.
//
//   node differential.mjs <path to ormi-url-tool> [count] [seed]
//
// Generates `count` inputs (with and without bases) from a fixed seed, runs
// them through Node's URL and through the tool, and compares the eleven
// components (or failure) of every case. Prints the first mismatches and a
// closing "N passed, M failed" line; exits non-zero on any mismatch.
//
// Domains go through IDNA: UTS #46 here (ICU) as in Node, so non-ASCII hosts
// are compared like the rest. NON_ASCII_HOSTS below mixes hosts that map,
// hosts that fail, A-labels that do not decode, and right-to-left labels.
//
// Node's URL (Ada 2.9) also departs from the URL Standard in a few places.
// Two of them are corrected in Node's answer before the comparison (see
// standardFromNode), so the cases that hit them still count:
//   - "^" in a path is percent-encoded by the Standard's path percent-encode
//     set ("http://h/a^b" is "http://h/a%5Eb"); Node leaves it;
//   - in an opaque path, the spaces that end the path when a "?" or "#"
//     follows are dropped ("sc:a b ?q" is "sc:a b?q"); Node keeps them.
// The cases that hit the others are dropped (see nodeDeparts) and the
// Standard's answers for them are checked in url_test.cpp instead:
//   - against a base with an opaque path, an input that does not start with
//     "#" but contains one further on parses in Node ("x#y" against
//     "about:blank" gives "about:blank/x#y"); the no scheme state fails it;
//   - in a non-special URL, a ".." segment that ends the path when there is
//     no segment left to remove does not leave the empty segment the path
//     state appends ("foo:/.." and "foo://h/a/../.." end in "/" by the
//     Standard; Node drops it);
//   - after a segment that starts with "." but is no dot segment, later "."
//     and ".." segments are sometimes kept ("http://h/x/.a/.." is
//     "http://h/x/" by the Standard, unchanged in Node);
//   - a first segment that merely starts like a drive letter ("x:0") is kept
//     by ".." in file URLs ("file:///x:0/.." is "file:///" by the Standard);
//   - IDNA: Node accepts an A-label that decodes to ASCII only ("xn--tda-",
//     "xn--ASCII-") and a label "xn--" followed by an A-label; UTS #46 fails
//     both (see the web-platform-tests comparison, wpt_node_compare.mjs).
//     In a domain with right-to-left characters, Node accepts a label that
//     starts with a left-to-right letter or an Arabic digit and breaks the
//     Bidi rule further on ("ab\u05d0.com", "a\u0661.com", "\u0661\u0662.com");
//     the Standard's CheckBidi fails them. Node's IDNA tables are also of a
//     newer Unicode version than those of the ICU this builds against, so
//     code points assigned or remapped since can differ. The generated hosts
//     keep clear of all of these.

import { spawnSync } from 'node:child_process';

const tool = process.argv[2];
const COUNT = Number(process.argv[3] ?? 4000);
const SEED = Number(process.argv[4] ?? 20240611);
if (!tool) {
  console.error('usage: node differential.mjs <ormi-url-tool> [count] [seed]');
  process.exit(2);
}

let state = SEED >>> 0;
function random() {  // mulberry32
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const int = (n) => Math.floor(random() * n);
const pick = (list) => list[int(list.length)];
const chance = (p) => random() < p;

const SCHEMES = ['http', 'https', 'HTTP', 'hTTpS', 'ws', 'wss', 'ftp', 'file', 'FILE', 'ormi', 'ORMI',
  'data', 'javascript', 'mailto', 'blob', 'about', 'foo', 'web+demo', 'a+b-c.d', 'sc', 'h1', 'git+ssh'];
const SEPARATORS = ['//', '//', '//', '/', '', '\\\\', '\\/', '/\\', '///', '////', '\\'];
const USERINFO = ['', '', '', 'user@', 'user:pass@', ':@', 'u:p:q@', 'a@b@', 'us%40er@', 'üser:pässword@',
  'a b:c"d@', '@', ':pass@', 'user:@', 'a/b@', '[x]:^|@', 'a;b=c@'];
const ASCII_HOSTS = ['example.com', 'EXAMPLE.com', 'a.b.c', 'localhost', 'LOCALHOST', 'console.solvar.dev',
  'channel', 'other', 'x', 'xn--tda.com', 'XN--ZCA.de', 'xn--', 'xn--a.com',
  '%41.com', '%C3%BC.com', '%zz.com', '%2e.com', 'a%00b', '%E2%98', 'a..b', '.a', 'a.', '.',
  '1.2.3.4', '0x7f.1', '0177.0.0.1', '0x7F.0.0.1', '4294967295', '4294967296', '0x100000000', '1.2.3.256',
  '256.1.1.1', '1.2.3', '1.2', '0', '08', '09.1', '0x', '0x.0x', '00x1', '1.2.3.4.', '1.2.3.4..', '1..2.3',
  'foo.1', 'foo.0x1', 'foo.09', '1.foo', '0xffffffff', '1.0xffffff', '1.2.0xffff', '999999999999999999999',
  '[::1]', '[::]', '[1:2:3:4:5:6:7:8]', '[1::8]', '[0:0:0:0:0:0:0:1]', '[::ffff:1.2.3.4]', '[::1.2.3.4]',
  '[1:2:3:4:5:6:1.2.3.4]', '[1:0:0:2:0:0:0:3]', '[1:0:0:0:2:0:0:3]', '[::1:0:0:0]', '[FFFF::]',
  '[0:0:1:0:0:1:0:0]', '[1:2::3:4:5:6:7:8]', '[:1]', '[1:]', '[::1.2.3]', '[::1.2.3.4.5]', '[::01.2.3.4]',
  '[::1.2.3.256]', '[1:2:3:4:5:6:7:8:9]', '[1::2::3]', '[g::]', '[::1', '::1]', '[12345::]', '[::1%251]',
  'a b', 'a<b', 'a^b', 'a|b', 'a%b', 'a\u007fb', 'a_b', 'a*b', '-a.com', 'a-.com', 'ab--c.com', 'a$b',
  "a'b", 'a"b', 'a{b}', 'a`b', 'a~b', 'a!b', 'a=b', 'a,b', 'a;b', 'a&b', 'a+b', '', 'ex%2Fample'];
// Non-ASCII hosts and A-labels, mapped by IDNA or failed by it.
const NON_ASCII_HOSTS = ['ü.com', 'ÜBER.com', 'faß.de', 'ｅｘａｍｐｌｅ.com', 'ü。com', 'мойдомен.рф', '例え.テスト',
  'مثال.com', 'a.מבחן.com', 'ﬀ.com', 'bücher.example', '日本語.jp', 'ü..com', '.ü.com', 'ü.com.',
  'a\u200cb.com', '０x７f.１', 'ü.0x5', 'ü b.com', '\ufffd.com', 'exa\u00admple.com', 'ü%zz.com', 'a\u0301.com',
  '☃.com', 'xn--n3h.com', '😀.example', 'ü-.com', '-ü.com', 'üb--c.com', 'ü"', 'xn--0tda',
  '1.\u064a', '\u0627\u0661.com', '\u05d0b.com', 'a\u200db.com', '\u0915\u094d\u200d.in',
  'ü'.repeat(70) + '.com', 'xn--zca.xn--tda', 'XN--TDA.com', 'ü.xn--abc', 'ꓹ.com', '\u00df\u03c2.gr'];
const PORTS = ['', '', '', '', ':', ':80', ':443', ':21', ':8080', ':0', ':00080', ':65535', ':65536',
  ':99999999999', ':8a', ':-1', ': 80', ':0443'];
const SEGMENTS = ['a', 'b', 'dir', '..', '.', '%2e', '%2E', '.%2e', '%2e.', '%2E%2e', '...', 'C:', 'C|', 'c:',
  'C%3A', 'a b', 'é', '日本', '%zz', '%41', 'a^b', 'a`b', '{x}', 'a|b', '[x]', 'a\\b', "'", '"', '<>',
  '\u0000', '\u0001', '\u007f', 'a;b', 'a=b', "~!$&()*+,;=:@", '\ud800', '\uffff', '\ufeff', '?', '#',
  '%', 'x%2Fy', '𠀋', '\u00a0'];
const QUERIES = ['', '', '?', '?a=b', "?a b'c\"d", '?ü', '?a=1&b=2', '?%zz', '?\u0000', '?`{}|^', "?'",
  '??', '?<>', '?\ud83d', '?a\\b', '?#'];
const FRAGMENTS = ['', '', '#', '#a', '#a b', '#`', '#<>"', '#ü', '##', '#\u0000', '#%zz', '#{}|^', '#?x',
  '#\udc00', "#'"];
const NOISE = ['\t', '\n', '\r', ' ', '\u0000', '\u001f', '\\', '/', '@', ':', '#', '?', '%', '.', '[', ']',
  '|', '^', 'a', '0', '%2e', '//', '\\\\'];
const EDGES = ['', ' ', '\u0000', '\u001f', '\t', '\n', ' \t', '\u0001\u0020'];

const BASES = ['http://example.com/a/b/c?q#f', 'https://user:pw@example.com:8443/dir/file?x',
  'file:///C:/dir/file', 'file:///home/user/x', 'file://host/share/x', 'file:///', 'ormi://channel/abc/',
  'foo://host/a/b', 'foo:/a/b', 'foo:', 'sc:opaque?q#f', 'mailto:x@y', 'data:text/plain,x', 'about:blank',
  'http://[::1]:8080/x/', 'https://console.solvar.dev/app/', 'ws://h/', 'blob:https://a.com/uuid',
  'not a url', 'http://a/b/c/d;p?q', 'foo://', 'file://localhost/C|/x'];
const RELATIVE = ['', '/', '//', '///', '//host/x', '//host', '?q', '#f', '..', '../..', '../../../x',
  'a/b', './a', '\\x', '\\\\x\\y', 'C:/x', 'C|', '/C|/x', '//C:/', 'file:x', 'file:/x', 'file:C:/x',
  'http:x', 'http:/x', 'https:x', 'foo:x', 'g;x?y#s', ';x', '.', '%2e%2E/x', '//user@h:81', 'x:',
  '/..//a', './/p', '/.//p', 'ormi:x'];

function segmentPath() {
  let p = '';
  const n = int(4);
  for (let i = 0; i < n; ++i) p += '/' + pick(SEGMENTS) + (chance(0.2) ? pick(SEGMENTS) : '');
  if (chance(0.15)) p += '/';
  return p;
}

function absolute() {
  const scheme = pick(SCHEMES);
  if (chance(0.15)) {  // an opaque-path style URL
    return scheme + ':' + pick(['', ' ', 'x', 'text/plain,hi', 'a b ', 'ü', '%zz', '\\x', 'x/y/../z'])
      + pick(SEGMENTS) + pick(QUERIES) + pick(FRAGMENTS);
  }
  const host = chance(0.12) ? pick(NON_ASCII_HOSTS) : pick(ASCII_HOSTS);
  return scheme + ':' + pick(SEPARATORS) + pick(USERINFO) + host + pick(PORTS) + segmentPath()
    + pick(QUERIES) + pick(FRAGMENTS);
}

function relative() {
  let r = pick(RELATIVE);
  if (chance(0.5)) r += segmentPath();
  if (chance(0.3)) r += pick(QUERIES) + pick(FRAGMENTS);
  return r;
}

// A string of code points that matter to the parser, for inputs no template covers.
const SOUP = [...'/\\:@?#[].%|^ \t\n"<>`{}\'~=;&+,$!*()-_ab0179xfXF', '%2e', '%2E', '..', '::', '0x', 'é',
  '\u0000', '\u007f', '\u00a0', '\ud800'];
function soup() {
  let s = chance(0.7) ? pick(SCHEMES) + ':' : '';
  const n = int(24);
  for (let i = 0; i < n; ++i) s += pick(SOUP);
  return s;
}

function mutate(s) {
  const chars = [...s];
  const n = int(3);
  for (let i = 0; i < n; ++i) chars.splice(int(chars.length + 1), 0, pick(NOISE));
  let out = chars.join('');
  if (chance(0.15)) out = pick(EDGES) + out + pick(EDGES);
  return out;
}

// The shell's own links and service URLs.
const FIXED = [
  { input: 'ormi://channel/abc/' },
  { input: 'ormi://other/x' },
  { input: 'ORMI://x' },
  { input: 'ormi://channel/abc/?x=1#top' },
  { input: 'ormi:channel/abc' },
  { input: 'ormi://' },
  { input: "https://console.solvar.dev/app?ch=a b'c\"dé" },
  { input: 'https://console.solvar.dev/api/desktop/latest?target=linux&arch=x86_64&current=0.2.9' },
  { input: 'https://console.solvar.dev/api/desktop/%7B%7Btarget%7D%7D?v={{current_version}}' },
  { input: 'http://127.0.0.1:47443/app' },
  { input: 'https://127.0.0.1:47443/' },
  { input: 'http://proxy.local:3128' },
  { input: 'socks5://user:secret@proxy.local:1080' },
  { input: 'https://staging.console.solvar.dev/app/#/channel/abc' },
  { input: '/app?ch=x', base: 'https://console.solvar.dev/' },
  { input: '../latest', base: 'https://console.solvar.dev/api/desktop/x' },
];

const KEYS = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash'];
function expected({ input, base }) {
  let u;
  try {
    u = base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    return { failure: true };
  }
  const out = {};
  for (const k of KEYS) out[k] = u[k];
  return out;
}

// Node's answer with the two departures that can be corrected put right (see
// the note above).
function standardFromNode(c) {
  const out = expected(c);
  if (out.failure) return out;
  if (hasOpaquePath(out)) {
    const rest = out.href.slice(out.protocol.length + out.pathname.length);
    if (/^[?#]/.test(rest) && out.pathname.endsWith(' ')) {
      out.pathname = out.pathname.replace(/ +$/, '');
      out.href = out.protocol + out.pathname + rest;
    }
  } else if (out.pathname.includes('^')) {
    // The path's place in href: after "//" and the authority when there is
    // one, or after the "/." that keeps a path starting with "//" a path.
    let at = out.protocol.length;
    if (out.href.startsWith('//', at)) at = out.href.indexOf('/', at + 2);
    else if (out.href.startsWith('/.//', at)) at += 2;
    if (!out.href.startsWith(out.pathname, at)) throw new Error(`no path in ${out.href}`);
    const pathname = out.pathname.replaceAll('^', '%5E');
    out.href = out.href.slice(0, at) + pathname + out.href.slice(at + out.pathname.length);
    out.pathname = pathname;
  }
  return out;
}

const SPECIAL = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:']);
function hasOpaquePath(u) {
  return !SPECIAL.has(u.protocol) && u.host === '' && !u.pathname.startsWith('/') &&
    !u.href.startsWith(u.protocol + '//');
}
const DOT_SEGMENT = /^(\.|%2e){1,2}$/i;
// True for the cases where Node is known to depart from the Standard (above).
function nodeDeparts({ input, base }, result) {
  const cleaned = input.replace(/[\t\n\r]/g, '').replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '');
  let baseUrl = null;
  try { if (base !== undefined) baseUrl = new URL(base); } catch { return false; }
  if (baseUrl && hasOpaquePath(baseUrl) && !cleaned.startsWith('#') && cleaned.includes('#') &&
      !/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(cleaned)) return true;
  if (result.failure) return false;
  const segments = cleaned.replace(/^[a-zA-Z][a-zA-Z0-9+.-]*:/, '').split(/[?#]/)[0].split(/[\/\\]/);
  if (!SPECIAL.has(result.protocol) && segments.length > 0 && DOT_SEGMENT.test(segments.at(-1)) &&
      !/^(\.|%2e)$/i.test(segments.at(-1))) return true;
  let odd = false;
  for (const s of segments) {
    if (DOT_SEGMENT.test(s) && odd) return true;
    if (!DOT_SEGMENT.test(s) && (/^(\.|%2e)/i.test(s) || /^[a-z][:|]./i.test(s))) odd = true;
  }
  return false;
}

const cases = [...FIXED];
let droppedNode = 0;
while (cases.length < COUNT) {
  const kind = random();
  let c;
  if (kind < 0.45) c = { input: chance(0.6) ? mutate(absolute()) : absolute() };
  else if (kind < 0.55) c = chance(0.7) ? { input: soup() } : { input: soup(), base: pick(BASES) };
  else if (kind < 0.9) c = { input: chance(0.5) ? mutate(relative()) : relative(), base: pick(BASES) };
  else c = { input: mutate(absolute()), base: pick(BASES) };
  const result = expected(c);
  if (nodeDeparts(c, result)) ++droppedNode;
  else cases.push(c);
}

const request = cases.map((c) => JSON.stringify(c.base === undefined ? { input: c.input } : c)).join('\n') + '\n';
const run = spawnSync(tool, [], { input: request, maxBuffer: 1 << 30 });
if (run.status !== 0 || run.error) {
  console.error('ormi-url-tool failed:', run.error ?? run.stderr.toString());
  process.exit(1);
}
const answers = run.stdout.toString().split('\n').filter((l) => l.length > 0);
if (answers.length !== cases.length) {
  console.error(`expected ${cases.length} answers, got ${answers.length}`);
  process.exit(1);
}

let passed = 0, failed = 0;
for (let i = 0; i < cases.length; ++i) {
  const want = standardFromNode(cases[i]);
  const got = JSON.parse(answers[i]);
  const same = JSON.stringify(want) === JSON.stringify(got);
  if (same) { ++passed; continue; }
  if (++failed <= Number(process.env.URL_DIFF_SHOW ?? 40)) {
    console.log('MISMATCH', JSON.stringify(cases[i]));
    for (const k of new Set([...Object.keys(want), ...Object.keys(got)])) {
      if (want[k] !== got[k]) console.log(`  ${k}: node=${JSON.stringify(want[k])} tool=${JSON.stringify(got[k])}`);
    }
  }
}
console.log(`(left out of the corpus: ${droppedNode} where Node departs from the Standard)`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
