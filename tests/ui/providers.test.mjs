import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  applyProviderConfig,
  connectedProviderCount,
  initialProviderMemory,
  isProviderReady,
  isTransientVerificationError,
  providerConfigPayload,
  recheckOutcome,
  restoreConnection,
  verificationRequest,
} from '../../ui/shared/providers.js';

test('a provider is ready only with a connection of one of its own methods', () => {
  const cases = [
    ['claude', { connected: true, method: 'oauth' }, true],
    ['claude', { connected: true, method: 'api_key' }, true],
    ['claude', { connected: true, method: 'installed' }, false],
    ['claude', { connected: false, method: 'oauth' }, false],
    ['claude', { connected: 'true', method: 'oauth' }, false],
    ['codex', { connected: true, method: 'api_key' }, true],
    ['codex', { connected: true, method: 'oauth' }, false],
    ['cursor', { connected: true, method: 'installed' }, true],
    ['cursor', null, false],
    ['other', { connected: true, method: 'api_key' }, false],
  ];
  for (const [provider, connection, ready] of cases) {
    assert.equal(isProviderReady(provider, connection), ready, `${provider} ${JSON.stringify(connection)}`);
  }
  assert.equal(connectedProviderCount({
    claude: { connected: true, method: 'oauth' }, codex: { connected: true, method: 'oauth' }, cursor: { connected: true, method: 'installed' },
  }), 2);
  assert.equal(connectedProviderCount(undefined), 0);
});

test('a stored connection marked connected without a method gets the provider\'s usual one', () => {
  assert.deepEqual(restoreConnection('claude', { connected: true }), { connected: true, method: 'oauth' });
  assert.deepEqual(restoreConnection('codex', { connected: true, method: null }), { connected: true, method: 'api_key' });
  assert.deepEqual(restoreConnection('cursor', { connected: true }), { connected: true, method: 'installed' });
  assert.deepEqual(restoreConnection('codex', { connected: false }), { connected: false, method: null });
  assert.deepEqual(restoreConnection('claude', { connected: true, method: 'api_key' }), { connected: true, method: 'api_key' });
});

test('only network-like failures are transient', () => {
  for (const text of ['Network check failed: no curl', 'Unexpected response (500). Check your internet connection.',
    'Could not re-verify Claude from this app runtime right now (curl exit 6).', 'request TIMED OUT']) {
    assert.equal(isTransientVerificationError(text), true, text);
  }
  for (const text of ['Invalid key — check you copied the full key from OpenAI.', 'Claude API key missing.',
    'Not signed in yet. Click \'Connect Claude\' and complete the Claude CLI login flow.', '', undefined]) {
    assert.equal(isTransientVerificationError(text), false, String(text));
  }
});

test('the stored configuration connects what it names and leaves the rest as restored', () => {
  const restored = { claude: { connected: false, method: null }, codex: { connected: true, method: 'api_key' }, cursor: { connected: true, method: 'installed' } };
  const memory = initialProviderMemory();

  const keyed = applyProviderConfig({ claude_api_key: 'sk-ant-abc', claude_connected: false, codex_api_key: 'sk-x' }, memory, restored);
  assert.deepEqual(keyed.connections.claude, { connected: true, method: 'api_key' });
  assert.equal(keyed.memory.claudeMode, 'api_key');
  assert.equal(keyed.memory.codexKey, 'sk-x');

  const signedIn = applyProviderConfig({ claude_connected: true, claude_connection_method: 'oauth' }, memory, restored);
  assert.deepEqual(signedIn.connections.claude, { connected: true, method: 'oauth' });
  assert.deepEqual(signedIn.connections.codex, restored.codex, 'not mentioned: kept');

  for (const config of [{ claude_connected: 'true' }, {}, null, 'x']) {
    const result = applyProviderConfig(config, memory, restored);
    assert.deepEqual(result.connections, restored, JSON.stringify(config));
    assert.equal(result.memory.claudeConnected, false);
  }
});

test('the saved configuration names the Claude method only while connected', () => {
  const memory = { ...initialProviderMemory(), claudeConnected: true, claudeMode: 'oauth', codexKey: 'sk-x' };
  assert.deepEqual(providerConfigPayload(memory), {
    claude_api_key: '', codex_api_key: 'sk-x', claude_connected: true,
    claude_connection_method: 'oauth', codex_connection_method: 'api_key',
  });
  assert.deepEqual(providerConfigPayload(initialProviderMemory()), {
    claude_api_key: '', codex_api_key: '', claude_connected: false,
    claude_connection_method: null, codex_connection_method: null,
  });
});

test('each provider is checked by its own command, a missing key without one', () => {
  const memory = { ...initialProviderMemory(), claudeKey: '  sk-ant-key  ', codexKey: ' ' };
  assert.deepEqual(verificationRequest('claude', { connected: true, method: 'oauth' }, memory), { command: 'verify_claude_auth', args: {} });
  assert.deepEqual(verificationRequest('claude', { connected: true, method: 'api_key' }, memory),
    { command: 'verify_claude_api_key', args: { apiKey: 'sk-ant-key' } });
  assert.deepEqual(verificationRequest('claude', { method: 'api_key' }, initialProviderMemory()), { error: 'Claude API key missing.' });
  assert.deepEqual(verificationRequest('codex', { method: 'api_key' }, memory), { error: 'Codex API key missing.' });
  assert.equal(verificationRequest('cursor', {}, memory), null);
});

test('the start-up re-check disconnects on final failures and notes skipped ones', () => {
  const gone = recheckOutcome({
    claude: { ok: false, error: 'Not signed in yet.', transient: false },
    codex: { ok: false, error: 'Could not re-verify Codex (curl exit 6).', transient: true },
  });
  assert.deepEqual(gone.disconnect, ['claude']);
  assert.equal(gone.notice, 'Claude disconnected: saved auth is no longer valid. Codex re-check skipped for now: Could not re-verify Codex (curl exit 6).');
  assert.deepEqual(recheckOutcome({ claude: { ok: true }, codex: null }), { disconnect: [], notice: '' });
  assert.deepEqual(recheckOutcome({ codex: { ok: false, error: 'Invalid key', transient: false } }),
    { disconnect: ['codex'], notice: 'Codex disconnected: saved API key is no longer valid.' });
});
