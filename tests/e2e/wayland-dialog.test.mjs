// GNOME's compositor with a screenshot portal whose "Allow screenshots?" dialog stays open for a
// while. A file of its own: the compositor of another suite must not run beside it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { allowScreenshots, pinloProcess, run, startPinlo, waitFor } from './harness.mjs';

const newAnnotation = (app) => run('gapplication', ['action', 'com.relaynote.desktop', 'new-annotation'], { env: app.env });
const overlayVisible = (app) => app.callFrom('overlay', 'is_window_visible');

// While the desktop's "Allow screenshots?" dialog is open the request waits in the background:
// the tray menu and the application's actions still answer, and the overlay opens once allowed.
describe('a screenshot dialog left open', { timeout: 120000 }, () => {
  const DIALOG_MS = 10000;
  let app;
  before(async () => {
    app = await startPinlo({ wayland: { compositor: 'mutter', portal: true, portalDialogMs: DIALOG_MS } });
    await allowScreenshots(app);
  });
  after(async () => {
    await app?.stop({ keepLogsAs: 'wayland-gnome-dialog' });
  });

  const timed = async (work) => {
    const start = Date.now();
    await work();
    return Date.now() - start;
  };

  test('the tray menu and "open" answer while the dialog is up', async () => {
    const asked = Date.now();
    await newAnnotation(app);
    await app.waitForLog(/ permission\.overlay_gate source=action preflight=false requested=pending /);
    const menu = await timed(() => run('gdbus', ['call', '--session', '--dest', 'com.relaynote.desktop',
      '--object-path', '/org/ayatana/NotificationItem/pinlo/Menu',
      '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', "['label']"], { env: app.env }));
    const open = await timed(() => run('gapplication', ['action', 'com.relaynote.desktop', 'open'], { env: app.env }));
    // A second press while the dialog is up asks nothing more.
    await newAnnotation(app);
    await app.waitForLog(/ overlay\.trigger\.ignored screen_access_request_pending=true$/);
    assert.ok(Date.now() - asked < DIALOG_MS - 2000, `answered before the dialog closed (${Date.now() - asked} ms)`);
    assert.ok(menu < 2000 && open < 2000, `tray menu ${menu} ms, open ${open} ms`);
    await waitFor(() => app.callFrom('main', 'is_window_visible'), { what: 'the main window opened by "open"' });

    await app.waitForLog(/ permission\.overlay_gate\.result source=action runtime_request_completed=true runtime_requested=true /,
      { timeoutMs: DIALOG_MS + 10000 });
    assert.ok(Date.now() - asked >= DIALOG_MS - 500);
    // The overlay opens on a still picture of the screen, which this stand-in portal answers
    // after the dialog's time too, as it answers every request.
    await waitFor(() => overlayVisible(app), { what: 'the overlay once allowed', timeoutMs: DIALOG_MS + 10000 });
  });
});

// Quitting while the dialog is up ends Pinlo at once; the wait for the desktop's answer does not
// hold the exit, and nothing it still uses is taken from under it.
describe('quitting while a screenshot dialog is up', { timeout: 120000 }, () => {
  let app;
  before(async () => {
    app = await startPinlo({ wayland: { compositor: 'mutter', portal: true, portalDialogMs: 8000 } });
    await allowScreenshots(app);
  });
  after(async () => {
    await app?.stop({ keepLogsAs: 'wayland-gnome-dialog-quit' });
  });

  test('"Quit Pinlo" during the dialog ends the process', async () => {
    const { pid } = await pinloProcess(app);
    await newAnnotation(app);
    await app.waitForLog(/ permission\.overlay_gate source=action preflight=false requested=pending /);
    const { stdout } = await run('gdbus', ['call', '--session', '--dest', 'com.relaynote.desktop',
      '--object-path', '/org/ayatana/NotificationItem/pinlo/Menu',
      '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', "['label']"], { env: app.env });
    const quit = stdout.match(/\((\d+), \{'label': <'Quit Pinlo'>\}/)?.[1];
    assert.ok(quit, `the tray menu has "Quit Pinlo": ${stdout}`);
    const asked = Date.now();
    await run('gdbus', ['call', '--session', '--dest', 'com.relaynote.desktop',
      '--object-path', '/org/ayatana/NotificationItem/pinlo/Menu',
      '--method', 'com.canonical.dbusmenu.Event', '--', quit, 'clicked', '<0>', '0'], { env: app.env });
    await waitFor(() => !existsSync(`/proc/${pid}`), { what: 'the Pinlo process to end', timeoutMs: 5000 });
    assert.ok(Date.now() - asked < 5000);
    await app.waitForLog(/ app\.quit\.background_wait kept=true$/, { timeoutMs: 1000 });
  });
});
