// In-process figure for composing a session's prompt and its preview: a session of five
// annotations with notes, tags, a session note, folder and repo, one stored screenshot each for
// five captures. One round is what the submit panel does for a render with a lock: the prompt,
// the fingerprint that checks the lock, the receipt and the preview markup.
// Usage: node bench/prompt.mjs [rounds]
import { performance } from 'node:perf_hooks';

import {
  buildPromptReceipt,
  buildSessionPrompt,
  promptFingerprint,
  renderPromptPreview,
} from '../ui/shared/prompt.js';

const ROUNDS = Number(process.argv[2] ?? 500);
const WARM_UP = 50;

const note = (i) =>
  `Note ${i + 1}: the total under the basket does not include the delivery fee & the <em>discount</em> line; ` +
  'it should read "Total (incl. delivery)" and update when the coupon is removed.';

const captures = Array.from({ length: 5 }, (_, i) => ({
  id: `capture_bench${i}`,
  title: note(i).slice(0, 40),
  preview: note(i),
  screenshotUrl: `/home/ana/.local/share/pinlo/screenshots/capture_bench${i}.png`,
  annotations: [{ id: `ann_${i}`, number: 1, kind: 'region', text: note(i), tags: i % 2 ? ['Bug', 'UX'] : [] }],
}));
const session = {
  id: 'session_bench',
  title: 'Checkout totals',
  about: 'Totals at checkout leave out the delivery fee on small screens.',
  sessionNote: '',
  projectFolder: '/home/ana/projects/shop/',
  githubRepo: 'https://github.com/acme/shop.git',
  submissionFlow: 'direct',
  contributions: [],
  captures,
};
const paths = new Map(captures.map((capture) => [capture.id, capture.screenshotUrl]));

function round() {
  const prompt = buildSessionPrompt(session, paths);
  promptFingerprint(session, 'claude');
  buildPromptReceipt(session, 'claude', paths);
  return renderPromptPreview(prompt).length;
}

const times = [];
for (let i = 0; i < WARM_UP + ROUNDS; i += 1) {
  const start = performance.now();
  round();
  if (i >= WARM_UP) times.push(performance.now() - start);
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
const prompt = buildSessionPrompt(session, paths);
console.log(`prompt compose + preview, 5 annotations (${prompt.length} characters), ${ROUNDS} rounds:`);
console.log(`  median ${at(0.5).toFixed(3)} ms · p95 ${at(0.95).toFixed(3)} ms · max ${times.at(-1).toFixed(3)} ms (goal < 5 ms)`);
