// Pinlo on a Wayland desktop: headless sway with a bar along the top, the desktop portals, and the
// new-annotation action bound to Ctrl+Super+Z in the compositor's own configuration, since no
// application can claim keys there. Keys go through the compositor's virtual keyboard (wtype).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pinloProcess, run, startPinlo, waitFor } from './harness.mjs';
import { backendText } from './texts.mjs';

const WIDTH = 1920;
const HEIGHT = 1080;
const BAR_COLOUR = '#c01060';
const BAR_HEIGHT = 40;
const CONFIG = `bindsym Ctrl+Mod4+z exec gapplication action com.relaynote.desktop new-annotation
bar {
  position top
  height ${BAR_HEIGHT}
  status_command echo pinlo-bar
  colors {
    background ${BAR_COLOUR}
    statusline #ffffff
  }
}`;

async function pixel(file, x, y) {
  const { stdout } = await run('convert', [file, '-format', `%[hex:p{${x},${y}}]`, 'info:']);
  return `#${stdout.trim().slice(0, 6).toLowerCase()}`;
}

const overlayVisible = (app) => app.callFrom('overlay', 'is_window_visible');

// The shortcut's trigger opens the overlay once the screen-access gate has let it through (the
// portal grants this desktop's first request at once); a refused trigger fails the check.
const blockedCount = async (app) => ((await app.logText()).match(/ overlay\.trigger\.permission_blocked /g) ?? []).length;

async function openedOrBlocked(app, t, before) {
  const outcome = await waitFor(async () => {
    if (await overlayVisible(app)) return 'shown';
    return (await blockedCount(app)) > before ? 'blocked' : null;
  }, { what: 'the overlay shown, or the screen-access gate closed', timeoutMs: 20000 });
  assert.equal(outcome, 'shown', 'the screen-access gate refused the trigger');
}

// Ctrl+Super+Z as a person presses it, through the compositor's binding.
const pressShortcut = (app) => app.wtype('-M', 'ctrl', '-M', 'logo', 'z', '-m', 'logo', '-m', 'ctrl');

describe('Pinlo on Wayland', { timeout: 90000 }, () => {
  let app;
  before(async () => {
    app = await startPinlo({ wayland: { portal: true, config: CONFIG } });
  });
  after(async () => {
    await app?.stop({ keepLogsAs: 'wayland' });
  });

  test('runs as a Wayland client, not through an X server', async () => {
    await app.waitForLog(/ display\.backend name=wayland$/);
    const { environ } = await pinloProcess(app);
    assert.equal(environ.find((entry) => entry.startsWith('DISPLAY=')), undefined);
    await app.waitForLog(/ overlay\.surface kind=layer_shell$/);
  });

  test('without a global shortcuts portal, the shortcut is reported unavailable with the desktop binding to use', async () => {
    const line = await app.waitForLog(/ shortcut\.unavailable reason=/);
    assert.match(line, /global shortcuts portal/);
    const status = await app.call('get_global_shortcut_status');
    assert.equal(status.available, false);
    assert.equal(status.bind_in_desktop, true);
    // No notification service runs here, so the main window says it.
    await app.waitForLog(/ shortcut\.unavailable_notice via=main_window /);
    const warning = await waitFor(() => app.script('main', `
      const warning = document.getElementById('shortcut-warning');
      return warning.hidden ? null : warning.textContent;`), { what: 'the shortcut notice' });
    assert.equal(warning, backendText('kShortcutUnavailableWaylandMessage'));
    // The bar hosts status notifier items; no X tray is looked for.
    await app.waitForLog(/ tray\.host\.present status_notifier=yes xembed=no$/);
    await app.pageScreenshot('main', 'wayland-main-window');
  });

  test('the compositor-bound shortcut opens the overlay over the whole output, bar included; keys reach it', async (t) => {
    const before = await app.screenshot('wayland-desktop-before-overlay', { settleMs: 300 });
    assert.equal(await pixel(before, WIDTH / 2, BAR_HEIGHT / 2), BAR_COLOUR, 'the bar is on screen');

    const blocked = await blockedCount(app);
    await pressShortcut(app);
    await app.waitForLog(/ app\.action name=new-annotation$/);
    await openedOrBlocked(app, t, blocked);
    const size = await app.script('overlay', 'return [innerWidth, innerHeight, devicePixelRatio];');
    assert.deepEqual(size, [WIDTH, HEIGHT, 1]);

    // The overlay dims what it lies over: the bar, and the output's far corner. Its first paint at
    // the output's size may take a moment in software rendering.
    const points = [[WIDTH / 2, BAR_HEIGHT / 2], [WIDTH - 4, HEIGHT - 4]];
    const shown = await Promise.all(points.map(([x, y]) => pixel(before, x, y)));
    await waitFor(async () => {
      const shot = await app.screenshot('wayland-overlay-picker', { settleMs: 100 });
      const now = await Promise.all(points.map(([x, y]) => pixel(shot, x, y)));
      return now.every((colour, i) => colour !== shown[i]);
    }, { what: 'the overlay painted over the bar and the far corner', timeoutMs: 8000, intervalMs: 200 });

    // The overlay holds the keyboard from the moment it shows, wherever the pointer is.
    await app.script('overlay', `
      window.__pinloKeys = [];
      document.addEventListener('keydown', (event) => window.__pinloKeys.push(event.key), { capture: true });`);
    // This seat has no keyboard but wtype's own, made anew for each run: the compositor gives the
    // surface that keyboard a moment after wtype has made it.
    await app.wtype('-s', '300', '-d', '40', 'note');
    await waitFor(async () => (await app.script('overlay', 'return window.__pinloKeys.join("");')) === 'note',
      { what: 'typed keys in the overlay' });
    await app.wtype('-s', '300', '-k', 'Escape');
    await waitFor(async () => !(await overlayVisible(app)), { what: 'Escape to close the overlay' });
  });

  test('the open action brings the main window forward from another workspace', async () => {
    // The compositor's focused view, by its title.
    const focused = async () => {
      const find = (node) => (node.focused ? node : [...node.nodes, ...node.floating_nodes].map(find).find(Boolean));
      const node = find(JSON.parse((await app.swaymsg('-t', 'get_tree')).stdout));
      return node ? `${node.type}:${node.name}` : null;
    };
    await app.swaymsg('workspace', '2');
    await waitFor(async () => (await focused()) === 'workspace:2', { what: 'the empty workspace focused' });
    await run('gapplication', ['action', 'com.relaynote.desktop', 'open'], { env: app.env });
    await app.waitForLog(/ app\.action name=open$/);
    await waitFor(async () => (await focused()) === 'con:Pinlo', { what: 'the main window focused' });
  });

  test('pressing the shortcut twice opens and then closes the overlay', async (t) => {
    const blocked = await blockedCount(app);
    await pressShortcut(app);
    await openedOrBlocked(app, t, blocked);
    await pressShortcut(app);
    await waitFor(async () => !(await overlayVisible(app)), { what: 'the second press to close the overlay' });
    await app.waitForLog(/ overlay\.trigger\.toggle_hide /);
  });
});
