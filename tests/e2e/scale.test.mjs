// Two monitors side by side at different scales: the overlay opens on the monitor under the
// pointer and covers exactly it, and a region dragged there is stored in that monitor's own
// pixels. Each monitor shows a pattern of its own at its native resolution.
//
// X11 has one scale for the whole screen (GDK_SCALE, GDK_DPI_SCALE and Xft.dpi, as a desktop
// sets them): its two RandR monitors, defined with `xrandr --setmonitor` on one Xvfb screen, are
// a 1280 × 800 and a 1920 × 1200 panel under a desktop scale of 2. GTK 3 lists only the first
// (a monitor without an output is left out), which is the case the overlay's placement must not
// depend on. On sway every output has its own scale.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { allowScreenshots, artifactsDir, differingPixels, run, sleep, startPinlo, waitFor } from './harness.mjs';

const OVERLAY = 'Pinlo Annotation';
const SESSION = 'session_scale';

// desktop × monitor × scale → the region dragged (points, from the monitor's top left) and the
// crop stored (its pixels). `beside`: the other output's scale meanwhile; `todo`: what is not yet
// delivered, and why.
const WLROOTS_PICTURE = 'the wlroots screenshot portal (grim) draws the whole desktop at one scale, the highest of its '
  + 'outputs: another output arrives resampled, a fractional one slightly so; native pixels need a screen cast of the output';
const GNOME_PICTURE = 'GNOME Shell\'s screenshot, which its portal answers, draws the whole desktop at the highest scale of its '
  + 'monitors: a scale-1 monitor arrives at twice its pixels; native pixels need a screen cast of the monitor';
const ROWS = [
  { desktop: 'x11', monitor: 'LEFT', scale: 2, region: [60, 50, 150, 100], crop: '300 200' },
  { desktop: 'x11', monitor: 'RIGHT', scale: 2, region: [400, 300, 150, 100], crop: '300 200' },
  { desktop: 'sway', monitor: 'HEADLESS-2', scale: 2, region: [200, 150, 150, 100], crop: '300 200' },
  { desktop: 'sway', monitor: 'HEADLESS-1', scale: 1, beside: 2, region: [100, 80, 300, 200], crop: '300 200', todo: WLROOTS_PICTURE },
  { desktop: 'sway', monitor: 'HEADLESS-2', scale: 1.5, region: [200, 150, 200, 100], crop: '300 150', todo: WLROOTS_PICTURE },
  { desktop: 'gnome-shell', monitor: 'Meta-1', scale: 2, region: [200, 150, 150, 100], crop: '300 200' },
  { desktop: 'gnome-shell', monitor: 'Meta-0', scale: 1, beside: 2, region: [60, 300, 300, 200], crop: '300 200', todo: GNOME_PICTURE },
];

// Monitors in pixels of the X screen.
const X11_MONITORS = {
  LEFT: { x: 0, y: 0, width: 1280, height: 800, output: 'screen' },
  RIGHT: { x: 1280, y: 0, width: 1920, height: 1200, output: 'none' },
};

// Outputs: position in points, mode in pixels.
const SWAY_OUTPUTS = {
  'HEADLESS-1': { x: 0, y: 0, width: 1280, height: 800 },
  'HEADLESS-2': { x: 1280, y: 0, width: 2560, height: 1600 },
};

// Virtual monitors side by side: position in points, size in pixels.
const GNOME_MONITORS = {
  'Meta-0': { x: 0, y: 0, width: 1280, height: 800, scale: 1 },
  'Meta-1': { x: 1280, y: 0, width: 2560, height: 1600, scale: 2 },
};

async function size(file) {
  return (await run('identify', ['-format', '%w %h', file])).stdout.trim();
}

// Blocks of 64 × 64 pixels, each of its own random grey, crossed by one-pixel black lines in
// every fifth row and every 97th column: a crop that is blurred, offset by a pixel or taken from
// the other monitor differs from it, and its long runs keep the screen's pictures small.
async function patternPicture(file, width, height, seed) {
  const lines = `${file}.lines.png`;
  await run('convert', ['-size', '97x5', 'xc:white', '-fill', 'black', '-draw', 'line 0,4 96,4', '-draw', 'line 96,0 96,4', lines]);
  await run('convert', ['-seed', String(seed), '-size', `${Math.ceil(width / 64)}x${Math.ceil(height / 64)}`, 'xc:gray', '+noise', 'Random',
    '-filter', 'point', '-resize', '6400%', '-crop', `${width}x${height}+0+0`, '+repage',
    '(', '-size', `${width}x${height}`, `tile:${lines}`, ')', '-compose', 'multiply', '-composite', '-alpha', 'off', '-depth', '8', `PNG24:${file}`]);
  await rm(lines);
}

