// Writes corpus.txt, the URL benchmark's input: one URL per line, optionally
// followed by a tab and the base it is parsed against. The mix follows what
// the shell parses: service and page URLs, deep links, update endpoints,
// proxy URLs, links inside pages, and some of everything else.
//   node make_corpus.mjs > corpus.txt
let state = 7;
const random = () => ((state = (state * 1103515245 + 12345) >>> 0) >>> 8) / 16777216;
const pick = (a) => a[Math.floor(random() * a.length)];
const digits = (n) => Array.from({ length: n }, () => Math.floor(random() * 10)).join('');
const word = () => pick(['app', 'channel', 'settings', 'docs', 'api', 'v1', 'v2', 'users', 'profile', 'static',
  'assets', 'img', 'js', 'css', 'search', 'news', 'item', 'about', 'help', 'login', 'auth', 'callback']);

const channels = ['general', 'release-notes', 'a b\'c"dé', 'team alpha', 'Δelta', 'ops/oncall', 'x', 'été 2024'];
const webHosts = ['www.example.com', 'example.org', 'api.github.com', 'cdn.jsdelivr.net', 'fonts.googleapis.com',
  'login.microsoftonline.com', 'docs.rs', 'en.wikipedia.org', 'news.ycombinator.com', 'accounts.google.com',
  'static.solvar.dev', 'console.solvar.dev', 'staging.console.solvar.dev', 'localhost:3000', '127.0.0.1:47443'];
const lines = [];
for (let i = 0; i < 5000; ++i) {
  const r = random();
  if (r < 0.25) {
    const ch = pick(channels);
    lines.push(pick([
      `https://console.solvar.dev/app?ch=${ch}`,
      `https://console.solvar.dev/app/${word()}/${digits(6)}`,
      `https://console.solvar.dev/api/${word()}/${word()}?id=${digits(8)}&lang=en`,
      `https://console.solvar.dev/app#/channel/${digits(4)}`,
    ]));
  } else if (r < 0.40) {
    lines.push(pick([
      `ormi://channel/${digits(5)}/`,
      `ormi://channel/abc/${word()}?from=notification&id=${digits(6)}`,
      `ormi://other/${word()}`,
      `ORMI://x`,
      `ormi://channel/${pick(channels)}/`,
    ]));
  } else if (r < 0.50) {
    lines.push(`https://console.solvar.dev/api/desktop/latest?target=${pick(['linux', 'darwin', 'windows'])}` +
      `&arch=${pick(['x86_64', 'aarch64'])}&current=0.${digits(1)}.${digits(1)}`);
  } else if (r < 0.55) {
    lines.push(pick(['http://proxy.corp.example:3128', 'http://user:secret@proxy.local:8080/',
      'socks5://10.1.2.3:1080', 'https://[::1]:8443/', 'http://192.168.0.10:3128']));
  } else if (r < 0.85) {
    let u = `https://${pick(webHosts)}`;
    const depth = Math.floor(random() * 5);
    for (let d = 0; d < depth; ++d) u += '/' + (random() < 0.3 ? digits(4) : word());
    if (random() < 0.2) u += '.html';
    if (random() < 0.4) u += `?utm_source=${word()}&utm_medium=email&q=${word()}+${word()}`;
    if (random() < 0.15) u += `#${word()}`;
    lines.push(u);
  } else if (r < 0.95) {
    const base = pick(['https://console.solvar.dev/app/', 'https://www.example.com/docs/guide/intro.html',
      'ormi://channel/abc/']);
    lines.push(pick([`/${word()}/${word()}`, `../${word()}.html`, `${word()}?page=${digits(1)}`, `#${word()}`,
      `./${word()}/`, `//cdn.example.net/${word()}.js`]) + '\t' + base);
  } else {
    lines.push(pick(['mailto:support@solvar.dev', 'data:text/plain,hello%20world', 'file:///home/user/Downloads/a.txt',
      'blob:https://console.solvar.dev/4f1c2b8e-1d2a-4c55-9d7e-0c1b2a3d4e5f', 'javascript:void(0)',
      'https://bücher.example/katalog', 'http://0x7f.1/', 'wss://relay.solvar.dev/socket?v=2', 'about:blank']));
  }
}
process.stdout.write(lines.join('\n') + '\n');
