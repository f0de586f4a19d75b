// Pinlo on GNOME Shell (headless, Wayland, no XWayland) with GNOME's own portal back end, the
// settings daemon running custom shortcuts and the AppIndicator extension hosting the tray item.
// One desktop for the whole file: keys and the pointer through the compositor's remote desktop
// service, pictures of the monitor through its screen cast.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { differingPixels, run, Service, startPinlo, waitFor } from './harness.mjs';
import { backendText } from './texts.mjs';
import { WORKSPACE_TEXTS as T } from '../../ui/shared/texts.js';

const WIDTH = 1280;
const HEIGHT = 800;
const BACKGROUND = '#4080c0';
// GNOME's top bar spans the monitor's top edge.
const TOP_BAR = 32;
const KEYSYMS = { Control_L: 0xffe3, Super_L: 0xffeb, z: 0x7a, Tab: 0xff09, Return: 0xff0d };
const ITEM_PATH = '/org/ayatana/NotificationItem/pinlo';

const gdbus = async (env, ...args) => (await run('gdbus', ['call', '--session', ...args], { env })).stdout.trim();

async function pixel(file, x, y) {
  const { stdout } = await run('convert', [file, '-format', `%[hex:p{${x},${y}}]`, 'info:']);
  return `#${stdout.trim().slice(0, 6).toLowerCase()}`;
}