async function crop(file, [x, y, width, height], to) {
  await run('convert', [file, '-crop', `${width}x${height}+${x}+${y}`, '+repage', to]);
  return to;
}

function overlayStep(app) {
  return app.script('overlay', `return {
    cards: [...document.querySelectorAll('.hud-card')].filter((c) => !c.hidden).map((c) => c.id),
    status: document.getElementById('toast-text').textContent,
    regions: document.querySelectorAll('.ann-highlight').length,
    note: document.getElementById('note-panel').classList.contains('open'),
  };`);
}

// A press on an element of the overlay: with the X pointer on X11 (the overlay may lie on either
// monitor), through the driver on Wayland, where the test has no pointer of its own to aim (once
// the element can take it: a card just shown may still be moving into place).
async function press(app, selector) {
  if (app.overlayMonitor) {
    // GNOME Shell: the remote mouse of the monitor the overlay covers, in that monitor's pixels,
    // once the element is the one drawn at its middle.
    const { x, y } = await waitFor(() => app.script('overlay', `
      const e = document.querySelector(arguments[0]);
      const r = e?.getBoundingClientRect();
      if (!r || r.width === 0 || !e.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))) return null;
      return { x: Math.round((r.left + r.width / 2) * devicePixelRatio), y: Math.round((r.top + r.height / 2) * devicePixelRatio) };`,
    [selector]), { what: `${selector} to take a click`, intervalMs: 200 });
    const pointer = await app.waylandPointer(app.overlayMonitor);
    await pointer.send(`move ${x} ${y}`);
    await pointer.send('down');
    await pointer.send('up');
    return undefined;
  }
  if (app.env.WAYLAND_DISPLAY) {
    return waitFor(() => app.click('overlay', selector).then(() => true, (error) => {
      if (!/not interactable/.test(error.message)) throw error;
      return false;
    }), { what: `${selector} to take a click`, intervalMs: 200 });
  }
  const origin = await app.windowGeometry(OVERLAY);
  const { x, y } = await app.script('overlay', `
    const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: Math.round((r.left + r.width / 2) * devicePixelRatio), y: Math.round((r.top + r.height / 2) * devicePixelRatio) };`, [selector]);
  await app.xdotool('mousemove', String(origin.x + x), String(origin.y + y));
  await app.xdotool('click', '1');
}

function waitForStep(app, check, what, timeoutMs = 20000) {
  return waitFor(async () => check(await overlayStep(app)), { what, timeoutMs });
}

// One session with room, in a workspace whose main window is out of the way.
async function prepareWorkspace(app) {
  await app.reloadMainWith({ 'pinlo-desktop-v2-state': { sessions: [
    { id: SESSION, title: 'Scale', createdAt: new Date().toISOString(), captures: [] },
  ] } });
  await app.call('hide_main_window');
}

// Picks the session, waits for the annotating pass (its status line starting with `status`),
// returns what the page shows it on.
async function startAnnotating(app, status) {
  await waitForStep(app, (s) => s.cards[0] === 'hud-picker', 'the picker');
  await app.drawn('overlay');
  await press(app, `.picker-session-item[data-session-id="${SESSION}"]`);
  await waitForStep(app, (s) => s.cards.length === 0 && s.status.startsWith(status), 'the annotating pass');
  return app.script('overlay', `const i = document.getElementById('screenshot-img');
    const still = i.src.startsWith('data:') || i.src.startsWith('pinlo-ui://app/overlay-still?');
    return { inner: [innerWidth, innerHeight, devicePixelRatio], frozen: still && !i.classList.contains('source-frame-hidden'),
      natural: [i.naturalWidth, i.naturalHeight] };`);
}

