// Driven by bench/handoff.sh; see there for what is measured. Times are wall-clock milliseconds:
// the fake agent and the directly started xterm write `date +%s%N` when they run, the harness
// notes when it calls, and the back end's log line carries its own millisecond stamp.
import { spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sleep, startPinlo, waitFor } from '../tests/e2e/harness.mjs';

const RUNS = Number(process.argv[2] ?? 10);
// A prompt of a session with five annotations, about 3 KB.
const PROMPT = Array.from({ length: 5 }, (_, i) => `## Annotation ${i + 1}\nThe total under the basket `
  + `does not include the "delivery" fee & the $discount line; see \`cart.js\`. ${'Details. '.repeat(60)}`).join('\n\n');

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => `${value.toFixed(1)} ms`;
const now = () => performance.timeOrigin + performance.now();
const stampMs = async (file) => Number(BigInt((await readFile(file, 'utf8')).trim()) / 1000n) / 1000;

const records = await mkdtemp(path.join(os.tmpdir(), 'pinlo-bench-handoff-'));
const app = await startPinlo({
  extraEnv: { TERMINAL: 'xterm', PINLO_BENCH_RECORDS: records },
  beforeLaunch: async (started) => {
    const bin = path.join(started.env.HOME, '.local/bin');
    await mkdir(bin, { recursive: true });
    // Holds its prompt (the argument is there when it runs), notes the time and ends.
    await writeFile(path.join(bin, 'claude'), '#!/bin/sh\ndate +%s%N > "$PINLO_BENCH_RECORDS/agent.tmp"\n'
      + 'printf %s "$1" > "$PINLO_BENCH_RECORDS/prompt"\nmv "$PINLO_BENCH_RECORDS/agent.tmp" "$PINLO_BENCH_RECORDS/agent"\n');
    await chmod(path.join(bin, 'claude'), 0o755);
  },
});

try {
  const toAgent = [];
  const callReturn = [];
  const preparation = [];
  const handoffs = path.join(app.dataDir, 'handoffs');
  for (let run = 0; run <= RUNS; run += 1) {
    await rm(path.join(records, 'agent'), { force: true });
    const before = (await app.logText()).length;
    const start = now();
    await app.call('open_ai_cli_in_terminal', { cwd: '/tmp', cliName: 'claude', prompt: PROMPT, apiKey: 'sk-bench', title: `Pinlo bench ${run}` });
    const returned = now();
    await waitFor(() => existsSync(path.join(records, 'agent')), { timeoutMs: 20000, what: 'the fake agent' });
    if ((await readFile(path.join(records, 'prompt'), 'utf8')) !== PROMPT) throw new Error('the prompt did not arrive whole');
    const agent = await stampMs(path.join(records, 'agent'));
    const line = (await app.logText()).slice(before).split('\n').find((l) => l.includes('ai_cli_handoff.prepared'));
    const prepared = Number(line.match(/^\[(\d+)\]/)[1]);
    await waitFor(async () => (await readdir(handoffs)).length === 0,
      { what: 'the hand-off files to go' });
    if (run === 0) continue;  // the first xterm start loads fonts and the like
    toAgent.push(agent - start);
    callReturn.push(returned - start);
    preparation.push(prepared - start);
  }

  // xterm alone, started the way the back end starts it, on the same display.
  const xtermAlone = [];
  for (let run = 0; run <= RUNS; run += 1) {
    const file = path.join(records, 'xterm');
    await rm(file, { force: true });
    const start = now();
    const child = spawn('xterm', ['-T', 'bench', '-e', '/bin/sh', '-c', `date +%s%N > ${file}.tmp && mv ${file}.tmp ${file}`],
      { env: app.env, stdio: 'ignore' });
    await waitFor(() => existsSync(file), { timeoutMs: 20000, what: 'xterm' });
    const ran = await stampMs(file);
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
    if (run > 0) xtermAlone.push(ran - start);
    await sleep(50);
  }

  console.log(`terminal hand-off, ${RUNS} runs (${PROMPT.length}-byte prompt, binary ${process.env.PINLO_BINARY})`);
  console.log(`  call -> fake agent holding its prompt: median ${ms(median(toAgent))} (min ${ms(Math.min(...toAgent))}, max ${ms(Math.max(...toAgent))})`);
  console.log(`    back end's preparation (call -> "prepared" log line, ms stamps): median ${ms(median(preparation))}`);
  console.log(`    rest (terminal start-up, script, agent start): median ${ms(median(toAgent) - median(preparation))}`);
  console.log(`  call's own return (includes the terminal's failure window): median ${ms(median(callReturn))}`);
  console.log(`  xterm alone, start -> its command running: median ${ms(median(xtermAlone))} (min ${ms(Math.min(...xtermAlone))}, max ${ms(Math.max(...xtermAlone))})`);
} finally {
  await app.stop();
  await rm(records, { recursive: true, force: true });
}
