// Pinlo on GNOME's compositor (headless, no XWayland), which offers no layer surfaces: the overlay
// is a fullscreen window there. The key a person binds in GNOME's settings runs the new-annotation
// action, which the test runs the same way. Keys go through the compositor's remote desktop
// service, pictures of the screen through its screen cast.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { allowScreenshots, pinloProcess, run, startPinlo, waitFor } from './harness.mjs';

const WIDTH = 1920;
const HEIGHT = 1080;
// The colour of the screen in the portal's pictures; the desktop itself shows a gradient.
const SCREEN_COLOUR = '#4080c0';

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// Whether `hex` is SCREEN_COLOUR under the overlay's dimming: a little darker, far from black.
function dimmed(hex) {
  const screen = rgb(SCREEN_COLOUR);
  return rgb(hex).every((v, i) => v < screen[i] && v > screen[i] * 0.8);
}

async function pixel(file, x, y) {
  const { stdout } = await run('convert', [file, '-format', `%[hex:p{${x},${y}}]`, 'info:']);
  return `#${stdout.trim().slice(0, 6).toLowerCase()}`;
}

const overlayVisible = (app) => app.callFrom('overlay', 'is_window_visible');
const newAnnotation = (app) => run('gapplication', ['action', 'com.relaynote.desktop', 'new-annotation'], { env: app.env });

describe('Pinlo on GNOME\'s compositor', { timeout: 120000 }, () => {
  let app;
  before(async () => {
    app = await startPinlo({ wayland: { compositor: 'mutter', portal: true, background: SCREEN_COLOUR } });
    await allowScreenshots(app);
  });
  after(async () => {
    await app?.stop({ keepLogsAs: 'wayland-gnome' });
  });

  test('runs as a Wayland client with the overlay as an ordinary window', async () => {
    await app.waitForLog(/ display\.backend name=wayland$/);
    const { environ } = await pinloProcess(app);
    assert.equal(environ.find((entry) => entry.startsWith('DISPLAY=')), undefined);
    await app.waitForLog(/ overlay\.surface kind=toplevel$/);
  });

  test('the action opens the overlay fullscreen over the whole output; typed keys reach it and Escape closes it', async () => {
    await app.call('hide_main_window');
    const before = await app.screenshot('wayland-gnome-desktop-before-overlay');
    await newAnnotation(app);
    await app.waitForLog(/ overlay\.shown /);
    assert.equal(await overlayVisible(app), true);
    assert.deepEqual(await app.script('overlay', 'return [innerWidth, innerHeight, devicePixelRatio];'), [WIDTH, HEIGHT, 1]);

    // GNOME's compositor puts black behind a fullscreen window that is not opaque: the overlay
    // opens on a still picture of the output from the portal (plain SCREEN_COLOUR here), dimmed a
    // little, over the whole output, corners included, with its picker card drawn on it.
    const points = [[2, 2], [WIDTH - 3, 2], [2, HEIGHT - 3], [WIDTH - 3, HEIGHT - 3], [WIDTH / 2, HEIGHT / 2]];
    const shown = await Promise.all(points.map(([x, y]) => pixel(before, x, y)));
    assert.ok(shown.every((colour) => colour !== SCREEN_COLOUR), `the desktop's own colours: ${shown}`);
    await waitFor(async () => {
      const shot = await app.screenshot('wayland-gnome-overlay-picker', { settleMs: 100 });
      const now = await Promise.all(points.map(([x, y]) => pixel(shot, x, y)));
      const { stdout: brightest } = await run('convert', [shot, '-colorspace', 'gray', '-format', '%[fx:maxima]', 'info:']);
      return now.every(dimmed) && Number(brightest) > 0.9;
    }, { what: 'the overlay painted over the whole output', timeoutMs: 10000, intervalMs: 300 });

    // Keys go to the overlay from the moment it shows: a new session's fields typed in.
    await waitFor(() => app.script('overlay', 'return Boolean(document.getElementById("picker-new"));'), { what: 'the picker' });
    await app.click('overlay', '#picker-new');
    await waitFor(() => app.script('overlay', 'return document.activeElement?.id === "setup-name";'), { what: 'the name field focused' });
    await app.remoteKeys([...'gnome notes']);
    await app.click('overlay', '#setup-about');
    await app.remoteKeys([...'the overlay']);
    assert.deepEqual(await app.script('overlay', `
      return ['setup-name', 'setup-about'].map((id) => document.getElementById(id).value);`), ['gnome notes', 'the overlay']);

    // The session runs on that still picture in place of a live screen that would not show.
    await app.click('overlay', '#setup-start');
    await app.waitForLog(/ overlay\.annotating_controls\.ready reason=frozen_still /);
    await waitFor(async () => {
      const shot = await app.screenshot('wayland-gnome-overlay', { settleMs: 100 });
      return dimmed(await pixel(shot, WIDTH / 2, HEIGHT / 2));
    }, { what: 'the still picture under the overlay', timeoutMs: 10000, intervalMs: 300 });
    await app.pageScreenshot('overlay', 'wayland-gnome-overlay-page');

    await app.remoteKeys(['Escape']);
    await waitFor(async () => !(await overlayVisible(app)), { what: 'Escape to close the overlay' });
  });

  test('a second action closes the overlay the first opened', async () => {
    await newAnnotation(app);
    await waitFor(() => overlayVisible(app), { what: 'the overlay shown' });
    await newAnnotation(app);
    await waitFor(async () => !(await overlayVisible(app)), { what: 'the second action to close the overlay' });
    await app.waitForLog(/ overlay\.trigger\.toggle_hide /);
  });
});
