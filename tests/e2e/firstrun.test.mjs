// How a person finds Pinlo: its tray item on a panel, its main window where no panel can show the
// tray item, and another launch of `pinlo`, which brings the main window up.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pinloBinary, run, Service, sleep, startPinlo, startTrayPanel, waitFor } from './harness.mjs';

const MAIN = 'Pinlo';
const SANITIZER_ENV = Object.fromEntries(Object.entries(process.env)
  .filter(([name]) => name === 'ASAN_OPTIONS' || name === 'UBSAN_OPTIONS'));

async function activeWindowTitle(app) {
  try {
    return (await app.xdotool('getactivewindow', 'getwindowname')).stdout.trim();
  } catch {
    return '';  // no window has the focus
  }
}

async function linesMatching(app, pattern) {
  return (await app.logText()).split('\n').filter((line) => pattern.test(line));
}

describe('without a tray panel', () => {
  let app;
  before(async () => {
    app = await startPinlo({ trayPanel: false });
  });
  after(async () => {
    await app?.stop({ keepLogsAs: 'firstrun-no-panel' });
  });

  test('the main window shows its welcome screen at start, once, and the log says why', async () => {
    await app.waitForLog(/\[core\] tray\.host\.absent action=show_main_window$/);
    await waitFor(async () => (await app.mappedWindowTitles()).includes(MAIN), { what: 'the main window' });
    await waitFor(async () => (await activeWindowTitle(app)) === MAIN, { what: 'the main window to take the focus' });
    assert.equal(await app.script('main', 'return document.querySelector(".welcome-card") !== null;'), true);
    await app.screenshot('firstrun-no-panel', { settleMs: 1500 });
    // Closed by the person, it stays closed: the start shows it once.
    await app.call('hide_main_window');
    await sleep(1500);
    assert.deepEqual(await app.mappedWindowTitles(), []);
    assert.equal((await linesMatching(app, /tray\.host\.absent/)).length, 1);
  });
});

describe('with a tray panel', () => {
  let app;
  before(async () => {
    app = await startPinlo();
  });
  after(async () => {
    await app?.stop({ keepLogsAs: 'firstrun-panel' });
  });

  test('nothing but the tray item shows at start', async () => {
    await app.waitForLog(/\[core\] tray\.host\.present status_notifier=no xembed=yes$/);
    await sleep(1500);  // past the wait at start for a panel
    assert.deepEqual(await app.mappedWindowTitles(), []);
    assert.deepEqual(await linesMatching(app, /tray\.host\.absent|app\.launched_again/), []);
    await app.screenshot('firstrun-panel-at-start');
  });

  test('another launch without links brings the main window up with the focus and exits 0', async () => {
    // run() rejects on a non-zero exit status.
    await run(pinloBinary, [], { env: { ...app.env, ...SANITIZER_ENV } });
    await app.waitForLog(/\[core\] app\.launched_again action=show_main_window$/);
    await waitFor(async () => (await app.mappedWindowTitles()).includes(MAIN), { what: 'the main window' });
    await waitFor(async () => (await activeWindowTitle(app)) === MAIN, { what: 'the main window to take the focus' });
    // Brought back the same way when hidden again, and only one Pinlo runs all along.
    await app.call('hide_main_window');
    await waitFor(async () => !(await app.mappedWindowTitles()).includes(MAIN), { what: 'the main window to hide' });
    await run(pinloBinary, [], { env: { ...app.env, ...SANITIZER_ENV } });
    await waitFor(async () => (await app.mappedWindowTitles()).includes(MAIN), { what: 'the main window again' });
    assert.equal((await linesMatching(app, /app\.launched_again/)).length, 2);
    await app.call('hide_main_window');
  });

  test('a panel that goes away while the shortcut works is only logged; one that comes back is seen', async () => {
    const panel = app.services.find((service) => service.name === 'tint2');
    await panel.stop();
    await app.waitForLog(/\[core\] tray\.host\.lost action=none shortcut=registered$/);
    await sleep(500);
    assert.deepEqual(await app.mappedWindowTitles(), []);
    app.services.push(await startTrayPanel(app.env, app.root));
    await app.waitForLog(/\[core\] tray\.host\.changed status_notifier=no xembed=yes$/);
  });
});

describe('with a tray panel and the shortcut held by another application', () => {
  let app;
  let holder;
  before(async () => {
    app = await startPinlo({
      // Another Pinlo, on a bus of its own, holds Control-Super-Z on this display first.
      beforeLaunch: async (started) => {
        const env = { ...started.env, ...SANITIZER_ENV, XDG_DATA_HOME: path.join(started.root, 'holder-data') };
        delete env.DBUS_SESSION_BUS_ADDRESS;
        holder = new Service('shortcut holder', 'setsid', ['dbus-run-session', '--', pinloBinary],
          { env, stdio: ['ignore', 'pipe', 'pipe'] });
        await waitFor(() => /tray\.host\.present/.test(holder.output), { what: 'the other Pinlo', timeoutMs: 20000 });
      },
    });
  });
  after(async () => {
    if (holder) {
      try {
        process.kill(-holder.child.pid, 'SIGTERM');
      } catch {
        // gone already
      }
      await holder.exited;
    }
    await app?.stop({ keepLogsAs: 'firstrun-panel-no-shortcut' });
  });

  test('the main window shows when the panel goes away, since nothing else leads to Pinlo', async () => {
    await app.waitForLog(/\[core\] shortcut\.unavailable /);
    // The start told the person about the shortcut in the main window; they closed it.
    await waitFor(async () => (await app.mappedWindowTitles()).includes(MAIN), { what: 'the shortcut notice' });
    await app.call('hide_main_window');
    await waitFor(async () => !(await app.mappedWindowTitles()).includes(MAIN), { what: 'the main window to hide' });

    const panel = app.services.find((service) => service.name === 'tint2');
    await panel.stop();
    await app.waitForLog(/\[core\] tray\.host\.lost action=show_main_window shortcut=unavailable$/);
    await waitFor(async () => (await app.mappedWindowTitles()).includes(MAIN), { what: 'the main window' });
    // The other Pinlo still has its shortcut: it only notes the loss.
    await waitFor(() => /tray\.host\.lost action=none shortcut=registered/.test(holder.output),
      { what: 'the other Pinlo to note the loss' });
  });
});