// Types the note of the region just drawn, finishes and answers the file of the crop the main
// page filed.
async function finish(app, typeNote) {
  const captures = async () => JSON.parse(await app.script('main', 'return localStorage.getItem("pinlo-desktop-v2-state");'))
    .sessions.find((s) => s.id === SESSION)?.captures ?? [];
  const filedBefore = new Set((await captures()).map((c) => c.id));
  await waitForStep(app, (s) => s.regions === 1 && s.note, 'the drawn region', 30000);
  await waitFor(() => app.script('overlay', 'return document.activeElement?.id === "note-ta";'), { what: 'the note field' });
  await typeNote('scaled');
  await press(app, '#tool-save');
  await waitForStep(app, (s) => s.cards[0] === 'hud-saved', 'the saved card');
  return waitFor(async () => {
    const filed = await captures();
    return filed.find((c) => !filedBefore.has(c.id))?.screenshotUrl ?? null;
  }, { what: 'the crop filed in the workspace' });
}

// The capture-source card's display rows, from the annotating pass: [kind, text, label].
async function captureRows(app, count) {
  await press(app, '#session-mode-append');
  await waitForStep(app, (s) => s.cards[0] === 'hud-picker', 'the picker');
  await press(app, '#session-mode-append');
  await waitForStep(app, (s) => s.cards[0] === 'hud-capture', 'the capture-source card');
  const rows = () => app.script('overlay', `return [...document.querySelectorAll('#capture-list .capture-row')].map((r) => [...r.children].map((c) => c.textContent));`);
  return waitFor(async () => {
    const listed = await rows();
    return listed.length === count ? listed : null;
  }, { what: `${count} display rows` });
}

// The picture the page froze, as a file.
async function frozenPicture(app, file) {
  // A data URL, or the still the overlay opened on, read back through a canvas at its own size.
  const url = await app.asyncScript('overlay', `
    const done = arguments[0];
    const i = document.getElementById('screenshot-img');
    if (i.src.startsWith('data:')) { done(i.src); return; }
    const canvas = document.createElement('canvas');
    canvas.width = i.naturalWidth;
    canvas.height = i.naturalHeight;
    canvas.getContext('2d').drawImage(i, 0, 0);
    done(canvas.toDataURL('image/png'));`);
  await writeFile(file, Buffer.from(url.replace(/^data:image\/png;base64,/, ''), 'base64'));
  return file;
}

