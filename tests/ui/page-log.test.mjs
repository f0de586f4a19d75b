import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installFakePage } from './fake-page.mjs';
import {
  appendRecentLine,
  formatFieldValue,
  mainLogLine,
  pipelineLogText,
} from '../../ui/shared/log-format.js';

const page = installFakePage();
const { logOverlay, logPipeline, logWorkspace } = await import('../../ui/shared/page-log.js');
console.log = () => {};

const ISO = '2026-05-01T18:00:00.000Z';

test('main page lines: texts as they are, other values as JSON', () => {
  const cases = [
    [{}, `[${ISO}] workspace_x`],
    [undefined, `[${ISO}] workspace_x`],
    [{ a: 'two words', n: 3, ok: true, none: null, u: undefined, o: { k: [1] } },
      `[${ISO}] workspace_x a=two words n=3 ok=true none=null u=undefined o={"k":[1]}`],
  ];
  for (const [fields, expected] of cases) assert.equal(mainLogLine(ISO, 'workspace_x', fields), expected);
  const cyclic = {};
  cyclic.self = cyclic;
  assert.equal(formatFieldValue(cyclic), '[object Object]');
});

test('pipeline lines: null as "null", values converted to text', () => {
  assert.equal(pipelineLogText('crop_start'), 'annotation.pipeline crop_start');
  assert.equal(pipelineLogText('crop_done', { w: 10, url: null, ok: false }),
    'annotation.pipeline crop_done w=10 url=null ok=false');
});

test('after 60 overlay lines storage holds exactly the last 50', () => {
  for (let i = 1; i <= 60; i += 1) logOverlay(`overlay.line n=${i}`);
  const stored = JSON.parse(globalThis.localStorage.getItem('pinlo-overlay-debug'));
  assert.equal(stored.length, 50);
  assert.match(stored[0], /^\[\d{4}-\d\d-\d\dT[\d:.]+Z\] overlay\.line n=11$/);
  assert.match(stored[49], /overlay\.line n=60$/);
  assert.deepEqual(appendRecentLine(['a'], 'b', 1), ['b']);
});

test('writers send one command each and never throw, even when the back end rejects', async () => {
  page.sent.length = 0;
  page.answer = async () => {
    throw new Error('bridge down');
  };
  logWorkspace('workspace_send_start', { target: 'claude' });
  logPipeline('finish', { annotations: 2 });
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(page.sent.map((m) => [m.command, m.args.scope]), [
    ['append_overlay_debug_log', 'workspace'],
    ['append_overlay_debug_log', 'overlay'],
  ]);
  assert.match(page.sent[0].args.message, /^\[[^\]]+\] workspace_send_start target=claude$/);
  assert.match(page.sent[1].args.message, /^\[[^\]]+\] annotation\.pipeline finish annotations=2$/);

  const saved = globalThis.webkit;
  delete globalThis.webkit;
  assert.doesNotThrow(() => logWorkspace('workspace_no_bridge'));
  globalThis.webkit = saved;
});
