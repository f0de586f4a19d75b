// The overlay end to end: the real binary under Xvfb with a window manager and a compositor, the
// shortcut pressed with xdotool, rows picked and regions drawn with real X pointer input, the
// crop checked pixel by pixel against a screen of known colours.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { Service, run, sleep, startPinlo, waitFor } from './harness.mjs';

const OVERLAY = 'Pinlo Annotation';
const RED = '#d02020';
const HOSTILE = '<img src=x onerror=alert(1)>';
const SESSIONS = [
  { id: 'session_login', title: 'Login page', createdAt: new Date(Date.now() - 2 * 3600e3).toISOString(), annotationCount: 0 },
  { id: 'session_full', title: 'Checkout <b>flow</b>', createdAt: new Date(Date.now() - 50 * 3600e3).toISOString(), annotationCount: 5 },
];

async function pixel(file, x, y) {
  const { stdout } = await run('convert', [file, '-format', `%[hex:p{${x},${y}}]`, 'info:']);
  return `#${stdout.trim().slice(0, 6).toLowerCase()}`;
}

async function differingPixels(a, b) {
  try {
    await run('compare', ['-metric', 'AE', a, b, 'null:']);
    return 0;
  } catch (error) {
    return Number(error.stderr.trim());
  }
}

async function identify(file) {
  return (await run('identify', ['-format', '%w %h', file])).stdout.trim();
}

// Page state read through the page itself.
function overlayState(app) {
  return app.script('overlay', `
    const q = (s) => [...document.querySelectorAll(s)];
    return {
      step: [...document.querySelectorAll('.hud-card')].filter((c) => !c.hidden).map((c) => c.id),
      status: document.getElementById('toast-text').textContent,
      highlights: q('.ann-highlight').map((h) => ({ id: h.dataset.annId, left: parseFloat(h.style.left), top: parseFloat(h.style.top), width: parseFloat(h.style.width), height: parseFloat(h.style.height) })),
      pins: q('.ann-pin').map((p) => p.textContent),
      note: document.getElementById('note-panel').classList.contains('open') ? document.getElementById('note-title').textContent : null,
      rows: q('.picker-session-item').map((r) => r.textContent.replace(/\\s+/g, ' ').trim()),
    };`);
}

