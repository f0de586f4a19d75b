// Pinlo's windows among other applications' windows under a window manager: who has the keyboard
// after the shortcut or the tray brings a window up.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { run, startPinlo, waitFor } from './harness.mjs';

const OVERLAY = 'Pinlo Annotation';
const OTHER = 'Other Application';

async function activeWindowName(app) {
  try {
    return (await app.xdotool('getactivewindow', 'getwindowname')).stdout.trim();
  } catch {
    return '';  // no active window
  }
}

async function mapped(app, title) {
  try {
    return (await app.windowGeometry(title)).mapped;
  } catch {
    return false;
  }
}

// The D-Bus id of a tray menu item, by its label.
async function clickTray(app, label) {
  const { stdout } = await run('gdbus', ['call', '--session', '--dest', 'com.relaynote.desktop',
    '--object-path', '/org/ayatana/NotificationItem/pinlo/Menu',
    '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', "['label']"], { env: app.env });
  const id = [...stdout.matchAll(/<\((\d+), \{'label': <'([^']*)'>/g)]
    .find(([, , text]) => text === label)?.[1];
  assert.ok(id, `tray item ${label}`);
  await run('gdbus', ['call', '--session', '--dest', 'com.relaynote.desktop',
    '--object-path', '/org/ayatana/NotificationItem/pinlo/Menu',
    '--method', 'com.canonical.dbusmenu.Event', '--', id, 'clicked', '<0>', '0'], { env: app.env });
}

describe('keyboard focus with another application in front', () => {
  let app;
  let other;

  // Gives the other application's window the keyboard, as a user clicking into it would.
  async function focusOther() {
    const id = (await app.xdotool('search', '--name', `^${OTHER}$`)).stdout.trim().split('\n')[0];
    await app.xdotool('windowactivate', '--sync', id);
    await waitFor(async () => (await activeWindowName(app)) === OTHER, { what: 'the other window to have focus' });
  }

  before(async () => {
    app = await startPinlo();
    await app.waitForLog(/tray\.ready/);
    other = run('xmessage', ['-title', OTHER, '-geometry', '+200+200', 'another application'],
      { env: app.env, timeoutMs: 180000 }).catch(() => {});
    await waitFor(() => mapped(app, OTHER), { what: 'the other window' });
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'windows' });
    await other;
  });

  test('the shortcut gives the overlay the keyboard: Escape typed next closes it', async () => {
    await focusOther();
    await app.key('ctrl+super+z');
    await waitFor(() => mapped(app, OVERLAY), { what: 'the overlay to be mapped' });
    await waitFor(async () => (await activeWindowName(app)) === OVERLAY, { what: 'the overlay to have focus' });
    await app.xdotool('key', 'Escape');
    await waitFor(async () => !(await mapped(app, OVERLAY)), { what: 'Escape to close the overlay' });
    await app.waitForLog(/overlay\.hide\.requested overlay_visible_before=Some\(true\)/);
  });

  test('"Open Pinlo" from the tray gives the main window the keyboard, also when it is open behind', async () => {
    for (const round of ['hidden', 'open behind']) {
      await focusOther();
      await clickTray(app, 'Open Pinlo');
      await waitFor(() => mapped(app, 'Pinlo'), { what: 'the main window' });
      await waitFor(async () => (await activeWindowName(app)) === 'Pinlo',
        { what: `the main window to have focus (${round})` });
    }
    await app.call('hide_main_window');
  });
});