describe('X11: two RandR monitors on one screen, desktop scale 2', () => {
  let app;
  let dir;
  let screen;

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'pinlo-scale-x11-'));
    screen = path.join(dir, 'screen.png');
    const left = path.join(dir, 'left.png');
    const right = path.join(dir, 'right.png');
    await patternPicture(left, 1280, 800, 1);
    await patternPicture(right, 1920, 1200, 2);
    await run('convert', ['-size', '3200x1200', 'xc:#202020', left, '-geometry', '+0+0', '-composite',
      right, '-geometry', '+1280+0', '-composite', '-alpha', 'off', `PNG24:${screen}`]);
    app = await startPinlo({
      screen: '3200x1200x24', trayPanel: false, extraEnv: { GDK_SCALE: '2', GDK_DPI_SCALE: '0.5' },
      beforeLaunch: async (desktop) => {
        await run('xrdb', ['-merge'], { env: desktop.env, input: 'Xft.dpi: 192\n' });
        for (const [name, m] of Object.entries(X11_MONITORS)) {
          await run('xrandr', ['--setmonitor', name, `${m.width}/340x${m.height}/212+${m.x}+${m.y}`, m.output], { env: desktop.env });
        }
        // The picture becomes the root window's background (display exits 1 having set it).
        await run('display', ['-window', 'root', screen], { env: desktop.env }).catch(() => {});
      },
    });
    await prepareWorkspace(app);
    // The screen is its painted picture once the main window has gone from it.
    await waitFor(async () => {
      await run('import', ['-window', 'root', path.join(dir, 'now.png')], { env: app.env });
      return (await differingPixels(path.join(dir, 'now.png'), screen)) === 0;
    }, { what: 'the painted screen', intervalMs: 300 });
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'scale-x11' });
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  for (const row of ROWS.filter((r) => r.desktop === 'x11')) {
    test(`${row.monitor} at ${X11_MONITORS[row.monitor].width} × ${X11_MONITORS[row.monitor].height}: the overlay covers it, the crop is its own pixels`, async () => {
      const m = X11_MONITORS[row.monitor];
      await app.xdotool('mousemove', String(m.x + m.width / 2), String(m.y + m.height / 2));
      await app.key('ctrl+super+z');
      await waitFor(() => app.overlayMapped(), { what: 'the overlay to map' });
      const geometry = await app.windowGeometry(OVERLAY);
      assert.deepEqual([geometry.x, geometry.y, geometry.width, geometry.height], [m.x, m.y, m.width, m.height]);
      // Without a compositor the pass starts on a frozen picture of this monitor, pixel for pixel.
      const shown = await startAnnotating(app, 'Click anywhere');
      assert.deepEqual(shown, { inner: [m.width / row.scale, m.height / row.scale, row.scale], frozen: true, natural: [m.width, m.height] });
      const monitorPicture = await crop(screen, [m.x, m.y, m.width, m.height], path.join(dir, `${row.monitor}.png`));
      assert.equal(await differingPixels(await frozenPicture(app, path.join(dir, 'frozen.png')), monitorPicture), 0);

      const [x, y, w, h] = row.region.map((v) => v * row.scale);
      await app.drag(m.x + x, m.y + y, m.x + x + w, m.y + y + h);
      const file = await finish(app, (text) => app.xdotool('type', '--delay', '40', text));
      assert.equal(await size(file), row.crop);
      assert.equal(await differingPixels(file, await crop(monitorPicture, [x, y, w, h], path.join(dir, 'expected.png'))), 0);
      await app.key('Escape');
      await waitFor(async () => !(await app.windowGeometry(OVERLAY)).mapped, { what: 'the overlay to close' });
    });
  }

  test('the capture-source card lists both monitors with their sizes; each freezes in its own pixels', async () => {
    await sleep(400);  // the close's reset
    await app.xdotool('mousemove', '2240', '600');
    await app.call('show_overlay', { launch: { targetSessionId: SESSION, skipPicker: true } });
    await waitForStep(app, (s) => s.cards.length === 0 && s.status.startsWith('Click anywhere'), 'the annotating pass', 30000);
    const rows = await captureRows(app, 2);
    assert.deepEqual(rows.map((r) => r[2]), ['Screen — 640×400 pt', 'Screen — 960×600 pt']);
    await app.pageScreenshot('overlay', 'scale-x11-capture-card');
    for (const [index, name] of ['LEFT', 'RIGHT'].entries()) {
      if (index > 0) await captureRows(app, 2);
      await press(app, `#capture-list .capture-row[data-index="${index}"]`);
      await waitForStep(app, (s) => s.cards.length === 0 && s.status.startsWith('Click anywhere'), 'the frozen display', 10000);
      const m = X11_MONITORS[name];
      const frozen = await frozenPicture(app, path.join(dir, `frozen-${name}.png`));
      assert.equal(await size(frozen), `${m.width} ${m.height}`);
      assert.equal(await differingPixels(frozen, await crop(screen, [m.x, m.y, m.width, m.height], path.join(dir, 'expected.png'))), 0);
    }
    await app.key('Escape');
    await waitFor(async () => !(await app.windowGeometry(OVERLAY)).mapped, { what: 'the overlay to close' });
  });
});

