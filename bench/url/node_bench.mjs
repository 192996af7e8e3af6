// The Node side of the URL benchmark: parses and serializes every corpus line
// with the built-in URL class, `rounds` times, and prints the best round's
// nanoseconds per URL.
//   node node_bench.mjs <corpus> <rounds>
import { readFileSync } from 'node:fs';

const [corpusPath, roundsArg] = process.argv.slice(2);
const cases = readFileSync(corpusPath, 'utf8').split('\n').filter((l) => l.length > 0).map((l) => l.split('\t'));
const rounds = Number(roundsArg ?? 20);

function round() {
  let bytes = 0;
  for (const [input, base] of cases) {
    try {
      bytes += (base === undefined ? new URL(input) : new URL(input, base)).href.length;
    } catch {
      bytes += 1;
    }
  }
  return bytes;
}

for (let i = 0; i < 5; ++i) round();  // let the JIT settle
let best = Infinity, check = 0;
for (let i = 0; i < rounds; ++i) {
  const start = process.hrtime.bigint();
  check += round();
  best = Math.min(best, Number(process.hrtime.bigint() - start) / cases.length);
}
console.log(`${best.toFixed(1)} ${check}`);
