// What a pass files, end to end: the real binary under Xvfb with a compositor, the overlay opened
// from the session screen's "+ New Capture" and from the shortcut, regions drawn and notes typed
// with real X input, and what the workspace then holds compared with what the user was told.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Service, run, sleep, startPinlo, waitFor } from './harness.mjs';

const STATE_KEY = 'pinlo-desktop-v2-state';
const CACHE_KEY = 'pinlo-session-cache';
const HOUR = 3600e3;

const at = (hoursAgo) => new Date(Date.now() - hoursAgo * HOUR).toISOString();

function sessionWith(id, title, annotationCount, fields = {}) {
  const annotations = Array.from({ length: annotationCount }, (_, i) => ({ id: `${id}_a${i + 1}`, number: i + 1, kind: 'region', text: `old ${i + 1}`, tags: [] }));
  const captures = annotationCount > 0 ? [{ id: `${id}_c`, title: 'old', preview: 'old', timestamp: at(3), annotations }] : [];
  return { id, title, createdAt: fields.createdAt ?? at(1), captures, ...fields };
}

function overlayState(app) {
  return app.script('overlay', `
    const shown = (id) => { const e = document.getElementById(id); return e && !e.hidden ? e.textContent.replace(/\\s+/g, ' ').trim() : null; };
    return {
      step: [...document.querySelectorAll('.hud-card')].filter((c) => !c.hidden).map((c) => c.id),
      status: document.getElementById('toast-text').textContent,
      regions: document.querySelectorAll('.ann-highlight').length,
      rows: [...document.querySelectorAll('.picker-session-item')].map((r) => r.textContent.replace(/\\s+/g, ' ').trim()),
      savedSub: shown('saved-step-sub'),
      savedWarning: shown('saved-step-warning'),
      noteFocused: document.activeElement?.id === 'note-ta',
    };`);
}

async function waitForState(app, check, what, options) {
  return waitFor(async () => {
    const s = await overlayState(app);
    return check(s) ? s : null;
  }, { what, ...options });
}

// Draws region n (1-based) in its own spot and types its note; true when the region was placed.
async function drawRegion(app, n) {
  const before = (await overlayState(app)).regions;
  // A spot clear of the note panel and of the regions drawn so far.
  const { x, y } = await app.script('overlay', `
    const taken = [...document.querySelectorAll('#note-panel.open, .ann-highlight')].map((e) => e.getBoundingClientRect());
    const clear = (x, y) => taken.every((r) => x + 200 < r.left || x - 40 > r.right || y + 160 < r.top || y - 40 > r.bottom);
    for (const y of [120, 420]) for (const x of [80, 380, 680, 980]) if (clear(x, y)) return { x, y };
    return { x: 80, y: 620 };`);
  await app.drag(x, y, x + 160, y + 120);
  const placed = await waitFor(async () => {
    const s = await overlayState(app);
    if (s.regions > before && s.noteFocused) return 'placed';
    return /maximum/.test(s.status) ? 'refused' : null;
  }, { what: `region ${n} or its refusal` });
  if (placed === 'refused') return false;
  await app.xdotool('type', '--delay', '30', `note ${n}`);
  return true;
}

async function workspaceSessions(app) {
  const stored = JSON.parse(await app.script('main', 'return localStorage.getItem(arguments[0]);', [STATE_KEY]));
  return stored.sessions;
}

const annotationTotal = (session) => session.captures.reduce((sum, c) => sum + c.annotations.length, 0);

async function closeOverlay(app) {
  if (!(await app.overlayMapped())) return;
  await app.key('Escape');
  await waitFor(async () => !(await app.overlayMapped()), { what: 'the overlay to close' });
  await sleep(400);
}

// The workspace holds `sessions` (the first is the active one); the overlay's own copy of the
// list is `cache`, which may be stale.
async function seed(app, sessions, cache = []) {
  await closeOverlay(app);
  await app.reloadMainWith({ [STATE_KEY]: { sessions } });
  await app.script('overlay', 'localStorage.setItem(arguments[0], arguments[1]);', [CACHE_KEY, JSON.stringify(cache)]);
}

// "+ New Capture" on the active session's screen.
async function newCaptureOnActiveSession(app) {
  await app.call('show_session_window');
  await waitFor(() => app.script('main', 'return Boolean(document.getElementById("new-ann-btn"));'), { what: 'the session screen' });
  await app.script('main', 'setTimeout(() => document.getElementById("new-ann-btn").click(), 0);');
  await waitFor(() => app.overlayMapped(), { what: 'the overlay to map' });
  return waitForState(app, (s) => s.step.length === 0 && s.status === 'Draw a region over the current screen.', 'annotating');
}