// sway with a second output right of the first, whose scale each row sets (`beside`: the second
// output's scale while a row checks the first); each output shows its own picture. `grim -o`
// reads an output's own buffer: its pixels as the person sees them.
describe('sway: outputs at scale 1 and 2, then 1 and 1.5', () => {
  let app;
  let dir;
  let scale;  // the second output's
  const native = {};  // output name → picture of its own pixels
  const right = SWAY_OUTPUTS['HEADLESS-2'];
  const layoutAt = (s) => [1280 + Math.floor(right.width / s), Math.max(800, Math.floor(right.height / s))];
  const layout = () => layoutAt(scale);
  // The virtual mouse's absolute moves span this area over the whole layout, whatever its size:
  // a multiple of both layouts' sizes, so that a whole point of either is a whole step of it.
  const gcd = (a, b) => (b ? gcd(b, a % b) : a);
  const lcm = (a, b) => (a / gcd(a, b)) * b;
  const area = [0, 1].map((i) => lcm(layoutAt(2)[i], layoutAt(1.5)[i]));
  const pointerAt = (x, y) => [Math.round((x * area[0]) / layout()[0]), Math.round((y * area[1]) / layout()[1])];

  // The second output at `wanted`, and each output's picture once it shows only its picture.
  async function useScale(wanted) {
    if (scale === wanted) return;
    await app.swaymsg('output', 'HEADLESS-2', 'scale', String(wanted));
    scale = wanted;
    for (const name of Object.keys(SWAY_OUTPUTS)) {
      native[name] = path.join(dir, `${name}.png`);
      await waitFor(async () => {
        await run('grim', ['-o', name, native[name]], { env: app.env });
        const again = path.join(dir, 'again.png');
        await sleep(200);
        await run('grim', ['-o', name, again], { env: app.env });
        return (await differingPixels(again, native[name])) === 0
          && (name !== 'HEADLESS-1' || (await differingPixels(native[name], path.join(dir, `${name}-painted.png`))) === 0);
      }, { what: `${name} without the main window`, intervalMs: 300 });
    }
  }

  before(async () => {
    // The compositor runs as another user and reads the pictures itself.
    dir = await mkdtemp(path.join(os.tmpdir(), 'pinlo-scale-sway-'));
    await chmod(dir, 0o755);
    const pictures = {};
    for (const [index, [name, o]] of Object.entries(SWAY_OUTPUTS).entries()) {
      pictures[name] = path.join(dir, `${name}-painted.png`);
      await patternPicture(pictures[name], o.width, o.height, 3 + index);
      await chmod(pictures[name], 0o644);
    }
    app = await startPinlo({
      wayland: {
        portal: true, screen: '1280x800', background: '#202020', config: 'seat * hide_cursor 100',
        pointerArea: area.join('x'),
      },
      beforeLaunch: async (desktop) => {
        await desktop.swaymsg('create_output');
        await desktop.swaymsg('output', 'HEADLESS-1', 'position', '0', '0', 'bg', pictures['HEADLESS-1'], 'fill');
        await desktop.swaymsg('output', 'HEADLESS-2', 'resolution', `${right.width}x${right.height}`,
          'position', String(right.x), String(right.y), 'bg', pictures['HEADLESS-2'], 'fill');
      },
    });
    await prepareWorkspace(app);
    await app.waylandPointer();
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'scale-sway' });
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  for (const row of ROWS.filter((r) => r.desktop === 'sway')) {
    test(`${row.monitor} at scale ${row.scale}${row.beside ? ` beside ${row.beside}` : ''}: the overlay covers it, the crop is its own pixels`, { todo: row.todo }, async (t) => {
      // A failed check leaves the overlay open: the next row starts without it.
      t.after(async () => {
        if (await app.callFrom('overlay', 'is_window_visible')) await app.callFrom('overlay', 'hide_overlay');
      });
      await useScale(row.beside ?? row.scale);
      const o = SWAY_OUTPUTS[row.monitor];
      const logical = [Math.floor(o.width / row.scale), Math.floor(o.height / row.scale)];
      const pointer = await app.waylandPointer();
      await pointer.send(`move ${pointerAt(o.x + logical[0] / 2, o.y + logical[1] / 2).join(' ')}`);
      // The desktop's key binding runs the application's action.
      await run('gapplication', ['action', 'com.relaynote.desktop', 'new-annotation'], { env: app.env });
      const shown = await startAnnotating(app, 'Draw a region');
      // The toolkit draws at whole scales; the compositor scales a 1.5 output's frame down.
      assert.deepEqual(shown.inner.slice(0, 2), logical);
      // It covers this output and leaves the other one alone.
      for (const [name, picture] of Object.entries(native)) {
        const now = path.join(dir, 'now.png');
        await run('grim', ['-o', name, now], { env: app.env });
        const changed = await differingPixels(now, picture);
        if (name === row.monitor) assert.ok(changed > 0.9 * o.width * o.height, `${name}: ${changed} pixels changed`);
        else assert.equal(changed, 0, name);
      }

      const [x, y, w, h] = row.region;
      const [x0, y0] = pointerAt(o.x + x, o.y + y);
      const [x1, y1] = pointerAt(o.x + x + w, o.y + y + h);
      await app.seatDrag(x0, y0, x1, y1, 8);
      const file = await finish(app, (text) => app.wtype('-s', '100', '-d', '20', text));
      if (row.scale === 2) {
        await mkdir(artifactsDir, { recursive: true });
        await run('cp', [file, path.join(artifactsDir, 'scale-sway-crop-scale-2.png')]);  // looked at by hand
      }
      assert.equal(await size(file), row.crop);
      const region = [x, y, w, h].map((v) => Math.round(v * row.scale));
      assert.equal(await differingPixels(file, await crop(native[row.monitor], region, path.join(dir, 'expected.png'))), 0);
      await app.wtype('-s', '300', '-k', 'Escape');
      await waitFor(async () => !(await app.callFrom('overlay', 'is_window_visible')), { what: 'Escape to close the overlay' });
    });
  }
});