async function rectOf(app, selector) {
  return app.script('overlay', `
    const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, [selector]);
}

async function clickAt(app, { x, y }) {
  await app.xdotool('mousemove', String(x), String(y));
  await app.xdotool('click', '1');
}

async function clickElement(app, selector) {
  await clickAt(app, await rectOf(app, selector));
}

// A real drag: press, move in steps, release.
async function drag(app, x0, y0, x1, y1, button = '1') {
  await app.xdotool('mousemove', String(x0), String(y0));
  await app.xdotool('mousedown', button);
  for (const t of [0.25, 0.5, 0.75]) {
    await app.xdotool('mousemove', String(Math.round(x0 + (x1 - x0) * t)), String(Math.round(y0 + (y1 - y0) * t)));
  }
  await app.xdotool('mousemove', String(x1), String(y1));
  await app.xdotool('mouseup', button);
}

async function waitForState(app, check, what) {
  return waitFor(async () => {
    const s = await overlayState(app);
    return check(s) ? s : null;
  }, { what, timeoutMs: 10000 });
}

describe('overlay on a desktop with a window manager and a compositor', () => {
  let app;
  let dir;
  let compositor;
  let viewer;
  let red;
  let hostile;

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'pinlo-overlay-'));
    app = await startPinlo({ screen: '1920x1080x24' });
    compositor = new Service('xcompmgr', 'xcompmgr', [], { env: app.env, stdio: ['ignore', 'pipe', 'pipe'] });
    app.services.push(compositor);
    await run('xsetroot', ['-solid', '#336699'], { env: app.env });
    const image = path.join(dir, 'red.png');
    await run('convert', ['-size', '400x300', `xc:${RED}`, image]);
    viewer = run('display', ['-title', 'Pinlo Red', '-geometry', '+300+300', image], { env: app.env, timeoutMs: 180000 }).catch(() => {});
    hostile = run('display', ['-title', HOSTILE, '-geometry', '+1200+500', image], { env: app.env, timeoutMs: 180000 }).catch(() => {});
    red = await waitFor(async () => {
      try {
        const found = await app.windowGeometry('Pinlo Red');
        return found.mapped ? found : null;
      } catch {
        return null;
      }
    }, { what: 'the red window' });
    // The workspace owns the sessions the picker lists: store them there and reload its page.
    const annotations = [1, 2, 3, 4, 5].map((n) => ({ id: `ann_${n}`, number: n, kind: 'region', text: `n${n}`, tags: [] }));
    const workspace = { sessions: [
      { id: 'session_login', title: 'Login page', createdAt: SESSIONS[0].createdAt, captures: [] },
      { id: 'session_full', title: 'Checkout <b>flow</b>', createdAt: SESSIONS[1].createdAt,
        captures: [{ id: 'capture_full', title: 'n1', preview: 'n1', timestamp: SESSIONS[1].createdAt, annotations }] },
    ] };
    const loadedAt = await app.script('main', `const origin = performance.timeOrigin;
      localStorage.setItem('pinlo-desktop-v2-state', arguments[0]); setTimeout(() => location.reload(), 0);
      return origin;`, [JSON.stringify(workspace)]);
    await waitFor(() => app.script('main', `return performance.timeOrigin !== arguments[0]
      && document.documentElement.dataset.pinloReady === 'true';`, [loadedAt]).catch(() => false), { what: 'the reloaded main page' });
    // The screen as the capture will see it, taken before the overlay opens (which hides the
    // main window, shown at start when no tray host runs).
    await app.call('hide_main_window');
    await sleep(700);
    await run('import', ['-window', 'root', path.join(dir, 'screen.png')], { env: app.env });
    // Test-only listener in the main page: what "annotations-saved" delivers.
    await app.script('main', `
      import('pinlo-ui://app/shared/bridge.js').then((bridge) => bridge.listen('annotations-saved',
        ({ payload }) => { window.pinloTestSaved = payload; }));`);
    await sleep(500);
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'overlay' });
    await viewer;
    await hostile;
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  test('the shortcut opens the picker over the whole screen with the cached rows', async () => {
    await app.key('ctrl+super+z');
    await waitFor(async () => (await app.windowGeometry(OVERLAY)).mapped, { what: 'the overlay to map' });
    const s = await waitForState(app, (st) => st.rows.length === 2, 'the picker rows');
    assert.deepEqual(s.step, ['hud-picker']);
    assert.equal(s.rows[0], 'Login page → 0/5 annotations saved · 2h ago');
    assert.equal(s.rows[1], 'Checkout <b>flow</b> → 5/5 annotations saved · 2d ago');
    const geometry = await app.windowGeometry(OVERLAY);
    assert.deepEqual([geometry.x, geometry.y, geometry.width, geometry.height], [0, 0, 1920, 1080]);
    await app.pageScreenshot('overlay', 'overlay-picker');
    await app.waitForLog(/picker\.render count=2 ids=session_login:0,session_full:5/);
  });

  test('a full session cannot be picked; a row with room starts annotating', async () => {
    await clickElement(app, '.picker-session-item[data-session-id="session_full"]');
    let s = await waitForState(app, (st) => st.status.includes('already has the maximum'), 'the full message');
    assert.equal(s.status, '"Checkout <b>flow</b>" already has the maximum 5 annotations. Start a new session instead.');
    assert.deepEqual(s.step, ['hud-picker']);
    await clickElement(app, '.picker-session-item[data-session-id="session_login"]');
    s = await waitForState(app, (st) => st.step.length === 0, 'annotating');
    assert.equal(s.status, 'Draw a region over the current screen.');
    await app.waitForLog(/enter_annotating\.begin_capture reason=picker_session target_session_id=session_login capture_mode=screen/);
  });

  test('regions are drawn with the pointer: threshold, minimum size, limit, move, resize, delete', async () => {
    // First region over the red window's top left corner: 200 x 150 from 40 px left and 30 px above it.
    const x0 = red.x - 40;
    const y0 = red.y - 30;
    await drag(app, x0, y0, x0 + 200, y0 + 150);
    let s = await waitForState(app, (st) => st.highlights.length === 1 && st.note, 'the first region');
    assert.deepEqual(s.highlights[0], { id: s.highlights[0].id, left: x0, top: y0, width: 200, height: 150 });
    assert.equal(s.note, 'Annotation 1');
    await app.waitForLog(/annotation\.pipeline place_region_crop_box .*img_sw=200 img_sh=150/);

    await drag(app, 1000, 600, 1012, 700);  // 12 px wide: nothing
    await drag(app, 1000, 600, 1100, 612);  // 12 px high: nothing
    await drag(app, 1000, 600, 1013, 613, '3');  // right button, 13 x 13: a 36 x 36 region
    s = await waitForState(app, (st) => st.highlights.length === 2, 'the second region');
    assert.deepEqual(s.highlights[1], { id: s.highlights[1].id, left: 1000, top: 600, width: 36, height: 36 });
    await drag(app, 1300, 200, 1500, 350);
    s = await waitForState(app, (st) => st.highlights.length === 3, 'the third region');
    assert.equal(s.status, '3 new annotations for "Login page" — 2 slots left in this session.');
    await app.screenshot('overlay-editor');

    // Move the third by its pin, then resize its "w" handle past the minimum: the east edge stays.
    await drag(app, 1400, 275, 1430, 295);
    s = await waitForState(app, (st) => st.highlights[2].left === 1330, 'the move');
    assert.deepEqual(s.highlights[2], { id: s.highlights[2].id, left: 1330, top: 220, width: 200, height: 150 });
    await drag(app, 1330, 295, 1600, 295);
    s = await waitForState(app, (st) => st.highlights[2].width === 36, 'the resize');
    assert.deepEqual(s.highlights[2], { id: s.highlights[2].id, left: 1494, top: 220, width: 36, height: 150 });

    // Delete the first: the others become 1 and 2 and keep their ids.
    const ids = s.highlights.map((h) => h.id);
    await clickElement(app, `.ann-delete[data-ann-id="${ids[0]}"]`);
    s = await waitForState(app, (st) => st.highlights.length === 2, 'the deletion');
    assert.deepEqual(s.highlights.map((h) => h.id), ids.slice(1));
    assert.deepEqual(s.pins, ['1', '2']);
    assert.equal(s.status, 'Annotation deleted.');

    // Clear of the open note panel, which takes the press instead.
    for (const [x, y] of [[200, 650], [1650, 650], [700, 880]]) await drag(app, x, y, x + 100, y + 80);
    s = await waitForState(app, (st) => st.highlights.length === 5, 'five regions');
    await drag(app, 1200, 800, 1300, 900);
    s = await waitForState(app, (st) => st.status === 'Maximum 5 annotations per session.', 'the limit message');
    assert.equal(s.highlights.length, 5);
  });

  test('finishing needs every note; then the crop is stored and handed to the main page', async () => {
    // Out of the note field, Control-Enter finishes; an empty note refuses and selects it.
    await clickElement(app, '#note-close');
    await app.key('ctrl+Return');
    let s = await waitForState(app, (st) => st.status.startsWith('Add a text note'), 'the missing-note message');
    assert.equal(s.status, 'Add a text note for annotation 1 before finishing.');
    assert.equal(s.note, 'Annotation 1');
    for (const [index, { id }] of s.highlights.entries()) {
      const n = index + 1;
      await clickElement(app, `#pin_${id}`);
      await waitForState(app, (st) => st.note === `Annotation ${n}`, `the note panel of annotation ${n}`);
      await waitFor(() => app.script('overlay', 'return document.activeElement?.id === "note-ta";'), { what: 'the note field focused' });
      await app.xdotool('type', '--delay', '40', `note ${n}`);
      if (n === 3) {
        await clickElement(app, '.chip[data-tag="Bug"]');
        await app.pageScreenshot('overlay', 'overlay-note-panel');
      }
    }
    await clickElement(app, '#tool-save');
    s = await waitForState(app, (st) => st.step[0] === 'hud-saved', 'the saved card');
    const sub = await app.script('overlay', 'return document.getElementById("saved-step-sub").innerHTML;');
    assert.equal(sub, '<strong>Login page</strong> · added 5 annotations.');
    await app.pageScreenshot('overlay', 'overlay-saved');

    // Serialised in the page, so that key order survives the trip.
    const saved = JSON.parse(await waitFor(() => app.script('main',
      'return window.pinloTestSaved ? JSON.stringify(window.pinloTestSaved) : null;'), { what: 'annotations-saved' }));
    assert.deepEqual(Object.keys(saved), ['annotations', 'targetSessionId', 'newSessionName', 'newSessionAbout',
      'localFolder', 'githubRepo', 'screenshotUrl', 'saveTraceId']);
    assert.equal(saved.targetSessionId, 'session_login');
    assert.equal(saved.newSessionName, 'Login page');
    assert.deepEqual(saved.annotations.map((a) => [a.number, a.text]), [1, 2, 3, 4, 5].map((n) => [n, `note ${n}`]));
    assert.deepEqual(saved.annotations[2].tags, ['Bug']);
    assert.match(saved.saveTraceId, /^save_[0-9a-z]+_[0-9a-z]+$/);
    assert.match(saved.screenshotUrl, /\/pinlo\/screenshots\/pending_\d+_\d+\.png$/);

    // The main page filed it: the pending file became the capture's own file.
    const capture = await waitFor(async () => {
      const state = JSON.parse(await app.script('main', 'return localStorage.getItem("pinlo-desktop-v2-state");'));
      return state.sessions.find((s) => s.id === 'session_login')?.captures?.[0];
    }, { what: 'the capture in the workspace' });
    assert.equal(capture.screenshotUrl, path.join(path.dirname(saved.screenshotUrl), `${capture.id}.png`));
    assert.equal(existsSync(saved.screenshotUrl), false);

    // The crop of the first region, drawn before it was deleted: exactly that area of the screen,
    // 40 x 30 of desktop and then the red window.
    const file = capture.screenshotUrl;
    assert.equal(await identify(file), '200 150');
    const expected = path.join(dir, 'expected.png');
    await run('convert', [path.join(dir, 'screen.png'), '-crop', `200x150+${red.x - 40}+${red.y - 30}`, '+repage', expected]);
    assert.equal(await differingPixels(file, expected), 0);
    assert.notEqual(await pixel(file, 39, 100), RED);
    assert.equal(await pixel(file, 40, 30), RED);
    assert.equal(await pixel(file, 199, 149), RED);
  });

  test('new-session card: counter and start button follow the typed fields; Escape closes from the about field', async () => {
    await clickElement(app, '#saved-close');
    await waitFor(async () => !(await app.windowGeometry(OVERLAY)).mapped, { what: 'the overlay to close' });
    await app.key('ctrl+super+z');
    await waitForState(app, (st) => st.step[0] === 'hud-picker', 'the picker');
    await clickElement(app, '#picker-new');
    await waitForState(app, (st) => st.step[0] === 'hud-setup', 'the new-session card');
    await sleep(200);
    await app.xdotool('type', '--delay', '40', 'Login crash');
    await app.key('Escape');  // stays in the name field
    assert.equal((await overlayState(app)).step[0], 'hud-setup');
    assert.equal(await app.script('overlay', 'return document.getElementById("setup-start").disabled;'), true);
    await clickElement(app, '#setup-about');
    await app.xdotool('type', '--delay', '40', '  ab  ');
    const card = await app.script('overlay', 'return [document.getElementById("setup-about-count").textContent, document.getElementById("setup-start").disabled];');
    assert.deepEqual(card, ['2 / 200', false]);
    await app.pageScreenshot('overlay', 'overlay-setup');
    await app.key('Escape');
    await waitFor(async () => !(await app.windowGeometry(OVERLAY)).mapped, { what: 'Escape to close the overlay' });
  });

  test('capture-source card: windows listed as text, a chosen window becomes the frozen picture', async () => {
    // "Login page" is full by now (the main page filed the five annotations above).
    await app.call('show_overlay', { launch: { targetSessionId: 'session_spare', newSessionName: 'Spare', skipPicker: true } });
    await waitForState(app, (st) => st.step.length === 0 && st.status === 'Draw a region over the current screen.', 'annotating');
    await waitFor(async () => (await app.windowGeometry(OVERLAY)).mapped, { what: 'the overlay to map' });
    await sleep(300);
    await clickElement(app, '#session-mode-append');
    await waitForState(app, (st) => st.step[0] === 'hud-picker', 'the picker');
    await clickElement(app, '#session-mode-append');
    await waitForState(app, (st) => st.step[0] === 'hud-capture', 'the capture-source card');
    const rows = () => app.script('overlay', `return [...document.querySelectorAll('#capture-list .capture-row')].map((r) => [...r.children].map((c) => c.textContent));`);
    await waitFor(async () => (await rows()).length > 0, { what: 'the screen row' });
    assert.deepEqual(await rows(), [['Current screen', 'Capture the full screen you are looking at', 'Screen — 1920×1080 pt']]);
    await app.pageScreenshot('overlay', 'overlay-capture-screen');
    await clickElement(app, '#capture-mode-app');
    await waitFor(async () => (await rows()).some((r) => r[1] === HOSTILE), { what: 'the window rows' });
    const listed = await rows();
    assert.ok(listed.some((r) => r[1] === 'Pinlo Red'), JSON.stringify(listed));
    assert.ok(!listed.some((r) => /pinlo annotation/i.test(r.join(' '))), JSON.stringify(listed));
    assert.equal(await app.script('overlay', 'return document.querySelectorAll("#capture-list img").length;'), 0);
    await app.pageScreenshot('overlay', 'overlay-capture-app');
    await clickElement(app, '#capture-mode-browser');
    await waitFor(async () => (await app.script('overlay', 'return document.querySelector("#capture-list .picker-empty")?.textContent ?? null;')) === 'No browser windows were found. Open the page you want, then refresh.', { what: 'the empty browser list' });
    await clickElement(app, '#capture-mode-app');
    await waitFor(async () => (await rows()).length > 1, { what: 'the window rows again' });
    const index = (await rows()).findIndex((r) => r[1] === 'Pinlo Red');
    await clickElement(app, `#capture-list .capture-row[data-index="${index}"]`);
    const s = await waitForState(app, (st) => st.step.length === 0, 'annotating on the snapshot');
    assert.equal(s.status, 'Click anywhere to add an annotation. Right-drag to draw a region.');
    const frame = await app.script('overlay', 'const i = document.getElementById("screenshot-img"); return [i.src.slice(0, 22), i.naturalWidth, i.naturalHeight, i.classList.contains("source-frame-hidden")];');
    assert.deepEqual(frame, ['data:image/png;base64,', 400, 300, false]);
    await app.pageScreenshot('overlay', 'overlay-frozen-window');
  });
});