async function finishPass(app) {
  await app.clickOverlay('#tool-save');
  return waitForState(app, (s) => s.step[0] === 'hud-saved' && !/not confirmed/.test(s.savedSub), 'the saved card');
}

// "Open session board" on the saved card, without a web account: the session screen shows the
// session with its new capture.
async function openSessionBoard(app, annotations) {
  await app.clickOverlay('#saved-open-session');
  await waitFor(async () => !(await app.overlayMapped()), { what: 'the overlay to close' });
  const board = await waitFor(() => app.script('main', `
    if (document.getElementById('app').className !== 'screen-session') return null;
    return { text: document.getElementById('app').textContent };`),
  { what: 'the session screen' });
  assert.match(board.text, /Counts/);
  assert.match(board.text, new RegExp(`note ${annotations}`));
  await app.pageScreenshot('main', 'intake-session-board-signed-out');
  await app.call('hide_main_window');
}

describe('what a pass files and what the user is told', () => {
  let app;

  before(async () => {
    app = await startPinlo({ screen: '1280x800x24' });
    app.services.push(new Service('xcompmgr', 'xcompmgr', [], { env: app.env, stdio: ['ignore', 'pipe', 'pipe'] }));
    await run('xsetroot', ['-solid', '#336699'], { env: app.env });
    await sleep(500);
    // The overlay's first showing after start is prepared separately; the cases start after it.
    await app.key('ctrl+super+z');
    await waitFor(() => app.overlayMapped(), { what: 'the overlay to map', timeoutMs: 20000 });
    await waitForState(app, (s) => s.step[0] === 'hud-picker', 'the picker', { timeoutMs: 20000 });
    await closeOverlay(app);
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'intake' });
  });

  // existing: what the session holds; drawn: regions the user tries to draw; the overlay's cached
  // list says the session is empty.
  const COUNTS = [
    { existing: 0, drawn: 3, filed: 3, told: 'Counts · added 3 annotations.' },
    { existing: 4, drawn: 3, filed: 1, told: 'Counts · added 1 annotation.', refused: '"Counts" already has the maximum 5 annotations.' },
    { existing: 5, drawn: 1, filed: 0, refused: '"Counts" already has the maximum 5 annotations.' },
  ];
  for (const row of COUNTS) {
    test(`with ${row.existing} filed and a stale count of 0, drawing ${row.drawn} files ${row.filed} and says so`, async () => {
      await seed(app, [sessionWith('session_counts', 'Counts', row.existing)],
        [{ id: 'session_counts', title: 'Counts', createdAt: at(1), annotationCount: 0 }]);
      await newCaptureOnActiveSession(app);
      let placed = 0;
      for (let n = 1; n <= row.drawn; n += 1) if (await drawRegion(app, n)) placed += 1;
      assert.equal(placed, row.filed);
      if (row.refused) assert.equal((await overlayState(app)).status, row.refused);
      if (row.filed > 0) {
        const s = await finishPass(app);
        assert.equal(s.savedSub, row.told);
        assert.equal(s.savedWarning, null);
      }
      if (row.existing === 0) await openSessionBoard(app, row.filed);
      const [session] = await workspaceSessions(app);
      await waitFor(async () => annotationTotal((await workspaceSessions(app))[0]) === row.existing + row.filed,
        { what: `${row.existing + row.filed} annotations in the session` });
      assert.equal(session.id, 'session_counts');
      await closeOverlay(app);
    });
  }

  test('annotations the session no longer has room for are named on the saved card', async () => {
    await seed(app, [sessionWith('session_counts', 'Counts', 0)]);
    await newCaptureOnActiveSession(app);
    for (let n = 1; n <= 3; n += 1) assert.ok(await drawRegion(app, n));
    // Meanwhile the session filled up elsewhere (another desktop's annotations synced in).
    await app.reloadMainWith({ [STATE_KEY]: { sessions: [sessionWith('session_counts', 'Counts', 4)] } });
    const s = await finishPass(app);
    assert.equal(s.savedSub, 'Counts · added 1 of 3 annotations.');
    assert.equal(s.savedWarning, 'Kept: #1. Not filed: #2 and #3 — a session holds at most 5 annotations. Start a new session and draw them again.');
    await app.pageScreenshot('overlay', 'intake-saved-not-filed');
    const [session] = await workspaceSessions(app);
    assert.deepEqual(session.captures[0].annotations.map((a) => a.text), ['note 1']);
    assert.equal(annotationTotal(session), 5);
    await closeOverlay(app);
  });

  test('an answer that comes after the saved card closed brings up the session screen, which names what was not filed', async () => {
    await seed(app, [sessionWith('session_counts', 'Counts', 0)]);
    await newCaptureOnActiveSession(app);
    for (let n = 1; n <= 3; n += 1) assert.ok(await drawRegion(app, n));
    await app.reloadMainWith({ [STATE_KEY]: { sessions: [sessionWith('session_counts', 'Counts', 4)] } });
    // Storing the screenshot takes longer than the overlay waits for an answer. The handler is
    // replaced on the message handlers' object, which the page then holds: WebKit may collect an
    // object nothing holds and make a new one, without the replacement, on the next use.
    await waitFor(() => app.script('main', `
      if (!window.slowBridge) {
        window.slowNamespace = window.webkit.messageHandlers;
        const real = window.slowNamespace.pinlo;
        window.slowBridge = { postMessage: (text) => (JSON.parse(text).command === 'finalize_capture_screenshot'
          ? new Promise((resolve) => setTimeout(resolve, 6000)).then(() => real.postMessage(text))
          : real.postMessage(text)) };
        Object.defineProperty(window.slowNamespace, 'pinlo', { value: window.slowBridge, configurable: true });
      }
      return window.webkit.messageHandlers.pinlo === window.slowBridge
        && document.documentElement.dataset.pinloReady === 'true';`), { what: 'the slow store in place', intervalMs: 200 });
    await app.clickOverlay('#tool-save');
    const waiting = await waitForState(app, (s) => s.step[0] === 'hud-saved', 'the saved card');
    assert.match(waiting.savedSub, /not confirmed yet/);
    await app.clickOverlay('#saved-close');
    await waitFor(async () => !(await app.overlayMapped()), { what: 'the overlay to close' });
    const notice = await waitFor(() => app.script('main', `
      const notice = document.getElementById('intake-notice');
      return notice && document.getElementById('app').className === 'screen-session' ? notice.textContent.replace(/\\s+/g, ' ').trim() : null;`),
    { what: 'the session screen with the notice', timeoutMs: 15000 });
    assert.match(notice, /^Kept: #1\. Not filed: #2 and #3 — a session holds at most 5 annotations\./);
    assert.ok(await app.callFrom('main', 'is_window_visible'));
    await app.pageScreenshot('main', 'intake-late-not-filed');
    await app.script('main', 'document.getElementById("intake-notice-dismiss").click();');
    await waitFor(() => app.script('main', 'return !document.getElementById("intake-notice");'), { what: 'the notice dismissed' });
    await app.script('main', 'delete window.slowNamespace.pinlo;');
    await app.call('hide_main_window');
  });

  test('two passes handed back at once into one session stay within its limit', async () => {
    await seed(app, [sessionWith('session_counts', 'Counts', 0)]);
    const outcomes = await app.asyncScript('overlay', `
      const done = arguments[0];
      import('pinlo-ui://app/shared/bridge.js').then(async (bridge) => {
        const filed = [];
        bridge.listen('annotations-filed', ({ payload }) => {
          filed.push(payload);
          if (filed.length === 2) done(JSON.stringify(filed));
        });
        const pass = (trace) => ({
          annotations: [1, 2, 3].map((n) => ({ id: trace + n, number: n, kind: 'region', text: trace + ' ' + n, tags: [] })),
          targetSessionId: 'session_counts', newSessionName: 'Counts', newSessionAbout: '', localFolder: null,
          githubRepo: '', screenshotUrl: '/nonexistent/pending_1_1.png', saveTraceId: trace,
        });
        await Promise.all([bridge.invoke('finish_annotations', { payload: pass('first') }),
          bridge.invoke('finish_annotations', { payload: pass('second') })]);
      });`);
    const filed = JSON.parse(outcomes);
    assert.deepEqual(filed.map((f) => [f.saveTraceId, f.kept, f.dropped]), [['first', [1, 2, 3], []], ['second', [1, 2], [3]]]);
    const [session] = await workspaceSessions(app);
    assert.equal(annotationTotal(session), 5);
  });

  // Launch path × picked row: the folder and repository filed are the picked session's own.
  const PATHS = {
    'new capture on another session': async () => {
      await newCaptureOnActiveSession(app);
      await app.clickOverlay('#session-mode-append');
    },
    'the shortcut after an abandoned new-session card': async () => {
      await app.key('ctrl+super+z');
      await waitForState(app, (s) => s.step[0] === 'hud-picker', 'the picker');
      await app.clickOverlay('#picker-new');
      await waitForState(app, (s) => s.step[0] === 'hud-setup', 'the new-session card');
      await app.clickOverlay('#setup-github');
      await app.xdotool('type', '--delay', '30', 'acme/abandoned');
      await app.clickOverlay('#setup-back');
    },
  };
  const ROWS = { session_b: { projectFolder: '/srv/b', githubRepo: 'acme/b' }, session_c: { projectFolder: null, githubRepo: '' } };
  for (const [launch, open] of Object.entries(PATHS)) {
    for (const [picked, own] of Object.entries(ROWS)) {
      test(`${launch}, then ${picked} picked: its own folder and repository`, async () => {
        await seed(app, [
          sessionWith('session_a', 'Alpha', 0, { createdAt: at(0.5), projectFolder: '/srv/a', githubRepo: 'acme/a' }),
          sessionWith('session_b', 'Bravo', 0, { createdAt: at(1), projectFolder: '/srv/b', githubRepo: 'acme/b' }),
          sessionWith('session_c', 'Charlie', 0, { createdAt: at(2) }),
        ]);
        await open();
        await waitForState(app, (s) => s.step[0] === 'hud-picker' && s.rows.length === 3, 'the picker rows');
        await app.clickOverlay(`.picker-session-item[data-session-id="${picked}"]`);
        await waitForState(app, (s) => s.step.length === 0, 'annotating');
        assert.ok(await drawRegion(app, 1));
        await finishPass(app);
        await waitFor(async () => (await workspaceSessions(app)).find((x) => x.id === picked).captures.length === 1,
          { what: 'the capture filed' });
        const sessions = await workspaceSessions(app);
        const filed = sessions.find((x) => x.id === picked);
        assert.deepEqual([filed.projectFolder, filed.githubRepo], [own.projectFolder, own.githubRepo]);
        const alpha = sessions.find((x) => x.id === 'session_a');
        assert.deepEqual([alpha.projectFolder, alpha.githubRepo, alpha.captures.length], ['/srv/a', 'acme/a', 0]);
        await closeOverlay(app);
      });
    }
  }

  test('Escape while a finish is in flight keeps the pass; the failure shows and Finish works again', async () => {
    await seed(app, [sessionWith('session_counts', 'Counts', 0)]);
    await newCaptureOnActiveSession(app);
    assert.ok(await drawRegion(app, 1));
    // The hand-back fails after a while (as when the main window cannot be reached). The page
    // holds the handlers' object, as for the slow store above.
    await app.script('overlay', `
      window.failingNamespace = window.webkit.messageHandlers;
      const real = window.failingNamespace.pinlo;
      const failing = { postMessage: (text) => (JSON.parse(text).command === 'finish_annotations'
        ? new Promise((resolve, reject) => setTimeout(() => reject('the main window is not available'), 1500))
        : real.postMessage(text)) };
      Object.defineProperty(window.failingNamespace, 'pinlo', { value: failing, configurable: true });
      window.pinloTestRestore = () => delete window.failingNamespace.pinlo;`);
    await app.clickOverlay('#tool-save');
    await sleep(300);
    await app.key('Escape');
    const failed = await waitForState(app, (s) => s.status.startsWith('Error:'), 'the failure');
    assert.equal(failed.status, 'Error: the main window is not available');
    assert.equal(failed.regions, 1);
    assert.ok(await app.overlayMapped());
    await app.script('overlay', 'window.pinloTestRestore();');
    const s = await finishPass(app);
    assert.equal(s.savedSub, 'Counts · added 1 annotation.');
    await closeOverlay(app);
  });

  test('the new-session card creates its session once however often Enter is pressed', async () => {
    await seed(app, []);
    const before = (await app.logText()).split('\n').length;
    await app.key('ctrl+super+z');
    await waitForState(app, (s) => s.step[0] === 'hud-picker', 'the picker');
    await app.clickOverlay('#picker-new');
    await waitForState(app, (s) => s.step[0] === 'hud-setup', 'the new-session card');
    await app.clickOverlay('#setup-about');
    await app.xdotool('type', '--delay', '20', 'why');
    await app.clickOverlay('#setup-name');
    await app.xdotool('type', '--delay', '20', 'Once');
    await app.xdotool('key', '--delay', '15', 'Return', 'Return', 'Return');
    await waitForState(app, (s) => s.step.length === 0, 'annotating');
    await sleep(800);
    const log = (await app.logText()).split('\n').slice(before).join('\n');
    assert.equal(log.match(/workspace\.annotations\.finish .*annotations=0 /g)?.length, 1);
    assert.equal(log.match(/enter_annotating\.start reason=new_session_prepared/g)?.length, 1);
    await waitFor(async () => (await workspaceSessions(app)).length === 1, { what: 'the session created' });
    await closeOverlay(app);
  });
});
