// Sending a session to a coding agent end to end: the submit panel locks the prompt, Send opens a
// real terminal (xterm) whose hand-off script starts a fake agent on PATH, and the agent receives
// exactly the previewed prompt, in the project folder, with the right key. Cursor gets its folder
// and the prompt on the clipboard. The start-up re-check disconnects a sign-in that is gone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, readdir, rename, rm, rmdir, unlink, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { run, sleep, startPinlo, waitFor } from './harness.mjs';
import { buildPendingSessionsPrompt, buildSessionPrompt } from '../../ui/shared/prompt.js';
import { PNG, fakeAgent } from './agents.mjs';
import { SEND_TEXTS as S } from '../../ui/shared/texts.js';

// The first line the hand-off script prints when the agent is not installed.
const agentNotFound = (cli) => `Pinlo could not find the ${cli} CLI in this terminal session.`;

const STATE_KEY = 'pinlo-desktop-v2-state';
const MAIN = 'Pinlo';
const SIGNED_IN = { authenticated: true, profileInitialized: true, name: 'Ada Tester', email: 'ada@example.com', avatarInitials: 'AT', company: '', role: '' };
const FOLDER = '/tmp/it\'s "a" \\ dir $HOME';
const CODEX_KEY = 'sk-test-0123456789abcdefXYZ';
const CLAUDE_KEY = 'sk-ant-test-0123456789abcdef';

// A `curl` that answers every key check with 200 after reading the header from standard input.
const FAKE_CURL = `#!/bin/sh
cat > /dev/null
printf 200
`;

const session = (capturePath) => ({
  id: 'session_send', title: 'Checkout "totals" $PATH `id` — naïve', createdAt: new Date().toISOString(),
  about: 'Quotes \' " and $HOME stay; backticks `uname` too.\nSecond line ✓', projectFolder: FOLDER,
  githubRepo: 'acme/shop', submissionFlow: 'direct',
  captures: [{
    id: 'capture_inline', title: 'Inline', preview: 'Inline', timestamp: new Date().toISOString(),
    screenshotUrl: `data:image/png;base64,${PNG.toString('base64')}`,
    annotations: [{ id: 'ann_0', number: 1, kind: 'pin', text: '', tags: [], timestamp: new Date().toISOString() }],
  }, {
    id: 'capture_send', title: 'Pay button', preview: 'Pay button · Zürich $5 `x`', timestamp: new Date().toISOString(),
    screenshotUrl: capturePath,
    annotations: [
      { id: 'ann_1', number: 1, kind: 'region', text: 'Pay button', tags: ['Bug'], timestamp: new Date().toISOString() },
      { id: 'ann_2', number: 2, kind: 'region', text: 'Line one\nline "two" \\ $(rm -rf /) ‘curly’ 日本', tags: ['UX', 'Blocking'], timestamp: new Date().toISOString() },
    ],
  }],
});

// Centre of an element of the main page, in screen coordinates.
// The main window resizes and centres itself when its screen changes: its place is read once it
// has stopped moving.
async function settledGeometry(app) {
  let last = null;
  return waitFor(async () => {
    const now = await app.windowGeometry(MAIN);
    const same = last && ['x', 'y', 'width', 'height'].every((k) => last[k] === now[k]);
    last = now;
    return same ? now : null;
  }, { intervalMs: 150, what: 'the main window to settle' });
}