// Every distinct colour of a PNG with its pixel count, as "#rrggbb" -> count.
async function colours(file) {
  const { stdout } = await run('convert', [file, '-alpha', 'off', '-format', '%c', 'histogram:info:-']);
  return Object.fromEntries([...stdout.matchAll(/^\s*(\d+):.*#([0-9A-Fa-f]{6})/gm)]
    .map(([, count, hex]) => [`#${hex.toLowerCase()}`, Number(count)]));
}

// Ctrl+Super+Z as a person presses it: both modifiers held while Z goes down and up.
async function pressShortcut(app) {
  const keyboard = await app.remoteKeyboard();
  const chord = [KEYSYMS.Control_L, KEYSYMS.Super_L, KEYSYMS.z];
  for (const key of chord) await keyboard.send(`down ${key}`);
  for (const key of chord.reverse()) await keyboard.send(`up ${key}`);
}

async function pressKeys(app, names) {
  const keyboard = await app.remoteKeyboard();
  for (const name of names) {
    await keyboard.send(`down ${KEYSYMS[name]}`);
    await keyboard.send(`up ${KEYSYMS[name]}`);
  }
}

// The tray menu as the host reads it over D-Bus: labels, separators as "separator".
async function trayMenu(app, owner) {
  const menu = (await gdbus(app.env, '--dest', owner, '--object-path', ITEM_PATH, '--method',
    'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu')).match(/objectpath '([^']+)'/)[1];
  const layout = await gdbus(app.env, '--dest', owner, '--object-path', menu,
    '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', "['label', 'type']");
  return [...layout.matchAll(/<\((\d+), (?:\{([^}]*)\}|@a\{sv\} \{\})/g)].map(([, , props]) =>
    props?.match(/'label': <'([^']*)'>/)?.[1] ?? props?.match(/'type': <'([^']*)'>/)?.[1] ?? null);
}

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// Whether `hex` is the background under the overlay's dimming: a little darker, far from black.
function dimmed(hex) {
  const background = rgb(BACKGROUND);
  return rgb(hex).every((v, i) => v < background[i] && v > background[i] * 0.8);
}

// The brightest grey level (0 to 1) in an area "WxH+X+Y" of a picture.
async function brightest(file, area) {
  const { stdout } = await run('convert', [file, '-crop', area, '+repage', '-colorspace', 'gray', '-format', '%[fx:maxima]', 'info:']);
  return Number(stdout);
}

function visibleCards(app) {
  return app.script('overlay', 'return [...document.querySelectorAll(".hud-card")].filter((c) => !c.hidden).map((c) => c.id);');
}

// A WebDriver click on an overlay control once it can take one: a card just shown may still be
// moving into place.
async function clickOverlay(app, selector) {
  await waitFor(() => app.click('overlay', selector).then(() => true, async (error) => {
    if (!/not interactable/.test(error.message)) throw error;
    return false;
  }), { what: `${selector} to take a click (cards shown: ${await visibleCards(app)})`, timeoutMs: 10000, intervalMs: 200 });
}

const overlayVisible = (app) => app.callFrom('overlay', 'is_window_visible');

describe('Pinlo on GNOME Shell', { timeout: 240000 }, () => {
  let app;
  // Calls on the session bus that show what GNOME did: the portal's access dialogs and the
  // settings daemon's key grabs.
  let busLog;
  const accessDialogs = () => busLog.output.match(/member=AccessDialog/g)?.length ?? 0;

  before(async () => {
    app = await startPinlo({ wayland: { compositor: 'gnome-shell', portal: true, screen: `${WIDTH}x${HEIGHT}`, background: BACKGROUND } });
    busLog = new Service('bus log', 'dbus-monitor', ['--session',
      "type='method_call',interface='org.freedesktop.impl.portal.Access',member='AccessDialog'",
      "type='method_call',interface='org.gnome.Shell',member='GrabAccelerator'",
      "type='method_call',interface='org.gnome.Shell',member='GrabAccelerators'"],
    { env: app.env, stdio: ['ignore', 'pipe', 'pipe'] });
    app.services.push(busLog);
    await app.script('main', `
      import('pinlo-ui://app/shared/bridge.js').then((bridge) => bridge.listen('annotations-saved',
        ({ payload }) => { window.pinloTestSaved = payload; }));`);
  });
  after(async () => {
    await app?.stop({ keepLogsAs: 'gnome-shell' });
  });

  test('the tray item is on the AppIndicator extension\'s host, with its four-item menu', async () => {
    await app.waitForLog(/ tray\.host\.present status_notifier=yes xembed=no$/);
    const items = await gdbus(app.env, '--dest', 'org.kde.StatusNotifierWatcher', '--object-path', '/StatusNotifierWatcher',
      '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems');
    const owner = items.match(new RegExp(`'(:[0-9.]+)@${ITEM_PATH}'`))?.[1];
    assert.ok(owner, `Pinlo's item among the host's items: ${items}`);
    assert.deepEqual(await trayMenu(app, owner), [backendText('kTrayOpenHomeLabel'), 'separator',
      backendText('kTrayNewAnnotationLabel'), backendText('kTraySessionsLabel'), 'separator', backendText('kTrayQuitLabel')]);
  });

  test('the shortcut added through the welcome offer opens the overlay, after GNOME asks once', async () => {
    // Pinlo could not claim the keys itself: its welcome screen offers GNOME's custom shortcut.
    await app.waitForLog(/\[core\] shortcut\.unavailable /);
    await app.call('show_home_window');
    await waitFor(() => app.script('main', 'return Boolean(document.getElementById("gnome-shortcut-add-btn"));'),
      { what: 'the offer on the welcome screen' });
    const grabs = () => busLog.output.match(/member=GrabAccelerators?\b/g)?.length ?? 0;
    const grabsBefore = grabs();
    // The offer is drawn again once the window shows: a click that lands on the button being
    // replaced is made again.
    await waitFor(async () => {
      const text = await app.script('main', 'return document.getElementById("gnome-shortcut-offer")?.textContent.trim();');
      if (text === T.gnomeShortcutAdded) return true;
      if (text?.endsWith(T.gnomeShortcutAdd)) await app.click('main', '#gnome-shortcut-add-btn').catch(() => {});
      return false;
    }, { what: 'the added notice', timeoutMs: 20000, intervalMs: 1000 });
    // GNOME's settings daemon sees the new shortcut and has the shell grab its keys.
    await waitFor(() => grabs() > grabsBefore, { what: 'the settings daemon to grab the keys', timeoutMs: 10000 });
    await app.call('hide_main_window');
    const desktop = await app.screenshot('gnome-shell-desktop');
    // The mouse rests in a corner, out of the pictures' way.
    const pointer = await app.waylandPointer();
    await pointer.send(`move ${WIDTH - 5} ${HEIGHT - 5}`);

    await pressShortcut(app);
    // No grant on record: GNOME's portal asks through the shell's access dialog, whose first
    // button (Deny) has the focus; Tab moves it to Allow, Return presses it.
    await waitFor(() => accessDialogs() === 1, { what: 'the access dialog', timeoutMs: 15000 });
    await app.screenshot('gnome-shell-access-dialog', { settleMs: 1000 });
    await pressKeys(app, ['Tab', 'Return']);
    await app.waitForLog(/ permission\.overlay_gate\.result source=action runtime_request_completed=true runtime_requested=true preflight_granted=true/,
      { timeoutMs: 15000 });
    await app.waitForLog(/ overlay\.shown /);
    assert.equal(await overlayVisible(app), true);
    assert.deepEqual(await app.script('overlay', 'return [innerWidth, innerHeight, devicePixelRatio];'), [WIDTH, HEIGHT, 1]);
    // The overlay covers the whole monitor with the desktop dimmed under it: the background a
    // little darker in every corner, GNOME's top bar still there with its white "Activities"
    // label greyed, and the picker card drawn over it.
    const corners = [[2, HEIGHT - 3], [WIDTH - 3, HEIGHT - 3], [WIDTH / 2, HEIGHT / 2]];
    assert.deepEqual(await Promise.all(corners.map(([x, y]) => pixel(desktop, x, y))), corners.map(() => BACKGROUND));
    const label = await brightest(desktop, `120x${TOP_BAR}+0+0`);
    assert.ok(label > 0.9, 'the "Activities" label on the desktop');
    // A screen drawn in software on a shared machine can take seconds to show the new window.
    await waitFor(async () => {
      const shot = await app.screenshot('gnome-shell-overlay-picker', { settleMs: 100 });
      const now = await Promise.all(corners.map(([x, y]) => pixel(shot, x, y)));
      const dimmedLabel = await brightest(shot, `120x${TOP_BAR}+0+0`);
      return now.every(dimmed) && dimmedLabel < label - 0.03 && dimmedLabel > 0.6
        && await brightest(shot, `${WIDTH}x${HEIGHT - 100}+0+100`) > 0.9;
    }, { what: 'the overlay painted over the whole monitor', timeoutMs: 30000, intervalMs: 500 });
  });

  test('a region dragged over the still picture is stored with the background\'s pixels', async () => {
    await waitFor(async () => (await visibleCards(app)).includes('hud-picker'), { what: 'the picker' });
    await clickOverlay(app, '#picker-new');
    await waitFor(() => app.script('overlay', 'return document.activeElement?.id === "setup-name";'), { what: 'the name field focused' });
    await app.remoteKeys([...'gnome shell']);
    await clickOverlay(app, '#setup-about');
    await app.remoteKeys([...'top bar']);
    await clickOverlay(app, '#setup-start');
    // The pass runs on the still picture the overlay opened on, from GNOME's portal.
    await app.waitForLog(/ overlay\.annotating_controls\.ready reason=frozen_still /, { timeoutMs: 20000 });
    await app.waitForLog(/frozen_still reason=no_compositor img_w=1280 img_h=800/);
    await waitFor(async () => {
      const shot = await app.screenshot('gnome-shell-overlay', { settleMs: 100 });
      // The picture dims the desktop a little; GNOME's top bar is in it, under the overlay.
      return dimmed(await pixel(shot, WIDTH / 2, HEIGHT / 2));
    }, { what: 'the still picture under the overlay', timeoutMs: 30000, intervalMs: 500 });

    await app.seatDrag(400, 300, 700, 500, 10);
    await waitFor(() => app.script('overlay', 'return document.querySelectorAll(".ann-highlight").length === 1;'),
      { what: 'the drawn region' });
    await waitFor(() => app.script('overlay', 'return document.activeElement?.id === "note-ta";'), { what: 'the note focused' });
    await app.remoteKeys([...'blue']);
    await app.screenshot('gnome-shell-region', { settleMs: 500 });
    await clickOverlay(app, '#tool-save');
    const saved = await waitFor(() => app.script('main', 'return window.pinloTestSaved ?? null;'),
      { what: 'annotations-saved', timeoutMs: 15000 });
    const file = await waitFor(async () => {
      if (existsSync(saved.screenshotUrl)) return saved.screenshotUrl;
      const state = JSON.parse(await app.script('main', 'return localStorage.getItem("pinlo-desktop-v2-state");'));
      return state?.sessions?.flatMap((s) => s.captures ?? []).find((c) => existsSync(c.screenshotUrl))?.screenshotUrl;
    }, { what: 'the stored crop' });
    assert.equal((await run('identify', ['-format', '%w %h', file])).stdout, '300 200');
    assert.deepEqual(await colours(file), { [BACKGROUND]: 300 * 200 });
    assert.equal(accessDialogs(), 1);
  });

  test('after a restart the tray item is back and the shortcut captures without asking again', async () => {
    await app.quit();
    const bar = `${WIDTH / 2}x${TOP_BAR}+${WIDTH / 2}+0`;
    const without = await app.screenshot('gnome-shell-top-bar-without-pinlo');
    await app.launch();
    await app.waitForLog(/ tray\.host\.present status_notifier=yes /);
    // The extension draws Pinlo's glyph among the top bar's icons.
    await waitFor(async () => {
      const shot = await app.screenshot('gnome-shell-tray', { settleMs: 300 });
      await run('convert', [shot, '-crop', bar, '+repage', '-scale', '200%', shot.replace(/\.png$/, '-top-bar.png')]);
      const [a, b] = ['without', 'with'].map((name) => path.join(app.root, `top-bar-${name}.png`));
      await run('convert', [without, '-crop', bar, '+repage', a]);
      await run('convert', [shot, '-crop', bar, '+repage', b]);
      return await differingPixels(a, b) > 40;
    }, { what: 'the tray icon in the top bar', timeoutMs: 20000, intervalMs: 500 });

    await pressShortcut(app);
    // The grant on record lets the overlay open without asking.
    await app.waitForLog(/ permission\.overlay_gate source=action preflight=true .* requested=skipped granted=true reason=already_allowed$/,
      { timeoutMs: 15000 });
    await waitFor(() => overlayVisible(app), { what: 'the overlay', timeoutMs: 15000 });
    await waitFor(async () => (await visibleCards(app)).includes('hud-picker'), { what: 'the picker' });
    await clickOverlay(app, '#picker-new');
    await waitFor(() => app.script('overlay', 'return document.activeElement?.id === "setup-name";'), { what: 'the name field focused' });
    await app.remoteKeys([...'again']);
    await clickOverlay(app, '#setup-about');
    await app.remoteKeys([...'after a restart']);
    const stills = (await app.logText()).match(/\.frozen_still reason=/g)?.length ?? 0;
    await clickOverlay(app, '#setup-start');
    await waitFor(async () => ((await app.logText()).match(/\.frozen_still reason=/g)?.length ?? 0) > stills,
      { what: 'the still picture', timeoutMs: 20000 });
    assert.equal(accessDialogs(), 1, 'GNOME asked once in all');
    await app.remoteKeys(['Escape']);
    await waitFor(async () => !(await overlayVisible(app)), { what: 'Escape to close the overlay' });
  });
});
