// Pinlo on KDE Plasma's compositor: KWin headless (no XWayland) with a wallpaper, a panel whose
// tray hosts status notifier items, PipeWire and the desktop portal with KDE's back end. The
// overlay is a layer surface there; screenshots and screen casts go through KDE's portal. Keys
// and the mouse go through KWin's fake input, as a device's would.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { KWIN_PANEL_HEIGHT, run, sleep, startPinlo, waitFor } from './harness.mjs';

const WIDTH = 1920;
const HEIGHT = 1080;
const BACKGROUND = '#336699';

// Every distinct colour of a PNG (or a part of it: `crop` as "WxH+X+Y") with its pixel count.
async function colours(file, crop) {
  const { stdout } = await run('convert', [file, ...(crop ? ['-crop', crop] : []), '-alpha', 'off', '-format', '%c', 'histogram:info:-']);
  return Object.fromEntries([...stdout.matchAll(/^\s*(\d+):.*#([0-9A-Fa-f]{6})/gm)]
    .map(([, count, hex]) => [`#${hex.toLowerCase()}`, Number(count)]));
}

async function pixel(file, x, y) {
  const { stdout } = await run('convert', [file, '-format', `%[hex:p{${x},${y}}]`, 'info:']);
  return `#${stdout.trim().slice(0, 6).toLowerCase()}`;
}

const size = async (file) => (await run('identify', ['-format', '%w %h', file])).stdout.trim();

const visibleCards = (app) => app.script('overlay', `return [...document.querySelectorAll('.hud-card')].filter((c) => !c.hidden).map((c) => c.id);`);

const waitForCard = (app, id) => waitFor(async () => (await visibleCards(app)).includes(id), { what: `the ${id} card`, timeoutMs: 15000 });

const waitForFocus = (app, id) => waitFor(() => app.script('overlay', 'return document.activeElement?.id === arguments[0];', [id]),
  { what: `#${id} focused` });

// Control-Super-Z on the keyboard: KWin's own shortcut service sees it and KDE's portal passes it on.
const pressShortcut = (app) => app.kwinKeys(['z'], { held: ['Control_L', 'Super_L'] });

describe('Pinlo on KWin', { timeout: 240000 }, () => {
  let app;
  let dir;
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'pinlo-kwin-'));
    app = await startPinlo({ wayland: { compositor: 'kwin', portal: true, background: BACKGROUND } });
    await app.call('hide_main_window');
    // A capture that waits on the portal's dialog outlasts the driver's usual script time.
    await app.driver.request('POST', '/timeouts', { script: 120000 });
    await app.script('main', `
      import('pinlo-ui://app/shared/bridge.js').then((bridge) => bridge.listen('annotations-saved',
        ({ payload }) => { window.pinloTestSaved = payload; }));`);
  });
  after(async () => {
    await app?.stop({ keepLogsAs: 'kwin' });
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  async function dataUrlFile(name, dataUrl) {
    const file = path.join(dir, name);
    await writeFile(file, Buffer.from(dataUrl.replace(/^data:image\/png;base64,/, ''), 'base64'));
    return file;
  }

  test('runs as a Wayland client whose overlay is a layer surface, with its item in the panel\'s tray', async () => {
    await app.waitForLog(/ display\.backend name=wayland$/);
    await app.waitForLog(/ overlay\.surface kind=layer_shell$/);
    await app.waitForLog(/ tray\.ready title=icon-only menu_items=4$/);
    await app.waitForLog(/ tray\.host\.present status_notifier=yes xembed=no$/);
    // Control-Super-Z is bound through KDE's global shortcuts portal, in KWin's shortcut service.
    await app.waitForLog(/ shortcut\.registered via=portal$/);
    // Qt's key code of Ctrl+Meta+Z: 0x04000000 | 0x10000000 | 0x5a.
    await waitFor(async () => {
      const { stdout } = await run('gdbus', ['call', '--session', '--dest', 'org.kde.kglobalaccel', '--object-path',
        '/component/pinlo_shortcut', '--method', 'org.kde.kglobalaccel.Component.allShortcutInfos'], { env: app.env })
        .catch((error) => ({ stdout: String(error) }));
      return /'new-annotation', 'New Annotation'.*\[335544410\]/.test(stdout);
    }, { what: 'Ctrl+Meta+Z among KWin\'s global shortcuts' });
    assert.doesNotMatch(await app.logText(), / shortcut\.unavailable /);
    // Bound with the session itself: KDE's portal was not asked to bind it again, which would open
    // its shortcut settings at every start.
    const portalLog = app.services.find((service) => service.name === 'xdg-desktop-portal-kde').output;
    assert.match(portalLog, /ListShortcuts called/);
    assert.doesNotMatch(portalLog, /BindShortcuts called/);
    // That service is KWin itself, which sees the keys (not a stand-alone daemon started by the bus).
    const owner = async (name) => (await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
      '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetNameOwner', name], { env: app.env })).stdout;
    assert.equal(await owner('org.kde.kglobalaccel'), await owner('org.kde.KWin'));
    // The panel's tray took the item: the watcher lists it, and its icon shows at the panel's end.
    const { stdout } = await run('gdbus', ['call', '--session', '--dest', 'org.kde.StatusNotifierWatcher',
      '--object-path', '/StatusNotifierWatcher', '--method', 'org.freedesktop.DBus.Properties.Get',
      'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems'], { env: app.env });
    assert.match(stdout, /\/org\/ayatana\/NotificationItem\/pinlo/);
    const shot = await app.screenshot('kwin-tray');
    const tray = await colours(shot, `48x${KWIN_PANEL_HEIGHT}+${WIDTH - 48}+0`);
    const iconPixels = Object.entries(tray).filter(([colour]) => colour !== '#202020').reduce((sum, [, n]) => sum + n, 0);
    assert.ok(iconPixels > 50, `the icon in the tray: ${JSON.stringify(tray)}`);
  });

  test('Control-Super-Z asks KDE\'s portal once and opens the overlay over the whole output, panel included', async (t) => {
    const before = await app.screenshot('kwin-desktop-before-overlay');
    assert.equal(await pixel(before, WIDTH / 2, KWIN_PANEL_HEIGHT / 2), '#202020', 'the panel is on screen');
    assert.equal(await app.call('get_screen_capture_permission'), false);
    // The portal's pictures show the pointer: it rests in a corner, away from the region drawn next.
    await (await app.kwinInput()).send(`move ${WIDTH - 2} ${HEIGHT - 2}`);
    await pressShortcut(app);
    await app.waitForLog(/permission\.overlay_gate\.result source=shortcut runtime_request_completed=true runtime_requested=true preflight_granted=true/, { timeoutMs: 20000 });
    const grant = path.join(app.dataDir, 'screen-grant.json');
    assert.equal((await stat(grant)).mode & 0o777, 0o600);
    assert.equal(JSON.parse(await readFile(grant, 'utf8')).screenshot_granted, true);
    await app.waitForLog(/ overlay\.shown /);
    const shownAt = Date.now();
    assert.deepEqual(await app.script('overlay', 'return [innerWidth, innerHeight, devicePixelRatio];'), [WIDTH, HEIGHT, 1]);

    // The layer surface dims what it lies over: the panel and the output's far corner.
    const points = [[WIDTH / 2, KWIN_PANEL_HEIGHT / 2], [WIDTH - 40, HEIGHT - 4], [3, HEIGHT / 2]];
    const shown = await Promise.all(points.map(([x, y]) => pixel(before, x, y)));
    await waitFor(async () => {
      const shot = await app.screenshot('kwin-overlay-picker', { settleMs: 100 });
      const now = await Promise.all(points.map(([x, y]) => pixel(shot, x, y)));
      return now.every((colour, i) => colour !== shown[i]);
    }, { what: 'the overlay painted over the panel and the corners', timeoutMs: 40000, intervalMs: 300 });
    // KWin renders in software here, and each of its pictures takes a while: reported, not judged.
    t.diagnostic(`overlay first seen painted ${Date.now() - shownAt} ms after it was shown`);

    // Keys reach the surface from the moment it shows: a new session's fields typed in.
    await waitForCard(app, 'hud-picker');
    await app.click('overlay', '#picker-new');
    await waitForCard(app, 'hud-setup');
    await waitForFocus(app, 'setup-name');
    await app.kwinKeys([...'kwin notes']);
    await app.click('overlay', '#setup-about');
    await app.kwinKeys([...'layer surface']);
    // The last keys may still be on their way through the compositor when the tool has sent them.
    const typed = () => app.script('overlay', `
      return ['setup-name', 'setup-about'].map((id) => document.getElementById(id).value);`);
    await waitFor(async () => (await typed())[1] === 'layer surface', { what: 'the typed about line', timeoutMs: 5000 }).catch(() => {});
    assert.deepEqual(await typed(), ['kwin notes', 'layer surface']);
    await app.click('overlay', '#setup-start');
    await waitFor(async () => (await visibleCards(app)).length === 0, { what: 'the annotation surface' });
    await app.screenshot('kwin-overlay');
  });

  test('a region dragged with the mouse is stored with the wallpaper\'s pixels', async () => {
    await app.kwinDrag(700, 400, 1000, 600, 12);
    await waitFor(() => app.script('overlay', 'return document.querySelectorAll(".ann-highlight").length === 1;'),
      { what: 'the drawn region' });
    await app.screenshot('kwin-region');
    await waitForFocus(app, 'note-ta');
    await app.kwinKeys([...'blue']);
    await app.click('overlay', '#tool-save');
    const saved = await waitFor(() => app.script('main', 'return window.pinloTestSaved ?? null;'),
      { what: 'annotations-saved', timeoutMs: 15000 });
    const file = await waitFor(async () => {
      if (existsSync(saved.screenshotUrl)) return saved.screenshotUrl;
      const state = JSON.parse(await app.script('main', 'return localStorage.getItem("pinlo-desktop-v2-state");'));
      return state?.sessions?.flatMap((s) => s.captures ?? []).find((c) => existsSync(c.screenshotUrl))?.screenshotUrl;
    }, { what: 'the stored crop' });
    assert.equal(await size(file), '300 200');
    // The portal's picture shows the pointer, which rests where the drag ended: on the crop's
    // bottom-right corner. Everything else is the wallpaper.
    const masked = path.join(dir, 'masked-crop.png');
    await run('convert', [file, '-fill', BACKGROUND, '-draw', 'rectangle 290,190 299,199', masked]);
    assert.deepEqual(await colours(masked), { [BACKGROUND]: 300 * 200 });
    // KDE's portal saved each of those screenshots among the person's pictures; none is left there.
    assert.deepEqual(await readdir(path.join(app.env.HOME, 'Pictures')), []);
  });

  test('a window picked in KDE\'s screen-cast chooser is taken from its stream, at the window\'s own size', async () => {
    await app.callFrom('overlay', 'hide_overlay');
    await app.call('show_home_window');
    const [width, height, background] = await waitFor(() => app.script('main', `
      return document.readyState === 'complete' && [innerWidth, innerHeight, getComputedStyle(document.body).backgroundColor];`),
    { what: 'the main window' });
    // The chooser lies in the middle of the output: a tile per window (only Pinlo's here) left of
    // its centre, Share at its bottom right, its title bar above.
    const tile = [WIDTH / 2 - 154, HEIGHT / 2 - 13];
    const share = [WIDTH / 2 + 190, HEIGHT / 2 + 263];
    const title = [WIDTH / 2 + 100, HEIGHT / 2 - 238];
    const marks = async (shot) => Promise.all([tile, share, title].map(async ([x, y]) => pixel(await shot, x, y)));
    // The desktop as it rests with the window shown (two pictures a second apart alike), so that
    // what changes next is the chooser.
    const signature = async (file) => (await run('identify', ['-format', '%#', file])).stdout;
    let resting = '';
    await waitFor(async () => {
      const now = await signature(await app.screenshot('kwin-window-before-chooser', { settleMs: 1000 }));
      const still = now === resting;
      resting = now;
      return still;
    }, { what: 'the main window at rest', timeoutMs: 30000, intervalMs: 0 });
    const shown = await marks(app.screenshot('kwin-window-before-chooser', { settleMs: 0 }));
    const picked = app.callFrom('overlay', 'capture_picked_source', { kind: 'window' });
    await waitFor(async () => {
      const now = await marks(app.screenshot('kwin-window-chooser', { settleMs: 0 }));
      return now.every((colour, i) => colour !== shown[i]);
    }, { what: 'the portal\'s window chooser', timeoutMs: 20000, intervalMs: 300 });
    await sleep(1000);  // the tiles' previews load after the dialog shows
    await app.kwinClick(...tile);
    await app.kwinClick(...share);
    const file = await dataUrlFile('window.png', await picked);
    // The desktop as the next check expects it: the wallpaper where the window was (the overlay,
    // which stepped aside for the chooser, is back and goes too).
    await app.call('hide_main_window');
    await app.callFrom('overlay', 'hide_overlay');
    await waitFor(async () => (await pixel(await app.screenshot('kwin-window-hidden', { settleMs: 0 }), WIDTH / 2, HEIGHT / 2)) === BACKGROUND,
      { what: 'the main window hidden', timeoutMs: 20000, intervalMs: 300 });
    // The window's own pixels at its own size, as the compositor drew them for the stream (not the
    // portal's screenshot of the whole output, which has no such fallback for a pick).
    assert.equal(await size(file), `${width} ${height}`);
    const [r, g, b] = background.match(/\d+/g).map(Number);
    const page = `#${[r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('')}`;
    assert.deepEqual(await Promise.all([[4, 4], [width - 4, height - 4]].map(([x, y]) => pixel(file, x, y))), [page, page]);
    assert.match(await app.logText(), / overlay\.capture\.picked_source kind=window png_bytes=\d+\n/);
    assert.doesNotMatch(await app.logText(), /capture\.portal\.screencast_failed/);
  });

  // KWin 5.27 starts the stream once the output is chosen (its log, with kwin_screencast debug on:
  // "state changed paused -> streaming", sixteen 8294400-byte memfd buffers) but sends no frame.
  // An output's cast records a frame when the output reports what it repainted (Output::
  // outputChange), and in 5.27.5 only a DRM output and the OpenGL layer of the nested Wayland back
  // end report it: the virtual back end (--virtual) never does, with OpenGL (gl2 on llvmpipe) or
  // QPainter (KWIN_COMPOSE=Q) alike. Its other trigger, the pointer drawn into the stream (cursor
  // mode embedded), crashes KWin at the first pointer motion: the frame is read through
  // AbstractEglBackend::textureForOutput, which the virtual back end does not override and which
  // blits from the framebuffer being painted, none outside a paint pass (with QPainter KWin
  // crashes there too). With the pointer sent as metadata, only empty buffers carrying the pointer
  // come. Pinlo asks for the pointer hidden, which is safe and gets nothing.
  // Nothing in how KWin starts changes it: a probe asking KWin directly for the cast
  // (zkde_screencast_unstable_v1, pointer hidden) and reading the node with gst-launch pipewiresrc
  // got no frame in 20 s, the fake pointer moving all the while, with KWIN_COMPOSE=Q,
  // --output-count 2, KWIN_FORCE_SW_CURSOR=1, LIBGL_ALWAYS_SOFTWARE=1, or a region instead of the
  // output; a new virtual output is refused ("Could not find output"); KWin nested in a headless
  // Wayland compositor needs /dev/dri/renderD128 for OpenGL and falls back to QPainter without
  // it, and this machine has no DRM device. The chooser's own preview of the output stays blank
  // where a window's tile shows the window. Pinlo then falls back to the portal's screenshot. Kept
  // while the tests' KWin runs on the virtual back end.
  test('a display is cast through KDE\'s portal, chosen once in its dialog and restored after', {
    todo: 'KWin 5.27 headless (--virtual) never reports an output\'s repaints, so its screen cast sends no frame',
  }, async () => {
    await app.callFrom('overlay', 'hide_overlay');
    assert.deepEqual(await app.callFrom('overlay', 'capture_current_screen_frame'), { width: WIDTH, height: HEIGHT });
    // The portal asks which screen to share: the person picks the output's tile, then Share.
    // What the portal logs from here on (the window picked before started a cast too).
    const logged = app.services.find((service) => service.name === 'xdg-desktop-portal-kde').output.length;
    const portalLog = () => app.services.find((service) => service.name === 'xdg-desktop-portal-kde').output.slice(logged);
    const first = app.callFrom('overlay', 'capture_selected_source', { kind: 'display', sourceId: 1 });
    await waitFor(() => /xdp-kde-screencast: Start called/.test(portalLog()), { what: 'the screen cast started' });
    // The dialog lies in the middle of the output with a tile per choice: "New Virtual Output"
    // first, then the output itself (unnamed: a virtual output has no maker or model), right of the
    // dialog's centre; Share at its bottom right.
    // It is light where the desktop (dimmed by the overlay or not) is dark blue: its title bar and
    // the bottom of its list.
    const light = (colour) => [1, 3, 5].every((i) => parseInt(colour.slice(i, i + 2), 16) > 0xc0);
    await waitFor(async () => {
      const shot = await app.screenshot('kwin-cast-chooser', { settleMs: 0 });
      return (await Promise.all([[WIDTH / 2 + 100, HEIGHT / 2 - 238], [WIDTH / 2, HEIGHT / 2 + 200]]
        .map(([x, y]) => pixel(shot, x, y)))).every(light);
    }, { what: 'the portal\'s dialog', timeoutMs: 20000, intervalMs: 300 });
    await sleep(1000);  // the tiles' previews load after the dialog shows
    await app.kwinClick(WIDTH / 2 + 152, HEIGHT / 2 - 13);
    await app.kwinClick(WIDTH / 2 + 189, HEIGHT / 2 + 263);
    const display = await dataUrlFile('display.png', await first);
    assert.equal(await size(display), `${WIDTH} ${HEIGHT}`);
    assert.match(await app.logText(), / capture\.portal\.screencast width=1920 height=1080 restored=false\n/);
    // The output as cast: the wallpaper below the panel (the overlay is hidden while it is taken).
    assert.deepEqual(await colours(display, `${WIDTH}x${HEIGHT - KWIN_PANEL_HEIGHT - 40}+0+${KWIN_PANEL_HEIGHT + 40}`),
      { [BACKGROUND]: WIDTH * (HEIGHT - KWIN_PANEL_HEIGHT - 40) });
    const grant = path.join(app.dataDir, 'screen-grant.json');
    assert.match(JSON.parse(await readFile(grant, 'utf8')).restore_token, /^\S{8,}$/);

    // The next capture restores the kept choice without asking.
    await app.callFrom('overlay', 'hide_overlay');
    const again = await dataUrlFile('again.png', await app.callFrom('overlay', 'capture_selected_source', { kind: 'display', sourceId: 1 }));
    assert.equal(await size(again), `${WIDTH} ${HEIGHT}`);
    assert.match(await app.logText(), / capture\.portal\.screencast width=1920 height=1080 restored=true\n/);
    assert.doesNotMatch(await app.logText(), /capture\.portal\.screencast_failed/);
  });
});