async function pointAt(app, selector) {
  const window = await settledGeometry(app);
  const r = await app.script('main', `
    const e = document.querySelector(arguments[0]);
    if (!e) return null;
    e.scrollIntoView({ block: 'nearest' });
    const r = e.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, [selector]);
  if (!r) throw new Error(`no element ${selector}`);
  await app.xdotool('mousemove', String(Math.round(window.x + r.x)), String(Math.round(window.y + r.y)));
}

async function clickOn(app, selector) {
  await pointAt(app, selector);
  await app.xdotool('click', '1');
}

const query = (app, source, args = []) => app.script('main', source, args);

const loadWorkspace = (app, state) => app.reloadMainWith({ [STATE_KEY]: state });

// The records one run of a fake agent left: arguments, folder and environment.
async function agentRun(records, name) {
  const file = await waitFor(async () => (await readdir(records)).find((f) => f.startsWith(`${name}.`) && f.endsWith('.args')),
    { what: `the fake ${name} to run`, timeoutMs: 20000 });
  const base = path.join(records, file.slice(0, -'.args'.length));
  const args = (await readFile(`${base}.args`, 'utf8')).split('\0').slice(0, -1);
  const cwd = (await readFile(`${base}.cwd`, 'utf8')).replace(/\n$/, '');
  const env = Object.fromEntries((await readFile(`${base}.env`, 'utf8')).split('\n').filter((l) => l.includes('='))
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  for (const suffix of ['.args', '.cwd', '.env']) await unlink(`${base}${suffix}`);
  return { args, cwd, env };
}

async function clipboard(app) {
  const { stdout } = await run('xclip', ['-o', '-selection', 'clipboard'], { env: app.env });
  return stdout;
}

// xclip stays in the background to hand the text out: its output is not waited for.
async function setClipboard(app, text) {
  const xclip = spawn('xclip', ['-selection', 'clipboard'], { env: app.env, stdio: ['pipe', 'ignore', 'ignore'] });
  xclip.stdin.end(text);
  const [code] = await once(xclip, 'exit');
  assert.equal(code, 0);
  await waitFor(async () => (await clipboard(app)) === text, { what: 'the clipboard set' });
}

// The hand-off folder empties once the script has ended.
async function handoffsEmpty(app) {
  const folder = path.join(app.dataDir, 'handoffs');
  await waitFor(async () => !existsSync(folder) || (await readdir(folder)).length === 0, { what: 'the hand-off files to go' });
}

async function openSubmit(app) {
  await clickOn(app, '.journey-progress-step[data-section="submit"]');
  await waitFor(() => query(app, 'return document.getElementById("submit-section") !== null;'), { what: 'the submit panel' });
}

async function waitForLock(app) {
  await waitFor(() => query(app, 'return document.querySelector(".prompt-receipt-card.ready") !== null && !document.getElementById("send-btn").disabled;'),
    { what: 'the locked prompt', timeoutMs: 20000 });
}

// The payload preview's text as the copy button puts it on the clipboard.
async function previewText(app) {
  await clickOn(app, '[data-prompt-receipt-tab="raw"]');
  await waitFor(() => query(app, 'return document.getElementById("copy-payload-preview-btn") !== null;'), { what: 'the payload preview' });
  await clickOn(app, '#copy-payload-preview-btn');
  await waitFor(() => query(app, 'return document.querySelector(".copy-status")?.textContent === "Copied";'), { what: 'the copy status' });
  return clipboard(app);
}

describe('send flow', () => {
  let app;
  let dir;
  let records;
  let capturePath;
  let madeFolder = false;

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'pinlo-send-'));
    records = path.join(dir, 'records');
    const bin = path.join(dir, 'bin');
    await mkdir(records);
    await mkdir(bin);
    for (const name of ['claude', 'codex', 'cursor']) {
      await writeFile(path.join(bin, name), fakeAgent(name, records));
      await chmod(path.join(bin, name), 0o755);
    }
    await writeFile(path.join(bin, 'curl'), FAKE_CURL);
    await chmod(path.join(bin, 'curl'), 0o755);
    if (!existsSync(FOLDER)) {
      await mkdir(FOLDER);
      madeFolder = true;
    }
    app = await startPinlo({
      keyring: true, path: bin, extraEnv: { TERMINAL: 'xterm' },
      beforeLaunch: async (started) => {
        const screenshots = path.join(started.env.XDG_DATA_HOME, 'pinlo/screenshots');
        await mkdir(screenshots, { recursive: true });
        capturePath = path.join(screenshots, 'capture_send.png');
        await writeFile(capturePath, PNG);
      },
    });
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'sendflow' });
    if (madeFolder) await rmdir(FOLDER).catch(() => {});
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  test('the welcome screen shows which agents are connected', async () => {
    await loadWorkspace(app, { authState: SIGNED_IN, sessions: [] });
    await app.call('show_home_window');
    await waitFor(async () => (await app.windowGeometry(MAIN)).mapped, { what: 'the main window' });
    await waitFor(() => query(app, 'return document.querySelector("[data-provider=cursor] .status-pill.connected") !== null;'),
      { what: 'Cursor found installed' });
    assert.deepEqual(await query(app, `return [...document.querySelectorAll('.agent-block')].map((b) =>
      [b.dataset.provider, b.querySelector('.status-pill').textContent]);`),
    [['claude', '○ Not connected'], ['codex', '○ Not connected'], ['cursor', '● Ready']]);
    assert.equal(await query(app, 'return document.querySelector(".count-badge").textContent;'), '1 of 3 connected');
    await app.pageScreenshot('main', 'sendflow-welcome-not-connected');

    // Codex through its key: checked by `curl` (the fake answers 200), kept in the keyring only.
    await clickOn(app, '#wc-codex-key');
    await app.xdotool('type', '--delay', '20', CODEX_KEY);
    await clickOn(app, '#wc-save-codex');
    await waitFor(() => query(app, 'return document.getElementById("wc-disconnect-codex") !== null;'), { what: 'Codex connected' });
    const config = await waitFor(() => readFile(path.join(app.dataDir, 'provider-config.json'), 'utf8').catch(() => null),
      { what: 'provider-config.json' });
    assert.ok(!config.includes(CODEX_KEY), config);
    assert.equal(JSON.parse(config).codex_connection_method, 'api_key');
  });

  test('Claude gets the previewed prompt byte for byte, in the project folder, without a key', async () => {
    const home = app.env.HOME;
    await mkdir(path.join(home, '.claude'), { recursive: true });
    await writeFile(path.join(home, '.claude/.credentials.json'), '{}');
    const stored = JSON.parse(await query(app, `return localStorage.getItem(${JSON.stringify(STATE_KEY)});`));
    await loadWorkspace(app, {
      ...stored, authState: SIGNED_IN, target: 'claude', sessions: [session(capturePath)],
      providerConnections: { ...stored.providerConnections, claude: { connected: true, method: 'oauth' } },
    });
    await waitFor(() => query(app, 'return document.querySelector(".count-badge")?.textContent === "3 of 3 connected";'),
      { what: 'all three connected' });
    await app.pageScreenshot('main', 'sendflow-welcome-connected');

    await app.call('show_session_window');
    await waitFor(() => query(app, 'return document.querySelector(".journey-progress-step[data-section=submit]") !== null;'), { what: 'the session screen' });
    // The inline screenshot is stored while the prompt is prepared; held back here for a moment,
    // so that the panel can be seen before its lock. The page holds the handler: WebKit may
    // collect an object nothing holds and make a new one, without the change, on the next use.
    await query(app, `const handler = window.webkit.messageHandlers.pinlo;
      window.heldHandler = handler;
      const post = handler.postMessage.bind(handler);
      window.pinloTestHoldMs = 8000;
      handler.postMessage = (message) => (JSON.parse(message).command === 'save_screenshot'
        ? new Promise((resolve) => setTimeout(resolve, window.pinloTestHoldMs)).then(() => post(message)) : post(message));`);
    // Every state Send shows is recorded: the unlocked one may pass quickly.
    await query(app, `window.sendStates = [];
      new MutationObserver(() => { const b = document.getElementById('send-btn'); if (b) window.sendStates.push([b.textContent, b.disabled]); })
        .observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      return true;`);
    await openSubmit(app);
    await waitFor(() => query(app, 'return window.sendStates.some(([label]) => label === "Review payload first");'), { what: 'the unlocked panel' });
    assert.ok((await query(app, 'return window.sendStates;')).filter(([label]) => label === 'Review payload first').every(([, disabled]) => disabled),
      'Send is disabled until the lock');
    await query(app, 'document.getElementById("send-btn").scrollIntoView({ block: "end" });');
    if (await query(app, 'return document.getElementById("send-btn").textContent === "Review payload first";')) {
      await app.pageScreenshot('main', 'sendflow-submit-before-lock', { settleMs: 0 });
    }
    await query(app, 'window.pinloTestHoldMs = 1500; return true;');
    await waitForLock(app);
    const inlinePath = path.join(app.dataDir, 'screenshots', 'capture_inline.png');
    const expected = buildSessionPrompt(session(capturePath),
      new Map([['capture_inline', inlinePath], ['capture_send', capturePath]]));
    assert.ok(expected.includes(`Screenshot: ${inlinePath}\n`), expected);
    assert.equal(await previewText(app), expected);
    await app.pageScreenshot('main', 'sendflow-submit-locked');

    await clickOn(app, '#send-btn');
    const { args, cwd, env } = await agentRun(records, 'claude');
    assert.deepEqual(args, [expected]);
    assert.equal(cwd, FOLDER);
    assert.equal(env.ANTHROPIC_API_KEY, undefined);
    await handoffsEmpty(app);

    await waitFor(() => query(app, 'return document.getElementById("insights-section") !== null;'), { what: 'the insights panel' });
    assert.deepEqual(await query(app, `return [document.querySelector('.insights-title').textContent,
      document.querySelector('.badge-responded')?.textContent];`), ['Claude CLI is running in a terminal', 'AI ready']);
    await app.pageScreenshot('main', 'sendflow-insights');
  });

  test('Codex gets the same prompt and its key in OPENAI_API_KEY; an edit asks for a new lock first', async () => {
    await clickOn(app, '#insights-back-btn');
    await waitFor(() => query(app, 'return document.querySelector(".target-card[data-target=codex]") !== null;'), { what: 'the submit panel' });
    await clickOn(app, '.target-card[data-target="codex"]');
    await waitForLock(app);
    const before = await previewText(app);

    // An edit beside the panel: Send waits for the new lock, which carries the edit.
    // The waiting label may show only for a moment: every label Send shows is recorded.
    await query(app, `window.sendLabels = [];
      new MutationObserver(() => { const b = document.getElementById('send-btn'); if (b) window.sendLabels.push(b.textContent); })
        .observe(document.body, { subtree: true, childList: true, characterData: true });
      return true;`);
    await clickOn(app, '#session-about-input');
    await app.key('End');
    await app.xdotool('type', '--delay', '20', ' +1');
    await waitFor(() => query(app, 'return window.sendLabels.includes("Review payload first");'), { what: 'Send waiting for the new lock' });
    await waitForLock(app);
    const text = await previewText(app);
    assert.equal(text, before.replace('Second line ✓', 'Second line ✓ +1'));
    assert.deepEqual(await query(app, 'return document.getElementById("send-btn").textContent;'), 'Send to Codex CLI Ctrl+Enter');

    await clickOn(app, '#send-btn');
    const { args, cwd, env } = await agentRun(records, 'codex');
    assert.deepEqual(args, [text]);
    assert.equal(cwd, FOLDER);
    assert.equal(env.OPENAI_API_KEY, CODEX_KEY);
    await handoffsEmpty(app);
  });

  test('Cursor opens on the folder with the prompt on the clipboard', async () => {
    await clickOn(app, '#insights-back-btn');
    await waitFor(() => query(app, 'return document.querySelector(".target-card[data-target=cursor]") !== null;'), { what: 'the submit panel' });
    await clickOn(app, '.target-card[data-target="cursor"]');
    await waitForLock(app);
    const text = await previewText(app);
    // A press held on Send while the panel redraws (here for the copy button's status) is still a
    // click. Send itself puts the prompt on the clipboard, over what was there.
    await setClipboard(app, 'before the press');
    await pointAt(app, '#send-btn');
    await app.xdotool('mousedown', '1');
    await query(app, 'document.getElementById("copy-payload-preview-btn").click();');
    await waitFor(async () => (await clipboard(app)) === text, { what: 'the copied prompt' });
    await setClipboard(app, 'something else');
    await app.xdotool('mouseup', '1');
    const { args } = await agentRun(records, 'cursor');
    assert.deepEqual(args, [FOLDER]);
    assert.equal(await clipboard(app), text);
    await waitFor(() => query(app, 'return document.querySelector(".insights-title")?.textContent === "Cursor handoff ready";'), { what: 'the Cursor record' });
  });

  test('a Claude API key entered on the welcome screen reaches Claude as ANTHROPIC_API_KEY', async () => {
    await app.call('show_home_window');
    await waitFor(() => query(app, 'return document.getElementById("wc-disconnect-claude") !== null;'), { what: 'the welcome screen' });
    await clickOn(app, '#wc-disconnect-claude');
    await waitFor(() => query(app, 'return document.getElementById("wc-claude-mode-api") !== null;'), { what: 'Claude disconnected' });
    await clickOn(app, '#wc-claude-mode-api');
    await waitFor(() => query(app, 'return document.getElementById("wc-claude-key") !== null;'), { what: 'the key field' });
    await clickOn(app, '#wc-claude-key');
    await app.xdotool('type', '--delay', '20', CLAUDE_KEY);
    await clickOn(app, '#wc-save-claude');
    await waitFor(() => query(app, 'return document.getElementById("wc-disconnect-claude") !== null;'), { what: 'Claude connected by key' });
    await waitFor(async () => JSON.parse(await readFile(path.join(app.dataDir, 'provider-config.json'), 'utf8')).claude_connection_method === 'api_key',
      { what: 'the saved Claude method' });
    assert.ok(!(await readFile(path.join(app.dataDir, 'provider-config.json'), 'utf8')).includes(CLAUDE_KEY));

    await app.call('show_session_window');
    await waitFor(() => query(app, 'return document.querySelector(".journey-progress-step[data-section=submit]") !== null;'), { what: 'the session screen' });
    await openSubmit(app);
    await clickOn(app, '.target-card[data-target="claude"]');
    await waitForLock(app);
    const text = await previewText(app);
    await clickOn(app, '#send-btn');
    const { args, env } = await agentRun(records, 'claude');
    assert.deepEqual(args, [text]);
    assert.equal(env.ANTHROPIC_API_KEY, CLAUDE_KEY);
    await handoffsEmpty(app);
  });

  // The real script in a real xterm: a failure is reported to the page instead of "running", and
  // the window stays open with the reason until a key is pressed.
  test('an agent that cannot start keeps its terminal open with the reason and the page says it failed', async () => {
    const failed = async (what) => {
      await waitFor(() => query(app, `return document.querySelector('.insights-title')?.textContent === ${JSON.stringify(S.cliFailTitle)};`),
        { what: `the failure for ${what}`, timeoutMs: 30000 });
      return query(app, 'return document.querySelector(".insights-summary").textContent;');
    };
    const sendToClaude = async () => {
      await clickOn(app, '#insights-back-btn');
      await waitFor(() => query(app, 'return document.querySelector(".target-card[data-target=claude]") !== null;'), { what: 'the submit panel' });
      await clickOn(app, '.target-card[data-target="claude"]');
      await waitForLock(app);
      await clickOn(app, '#send-btn');
    };

    // (a) No claude anywhere the script looks.
    const bin = path.join(dir, 'bin');
    await rename(path.join(bin, 'claude'), path.join(dir, 'claude.away'));
    try {
      await sendToClaude();
      const summary = await failed('a missing agent');
      assert.ok(summary.includes(agentNotFound('claude')), summary);
      const windowId = await waitFor(async () => (await app.xdotool('search', '--name', 'Checkout').catch(() => ({ stdout: '' })))
        .stdout.trim().split('\n')[0], { what: 'the terminal kept open' });
      await sleep(1500);
      assert.ok((await app.xdotool('search', '--name', 'Checkout').catch(() => ({ stdout: '' }))).stdout.includes(windowId),
        'the window is still open');
      await handoffsEmpty(app);
      await app.screenshot('sendflow-handoff-agent-missing');
      await app.xdotool('windowactivate', '--sync', windowId);
      await app.key('space');
      await waitFor(async () => !(await app.xdotool('search', '--name', 'Checkout').catch(() => ({ stdout: '' }))).stdout.includes(windowId),
        { what: 'the terminal closed by a key' });
    } finally {
      await rename(path.join(dir, 'claude.away'), path.join(bin, 'claude'));
    }

    // (b) The session's project folder was deleted: nothing is written, the page says which.
    const gone = await mkdtemp(path.join(os.tmpdir(), 'pinlo-gone-'));
    await rmdir(gone);
    const stored = JSON.parse(await query(app, `return localStorage.getItem(${JSON.stringify(STATE_KEY)});`));
    await loadWorkspace(app, { ...stored, target: 'claude', sessions: stored.sessions.map((s) => (s.id === 'session_send' ? { ...s, projectFolder: gone } : s)) });
    await app.call('show_session_window');
    await waitFor(() => query(app, 'return document.querySelector(".journey-progress-step[data-section=submit]") !== null;'), { what: 'the session screen' });
    await openSubmit(app);
    await waitForLock(app);
    await clickOn(app, '#send-btn');
    const summary = await failed('a deleted folder');
    assert.ok(summary.includes(`The project folder ${gone} no longer exists.`), summary);
    const folder = path.join(app.dataDir, 'handoffs');
    assert.deepEqual(existsSync(folder) ? await readdir(folder) : [], []);
    await app.pageScreenshot('main', 'sendflow-handoff-folder-missing');
  });

  test('"Send pending sessions" hands every annotated draft to the selected agent in one prompt', async () => {
    const draft = (id, minutesAgo, fields = {}) => ({
      id, title: `Draft ${id}`, createdAt: new Date(Date.now() - minutesAgo * 60000).toISOString(), status: 'draft',
      captures: [{ id: `capture_${id}`, title: `Note ${id}`, preview: `Note ${id}`, timestamp: new Date().toISOString(),
        annotations: [{ id: `ann_${id}`, number: 1, kind: 'region', text: `Note ${id} "$x"`, tags: [], timestamp: new Date().toISOString() }] }],
      ...fields,
    });
    const sessions = [draft('older', 5, { projectFolder: FOLDER }), draft('newer', 1), draft('empty', 0, { captures: [] })];
    const stored = JSON.parse(await query(app, `return localStorage.getItem(${JSON.stringify(STATE_KEY)});`));
    await loadWorkspace(app, { ...stored, target: 'codex', sessions });
    await app.call('show_session_window');
    await waitFor(() => query(app, 'return document.getElementById("push-pending-btn")?.hidden === false;'), { what: 'the pending button' });
    await clickOn(app, '#push-pending-btn');
    const { args, cwd, env } = await agentRun(records, 'codex');
    assert.deepEqual(args, [buildPendingSessionsPrompt([sessions[1], sessions[0]], new Map())]);
    assert.equal(cwd, FOLDER, 'the folder of the newest pending session that has one');
    assert.equal(env.OPENAI_API_KEY, CODEX_KEY);
    await waitFor(async () => {
      const state = JSON.parse(await query(app, `return localStorage.getItem(${JSON.stringify(STATE_KEY)});`));
      return state.sessions.map((s) => s.status).join() === 'sent,sent,draft';
    }, { what: 'the pending sessions marked sent' });

    // Nothing left to send: the button says so for a moment and launches nothing.
    await handoffsEmpty(app);
    await clickOn(app, '#push-pending-btn');
    await waitFor(() => query(app, 'return document.querySelector("#push-pending-btn strong")?.textContent === "No pending sessions";'), { what: 'the empty notice' });
    await waitFor(() => query(app, 'return document.querySelector("#push-pending-btn strong")?.textContent === "Send pending sessions";'),
      { what: 'the button restored', timeoutMs: 4000 });
    assert.deepEqual((await readdir(records)).filter((f) => f.startsWith('codex.')), []);
  });

  test('at start-up a Claude sign-in whose credentials are gone is disconnected', async () => {
    // The key of the previous case goes first, so that Claude is left signed in only.
    await app.call('show_home_window');
    await waitFor(() => query(app, 'return document.getElementById("wc-disconnect-claude") !== null;'), { what: 'the welcome screen' });
    await clickOn(app, '#wc-disconnect-claude');
    await waitFor(async () => JSON.parse(await readFile(path.join(app.dataDir, 'provider-config.json'), 'utf8')).claude_connected === false,
      { what: 'the Claude key removed' });
    await rm(path.join(app.env.HOME, '.claude'), { recursive: true, force: true });
    const stored = JSON.parse(await query(app, `return localStorage.getItem(${JSON.stringify(STATE_KEY)});`));
    await loadWorkspace(app, { ...stored, providerConnections: { ...stored.providerConnections, claude: { connected: true, method: 'oauth' } } });
    await waitFor(() => query(app, 'return !document.getElementById("recheck-notes").hidden;'), { what: 'the re-check notice' });
    assert.equal(await query(app, 'return document.getElementById("recheck-notes").textContent;'),
      'Claude disconnected: saved auth is no longer valid.');
    assert.equal(await query(app, 'return document.querySelector("[data-provider=claude] .status-pill").textContent;'), '○ Not connected');
    const connections = JSON.parse(await query(app, `return localStorage.getItem(${JSON.stringify(STATE_KEY)});`)).providerConnections;
    assert.deepEqual(connections.claude, { connected: false, method: null });
    assert.deepEqual(connections.codex, { connected: true, method: 'api_key' }, 'Codex re-checked and kept');
    await sleep(100);
  });
});