// GNOME Shell with two virtual monitors, the second at scale 2, and one picture spanning both as
// the wallpaper. A screen cast of a monitor is its own pixels as the person sees them.
describe('GNOME Shell: monitors at scale 1 and 2', () => {
  let app;
  let dir;
  const native = {};  // monitor → picture of its own pixels, without Pinlo's windows
  // A monitor's picture below GNOME's top bar and its notifications (shadow included), which
  // come and go.
  const BAR = 140;
  const belowBar = (file, m, to) => crop(file, [0, BAR * m.scale, m.width, m.height - BAR * m.scale], to);

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'pinlo-scale-gnome-'));
    await chmod(dir, 0o755);
    const picture = path.join(dir, 'wallpaper.png');
    await patternPicture(picture, 2560, 800, 5);
    await chmod(picture, 0o644);
    app = await startPinlo({
      wayland: {
        compositor: 'gnome-shell', portal: true, background: '#202020', picture,
        monitors: Object.values(GNOME_MONITORS).map((m) => ({ size: `${m.width}x${m.height}`, scale: m.scale })),
      },
    });
    await allowScreenshots(app);
    await prepareWorkspace(app);
    for (const name of Object.keys(GNOME_MONITORS)) {
      native[name] = path.join(dir, `${name}.png`);
      await waitFor(async () => {
        await run('cp', [await app.screenshot(`scale-gnome-shell-${name}`, { monitor: name, settleMs: 200 }), native[name]]);
        const again = await app.screenshot(`scale-gnome-shell-${name}`, { monitor: name, settleMs: 300 });
        return (await differingPixels(again, native[name])) === 0;
      }, { what: `${name} without the main window`, intervalMs: 300 });
    }
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'scale-gnome-shell' });
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  for (const row of ROWS.filter((r) => r.desktop === 'gnome-shell')) {
    test(`${row.monitor} at scale ${row.scale}${row.beside ? ` beside ${row.beside}` : ''}: the overlay covers it, the crop is its own pixels`, { todo: row.todo }, async (t) => {
      t.after(async () => {
        if (await app.callFrom('overlay', 'is_window_visible')) await app.callFrom('overlay', 'hide_overlay');
      });
      const m = GNOME_MONITORS[row.monitor];
      app.overlayMonitor = row.monitor;
      const pointer = await app.waylandPointer(row.monitor);
      await pointer.send(`move ${m.width / 2} ${m.height / 2}`);
      await run('gapplication', ['action', 'com.relaynote.desktop', 'new-annotation'], { env: app.env });
      const shown = await startAnnotating(app, 'Click anywhere');
      // It covers this monitor, dimmed, and leaves the other one alone.
      for (const [name, other] of Object.entries(GNOME_MONITORS)) {
        const now = await app.screenshot(`scale-gnome-shell-overlay-on-${row.monitor}-${name}`, { monitor: name, settleMs: 300 });
        const changed = await differingPixels(await belowBar(now, other, path.join(dir, 'now.png')),
          await belowBar(native[name], other, path.join(dir, 'was.png')));
        if (name === row.monitor) assert.ok(changed > 0.9 * other.width * (other.height - BAR * other.scale), `${name}: ${changed} pixels changed`);
        else assert.equal(changed, 0, name);
      }
      // At the monitor's scale, on a still picture of its own pixels.
      assert.deepEqual(shown, { inner: [m.width / m.scale, m.height / m.scale, m.scale], frozen: true, natural: [m.width, m.height] });

      const [x, y, w, h] = row.region.map((v) => v * m.scale);
      await pointer.send(`move ${x} ${y}`);
      await pointer.send('down');
      for (let i = 1; i <= 8; i += 1) await pointer.send(`move ${x + Math.round((w * i) / 8)} ${y + Math.round((h * i) / 8)}`);
      await pointer.send('up');
      const file = await finish(app, (text) => app.remoteKeys([...text]));
      await mkdir(artifactsDir, { recursive: true });
      await run('cp', [file, path.join(artifactsDir, `scale-gnome-shell-crop-${row.monitor}.png`)]);  // looked at by hand
      assert.equal(await size(file), row.crop);
      assert.equal(await differingPixels(file, await crop(native[row.monitor], [x, y, w, h], path.join(dir, 'expected.png'))), 0);
      await app.remoteKeys(['Escape']);
      await waitFor(async () => !(await app.callFrom('overlay', 'is_window_visible')), { what: 'Escape to close the overlay' });
    });
  }

  // Opens the overlay on the scale-2 monitor, already annotating, and the capture-source card.
  async function openCaptureCard() {
    await sleep(400);  // the last close's reset
    await (await app.waylandPointer('Meta-1')).send('move 1280 800');
    app.overlayMonitor = undefined;  // the driver's clicks
    // The overlay shows once its still is taken (about a second here): until then its page holds
    // the last pass, which a wait for the annotating step would take for this one.
    const logged = (await app.logText()).length;
    await app.call('show_overlay', { launch: { targetSessionId: SESSION, skipPicker: true } });
    await waitFor(async () => / overlay\.shown /.test((await app.logText()).slice(logged)), { what: 'the overlay shown', timeoutMs: 10000 });
    await waitForStep(app, (s) => s.cards.length === 0 && s.status.startsWith('Click anywhere'), 'the annotating pass', 10000);
    return captureRows(app, 2);
  }

  test('the capture-source card lists both monitors', async (t) => {
    t.after(async () => {
      if (await app.callFrom('overlay', 'is_window_visible')) await app.callFrom('overlay', 'hide_overlay');
    });
    const rows = await openCaptureCard();
    // Each in points; their pixels show when one is picked.
    assert.deepEqual(rows.map((r) => r[2]), ['Screen — 1280×800 pt', 'Screen — 1280×800 pt']);
    await app.pageScreenshot('overlay', 'scale-gnome-shell-capture-card');
  });

  // A pixel of GNOME's "Screen Share" dialog on Meta-1, where it opens: its Share button, pale
  // until a monitor is picked, then blue; the wallpaper there is grey.
  const SHARE_BUTTON = [1645, 530];
  async function shareButton() {
    const file = await app.screenshot('scale-gnome-shell-screen-share', { monitor: 'Meta-1', settleMs: 0 });
    const [r, , b] = (await run('convert', [file, '-format', `%[fx:int(255*p{${SHARE_BUTTON}}.r)] %[fx:int(255*p{${SHARE_BUTTON}}.g)] %[fx:int(255*p{${SHARE_BUTTON}}.b)]`, 'info:'])).stdout.trim().split(' ').map(Number);
    if (b - r < 60) return 'none';
    return r < 100 ? 'enabled' : 'disabled';
  }

  // The first display picked asks which monitor to share, as the person is asked: they pick the
  // first listed (Meta-0), keep "Remember this selection" ticked, and press Share. Later picks
  // restore that choice without asking.
  let shareAnswered = false;
  async function answerScreenShare() {
    if (shareAnswered) return;
    const pointer = await app.waylandPointer('Meta-1');
    await waitFor(async () => (await shareButton()) === 'disabled', { what: 'the Screen Share dialog', intervalMs: 300 });
    await waitFor(async () => {
      await pointer.send('move 940 850');  // the first monitor's row
      await pointer.send('down');
      await pointer.send('up');
      return (await shareButton()) === 'enabled';
    }, { what: 'a monitor picked in the dialog', intervalMs: 500 });
    await pointer.send('move 1705 544');  // Share
    await pointer.send('down');
    await pointer.send('up');
    shareAnswered = true;
  }

  for (const [index, [name, m]] of Object.entries(GNOME_MONITORS).entries()) {
    test(`${name} picked on the capture-source card freezes in its own pixels`, async (t) => {
      t.after(async () => {
        if (await app.callFrom('overlay', 'is_window_visible')) await app.callFrom('overlay', 'hide_overlay');
      });
      await openCaptureCard();
      // With the remote mouse: the overlay steps aside for the dialog while the press is handled.
      app.overlayMonitor = 'Meta-1';
      await press(app, `#capture-list .capture-row[data-index="${index}"]`);
      app.overlayMonitor = undefined;
      await answerScreenShare();
      await waitForStep(app, (s) => s.cards.length === 0 && s.status.startsWith('Click anywhere'), 'the frozen display', 10000);
      const frozen = await frozenPicture(app, path.join(dir, `frozen-${name}.png`));
      assert.equal(await size(frozen), `${m.width} ${m.height}`);
      assert.equal(await differingPixels(await belowBar(frozen, m, path.join(dir, 'now.png')),
        await belowBar(native[name], m, path.join(dir, 'was.png'))), 0);
    });
  }
});
