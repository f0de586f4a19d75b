import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installFakePage } from './fake-page.mjs';

const page = installFakePage();
const { invoke, listen, emit } = await import('../../ui/shared/bridge.js');

test('invoke sends the command and decodes the JSON answer', async () => {
  page.answer = async () => JSON.stringify({ displays: [], windows: [] });
  assert.deepEqual(await invoke('list_capture_sources'), { displays: [], windows: [] });
  assert.deepEqual(page.sent.at(-1), { kind: 'invoke', command: 'list_capture_sources', args: {} });

  page.answer = async () => 'null';
  assert.equal(await invoke('hide_overlay', null), null);
  assert.deepEqual(page.sent.at(-1).args, {});
});

test('a rejection reaches the caller as the back end text, whatever WebKit wraps it in', async () => {
  for (const thrown of [new Error('Failed: no way'), 'Failed: no way']) {
    page.answer = async () => {
      throw thrown;
    };
    await assert.rejects(invoke('open_url', { url: 'x' }), (reason) => reason === 'Failed: no way');
  }
});

test('listen receives only its event until removed; a failing listener does not stop others', async () => {
  const seen = [];
  const original = console.error;
  console.error = () => {};
  const stopFailing = listen('go-home', () => {
    throw new Error('listener bug');
  });
  const stop = listen('go-home', ({ payload }) => seen.push(payload));
  page.deliver('go-home', null);
  page.deliver('enter-session-mode', null);
  stop();
  stopFailing();
  page.deliver('go-home', 'after');
  console.error = original;
  assert.deepEqual(seen, [null]);
});

test('emit goes through the shell as an event message', async () => {
  page.answer = async () => 'null';
  await emit('request-sessions');
  assert.deepEqual(page.sent.at(-1), { kind: 'emit', event: 'request-sessions', payload: null });
});
