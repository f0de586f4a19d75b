// The application shell end to end: start-up, the command bridge and its guards, the session
// log written from the pages, and the main window rebuilt after it was closed.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { truncate, writeFile, rm, stat, readFile, mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { pinloBinary, run, startPinlo, waitFor, sleep } from './harness.mjs';
import { backendText } from './texts.mjs';
import { screenWindowSize } from '../../ui/shared/workspace.js';

const LOG_LIMIT = 4 * 1024 * 1024;

// A local web server standing in for any outside address; it records every request it gets.
async function startOutsideServer() {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    response.setHeader('content-type', 'text/html');
    response.end(`<!doctype html><title>Outside</title><p id="outside">outside page</p>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

describe('a running Pinlo', () => {
  let app;
  let outside;

  before(async () => {
    outside = await startOutsideServer();
    app = await startPinlo();
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'foundation' });
    outside?.close();
  });

  test('starts with no window mapped and logs in the specified formats', async () => {
    const logPath = path.join(app.dataDir, 'logs/overlay-session.log');
    const ready = await app.waitForLog(/session_log\.ready/);
    assert.match(ready, new RegExp(`^\\[\\d{13}\\] \\[core\\] session_log\\.ready path=${logPath}$`));
    const stderrLine = await app.waitForStderr(/session_log\.ready/);
    assert.match(stderrLine, new RegExp(`^\\[pinlo-core\\]\\[\\d{13}\\] session_log\\.ready path=${logPath}$`));
    // Both pages loaded in their hidden windows and wrote through the bridge.
    assert.match(await app.waitForLog(/workspace_page_loaded/),
      /^\[\d{13}\] \[overlay_ts\] scope=workspace \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] workspace_page_loaded page=main$/);
    await app.waitForLog(/\[overlay_ts\] scope=overlay \[[^\]]+\] Event listeners ready$/);
    assert.deepEqual(await app.mappedWindowTitles(), []);
    await app.screenshot('foundation-after-launch');
  });

  test('page log lines: scope trimmed, message cut on whole characters', async () => {
    assert.equal(await app.call('append_overlay_debug_log', { scope: '  overlay  ', message: 'trimmed-scope' }), null);
    await app.waitForLog(/\[overlay_ts\] scope=overlay trimmed-scope$/);

    const long = 'ž'.repeat(8999) + 'END';
    await app.callFrom('overlay', 'append_overlay_debug_log', { scope: 'cut', message: long });
    const line = await app.waitForLog(/scope=cut /);
    const message = line.slice(line.indexOf('scope=cut ') + 'scope=cut '.length);
    assert.equal(message, 'ž'.repeat(8000));

    await app.call('append_overlay_debug_log', { scope: 'multi', message: 'one\ntwo\rthree' });
    await app.waitForLog(/scope=multi one\\ntwo\\rthree$/);
    assert.equal(await app.call('get_overlay_session_log_path'), path.join(app.dataDir, 'logs/overlay-session.log'));
  });

  test('bad calls reject with the bridge texts and run nothing', async () => {
    const before = await app.logText();
    const cases = [
      ['append_overlay_debug_log', { scope: 'x' }, 'command append_overlay_debug_log missing required key message'],
      ['append_overlay_debug_log', {}, 'command append_overlay_debug_log missing required key scope'],
      ['append_overlay_debug_log', { scope: 'x', message: 42 },
        'invalid args `message` for command `append_overlay_debug_log`: invalid type: integer `42`, expected a string'],
      ['append_overlay_debug_log', { scope: ['x'], message: 'y' },
        'invalid args `scope` for command `append_overlay_debug_log`: invalid type: sequence, expected a string'],
      ['no_such_command', { scope: 'x', message: 'y' }, 'command no_such_command not found'],
      ['Append_Overlay_Debug_Log', { scope: 'x', message: 'y' }, 'command Append_Overlay_Debug_Log not found'],
    ];
    for (const [command, args, text] of cases) {
      await assert.rejects(app.call(command, args), (error) => {
        assert.equal(error.commandError, text);
        return true;
      });
    }
    await sleep(200);
    // The pages keep logging their own start-up (the picker's load fallback, for one); nothing
    // else may have been written.
    const after = await app.logText();
    assert.ok(after.startsWith(before));
    const written = after.slice(before.length).split('\n')
      .filter((line) => line !== '' && !/^\[\d+\] \[overlay_ts\] scope=(overlay|workspace) \[/.test(line));
    assert.deepEqual(written, [], 'rejected calls must not write anything');
  });

  test('hostile messages are refused with short, clear errors and the app carries on', async () => {
    // Sends raw message text, as a page could, and reports the answer or the rejection.
    const post = (label, text) => app.asyncScript(label, `const [text, done] = arguments;
      window.webkit.messageHandlers.pinlo.postMessage(text)
        .then((value) => done('ok ' + value), (error) => done('rejected ' + error.message));`, [text]);
    const deep = (depth) => '['.repeat(depth) + ']'.repeat(depth);
    const tooDeep = 'rejected Malformed bridge message: nested deeper than 256 levels';
    for (const text of [
      `{"kind":"invoke","command":"append_overlay_debug_log","args":{"scope":"x","message":"y","z":${deep(100000)}}}`,
      `{"kind":"invoke","command":"no_such_command","args":${deep(100000)}}`,
      `{"kind":"emit","event":"request-sessions","payload":${deep(100000)}}`,
    ]) {
      assert.equal(await post('overlay', text), tooDeep);
    }
    // A lone surrogate is read as U+FFFD instead of failing the whole call.
    assert.equal(await post('overlay',
      '{"kind":"invoke","command":"append_overlay_debug_log","args":{"scope":"s\\udc00","message":"lone \\ud800 end"}}'),
    'ok null');
    await app.waitForLog(/scope=s\ufffd lone \ufffd end$/);

    const long = 'n'.repeat(100000);
    for (const [command, args, text] of [
      ['hide_main_window', [], 'invalid args for command `hide_main_window`: invalid type: sequence, expected a map'],
      ['append_overlay_debug_log', 'x', 'invalid args for command `append_overlay_debug_log`: invalid type: string "x", expected a map'],
      [long, {}, `command ${'n'.repeat(64)}\u2026 not found`],
    ]) {
      await assert.rejects(app.call(command, args), (error) => {
        assert.equal(error.commandError, text);
        return true;
      });
    }
    assert.equal(await post('overlay', JSON.stringify({ kind: 'emit', event: long, payload: null })),
      `rejected Pages cannot send the event ${'n'.repeat(64)}\u2026`);
    assert.equal(await app.call('get_overlay_session_log_path'), path.join(app.dataDir, 'logs/overlay-session.log'));
  });

  test('page values reach the log cut short and with control characters escaped', async () => {
    await app.call('append_overlay_debug_log', { scope: 'ctl', message: 'nul \u0000 esc \u001b[2J bell \u0007 c1 \u009b end' });
    await app.waitForLog(/scope=ctl nul \\x00 esc \\x1b\[2J bell \\x07 c1 \\u009b end$/);
    const before = (await stat(app.logPath)).size;
    const trace = 'T'.repeat(5_000_000);
    await app.call('finish_annotations', { payload: { saveTraceId: trace, annotations: [] } });
    const line = await app.waitForLog(/workspace\.annotations\.emit_ok/);
    assert.match(line, new RegExp(`trace_id=T{256}\u2026 annotations=0 `));
    assert.ok(!app.stderr.includes('T'.repeat(300)), 'standard error carries the cut value too');
    // The main page files the payload (an empty session request) and logs it with the trace id;
    // wait for that so no line lands in a later test's log.
    await app.waitForLog(/workspace_event_received event=annotations-saved/);
    await app.waitForLog(/workspace_annotations_saved_prepare_session_event/);
    assert.ok((await stat(app.logPath)).size - before < 4 * 8192, 'lines cut to their cap, not megabytes');
  });

  test('rotates above 4 MiB only, and recreates a deleted logs folder', async () => {
    const logPath = path.join(app.dataDir, 'logs/overlay-session.log');
    const prevPath = `${logPath}.prev`;
    for (const [size, rotates] of [[LOG_LIMIT, false], [LOG_LIMIT + 1, true]]) {
      await rm(prevPath, { force: true });
      await writeFile(logPath, '');
      await truncate(logPath, size);
      await app.call('append_overlay_debug_log', { scope: 'rotation', message: `at ${size}` });
      const prev = await stat(prevPath).catch(() => null);
      assert.equal(Boolean(prev), rotates, `size ${size}`);
      if (rotates) {
        assert.equal(prev.size, size);
        assert.match(await readFile(logPath, 'utf8'), /^\[\d+\] \[overlay_ts\] scope=rotation at 4194305\n$/);
      } else {
        assert.ok((await stat(logPath)).size > size);
      }
    }

    await rm(path.join(app.dataDir, 'logs'), { recursive: true, force: true });
    await app.call('append_overlay_debug_log', { scope: 'again', message: 'folder recreated' });
    assert.match(await readFile(logPath, 'utf8'), /scope=again folder recreated\n$/);
  });

  test('events pass between the pages through the shell; other events are refused', async () => {
    await app.script('main', `
      window.__seen = [];
      import('pinlo-ui://app/shared/bridge.js').then((bridge) =>
        bridge.listen('request-sessions', ({ payload }) => window.__seen.push(payload)));`);
    await waitFor(() => app.script('main', 'return Array.isArray(window.__seen);'));
    await sleep(100);
    const emitScript = `const [event, done] = arguments;
      import('pinlo-ui://app/shared/bridge.js').then((bridge) => bridge.emit(event, null))
        .then(() => done('sent'), (reason) => done(String(reason)));`;
    assert.equal(await app.asyncScript('overlay', emitScript, ['request-sessions']), 'sent');
    await waitFor(() => app.script('main', 'return window.__seen.length === 1;'), { what: 'the event in the main page' });
    assert.equal(await app.asyncScript('overlay', emitScript, ['annotations-saved']),
      'Pages cannot send the event annotations-saved');
  });

  test('app views stay on app pages: no outside navigation or frame', async () => {
    await app.script('main', `location.href = ${JSON.stringify(`${outside.url}/navigated`)};`);
    await app.script('main', `const frame = document.createElement('iframe');
      frame.src = ${JSON.stringify(`${outside.url}/framed`)}; document.body.append(frame);`);
    await sleep(1000);
    assert.equal(await app.script('main', 'return location.href;'), 'pinlo-ui://app/main/index.html');
    assert.deepEqual(outside.requests, [], 'no request may reach an outside address');
    assert.equal(await app.call('get_overlay_session_log_path'), path.join(app.dataDir, 'logs/overlay-session.log'));
  });

  test('page storage survives a restart', async () => {
    await app.script('main', 'localStorage.setItem("pinlo-e2e-probe", "kept");');
    await app.restart();
    assert.equal(await app.script('overlay', 'return localStorage.getItem("pinlo-e2e-probe");'), 'kept');
    assert.equal(await app.script('main', 'return localStorage.getItem("pinlo-e2e-probe");'), 'kept');
  });

  test('a closed main window comes back titled "Pinlo", page freshly loaded and sized for its screen', async () => {
    await app.script('main', 'window.__marker = "old page";');
    await app.switchTo('main');
    await app.driver.request('DELETE', '/window');
    await waitFor(async () => !(await app.refreshHandles()).main, { what: 'the main window to close' });
    assert.ok(app.handles.overlay, 'the overlay lives on');

    // The driver asks the app for a window; the app answers with main_window(), which rebuilds.
    await app.driver.request('POST', '/window/new', {});
    await app.waitForLog(/\[core\] main\.recreate\.start label=main$/);
    await waitFor(async () => (await app.refreshHandles()).main, { what: 'the rebuilt main window' });
    await app.waitForPagesReady(['main']);
    assert.equal(await app.script('main', 'return window.__marker ?? null;'), null);
    assert.equal(await app.script('main', 'return document.title;'), 'Pinlo');
    // The welcome screen sizes its window from the screen's available area.
    const display = await app.script('main', 'return { availWidth: screen.availWidth, availHeight: screen.availHeight };');
    const welcome = screenWindowSize('welcome', display);
    const rect = await waitFor(async () => {
      const r = await app.driver.request('GET', '/window/rect');
      return r.width === welcome.width && r.height === welcome.height ? r : null;
    }, { what: `the main window sized ${welcome.width} × ${welcome.height}` });
    assert.equal(rect.width, welcome.width);

    // Shown, it is a real X window of that size titled "Pinlo".
    assert.equal(await app.call('show_home_window'), null);
    const geometry = await waitFor(async () => {
      const g = await app.windowGeometry('Pinlo').catch(() => null);
      return g?.mapped ? g : null;
    }, { what: 'the main window to be mapped' });
    assert.equal(geometry.width, welcome.width);
    assert.equal(geometry.height, welcome.height);
    await app.screenshot('foundation-rebuilt-main-window');
    assert.equal(await app.call('get_overlay_session_log_path'), path.join(app.dataDir, 'logs/overlay-session.log'));
  });
});

describe('a data folder that cannot be written', () => {
  let app;
  let root;

  before(async () => {
    root = await mkdtemp(path.join(os.tmpdir(), 'pinlo-nodata-'));
    const notAFolder = path.join(root, 'data-is-a-file');
    await writeFile(notAFolder, 'not a folder');
    app = await startPinlo({ extraEnv: { XDG_DATA_HOME: notAFolder } });
  });

  after(async () => {
    await app?.stop();
    if (root) await rm(root, { recursive: true, force: true });
  });

  test('is reported at start on standard error and in the main page', async () => {
    const line = await app.waitForStderr(/session_log\./);
    assert.match(line, /^\[pinlo-core\]\[\d{13}\] session_log\.unavailable path=\S+ reason=cannot create \S+: Not a directory \(nothing will be kept in the data folder\)$/);
    const status = await app.call('get_session_log_status');
    assert.equal(status.available, false);
    assert.match(status.reason, /^cannot create .*: Not a directory$/);
    const warning = await waitFor(() => app.script('main', `
      const warning = document.getElementById('storage-warning');
      return warning && !warning.hidden ? warning.textContent : null;`), { what: 'the warning' });
    assert.match(warning, /^Pinlo cannot write to its data folder, so nothing will be kept: cannot create /);
  });
});

describe('a launch without a desktop', () => {
  // No X display: only the capture smoke variable set to exactly "1" takes the smoke path;
  // everything else tries to build the application and fails as specified.
  const cases = [
    ['1', 1, /pinlo_capture_smoke_err /],
    ['0', 101, /^error while building Pinlo/m],
    ['', 101, /^error while building Pinlo/m],
    ['true', 101, /^error while building Pinlo/m],
    ['1 ', 101, /^error while building Pinlo/m],
    [undefined, 101, /^error while building Pinlo/m],
  ];
  for (const [value, status, stderrPattern] of cases) {
    test(`PINLO_CAPTURE_SMOKE=${JSON.stringify(value)} exits ${status}`, async () => {
      const env = { PATH: process.env.PATH, HOME: '/nonexistent' };
      if (value !== undefined) env.PINLO_CAPTURE_SMOKE = value;
      const outcome = await run(pinloBinary, [], { env }).then(
        ({ stdout, stderr }) => ({ code: 0, stdout, stderr }),
        (error) => ({ code: error.code, stdout: error.stdout, stderr: error.stderr }));
      assert.equal(outcome.code, status);
      assert.match(outcome.stderr, stderrPattern);
      const smoke = value === '1';
      assert.equal(outcome.stderr.split('\n').includes(backendText('kCaptureSmokeNotice')), smoke);
      if (smoke) {
        const results = `${outcome.stdout}${outcome.stderr}`.split('\n').filter((l) => /^pinlo_capture_smoke_(ok|err)/.test(l));
        assert.equal(results.length, 1, 'exactly one result line');
      }
    });
  }
});
