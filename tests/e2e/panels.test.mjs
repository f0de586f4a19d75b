// The tray icon on real Linux panels: tint2 (an XEmbed system tray, reached through the indicator
// library's fallback) and xfce4-panel (a status notifier host). Each panel shows the icon with a
// clear contrast against its background, and a real click on the icon opens the menu whose
// "Open Pinlo" brings up the main window.
import { after, before, describe, test } from 'node:test';
import { execFile } from 'node:child_process';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { artifactsDir, run, Service, sleep, startPinlo, waitFor } from './harness.mjs';

const MAIN_WINDOW = 'Pinlo';
const PANEL_HEIGHT = 32;
const SCREEN_WIDTH = 1280;
// WCAG's minimum contrast for graphical objects.
const MIN_CONTRAST = 3;

// The X screen's pixels inside `crop` ({x, y, width, height}) as RGB bytes, row by row.
function screenPixels(env, crop) {
  const geometry = `${crop.width}x${crop.height}+${crop.x}+${crop.y}`;
  return new Promise((resolve, reject) => {
    const child = execFile('sh', ['-c', 'import -window root miff:- | convert miff:- -crop "$1" +repage -depth 8 rgb:-',
      'sh', geometry], { env, encoding: 'buffer', maxBuffer: 64 << 20 }, (error, stdout) => {
      if (error) reject(error);
      else if (stdout.length !== crop.width * crop.height * 3) reject(new Error(`${stdout.length} bytes for ${geometry}`));
      else resolve(stdout);
    });
    child.stdin?.end();
  });
}

function execute(file, args, env) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env }, (error) => (error ? reject(error) : resolve()));
  });
}

// Keeps what the screen shows inside `crop` as test-artifacts/<name>.png, enlarged `scale` times.
async function saveScreen(env, name, crop, scale = 1) {
  const file = path.join(artifactsDir, `${name}.png`);
  await execute('import', ['-window', 'root', file], env);
  await execute('convert', [file, '-crop', `${crop.width}x${crop.height}+${crop.x}+${crop.y}`, '+repage',
    '-scale', `${scale * 100}%`, file], env);
  return file;
}

function luminance([r, g, b]) {
  const linear = (c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrastRatio(a, b) {
  const [la, lb] = [luminance(a), luminance(b)];
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// The panel strip's background (its most frequent colour) and the pixels that differ from it,
// which on a panel holding only the tray are the icon's.
function findIcon(bytes, width) {
  const counts = new Map();
  for (let i = 0; i < bytes.length; i += 3) {
    const key = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const key = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0];
  const background = [key >> 16, (key >> 8) & 255, key & 255];
  const pixels = [];
  let box = null;
  for (let i = 0; i < bytes.length; i += 3) {
    const rgb = [bytes[i], bytes[i + 1], bytes[i + 2]];
    if (Math.max(...rgb.map((c, k) => Math.abs(c - background[k]))) <= 16) continue;
    const x = (i / 3) % width;
    const y = Math.floor(i / 3 / width);
    pixels.push(rgb);
    box = box
      ? { left: Math.min(box.left, x), top: Math.min(box.top, y), right: Math.max(box.right, x), bottom: Math.max(box.bottom, y) }
      : { left: x, top: y, right: x, bottom: y };
  }
  return { background, pixels, box };
}

// Waits for the icon in the panel strip, keeps the panel and a close-up of the icon, and
// measures how the icon's pixels stand out from the panel.
async function measureIcon(app, name) {
  const strip = { x: 0, y: 0, width: SCREEN_WIDTH, height: PANEL_HEIGHT };
  const icon = await waitFor(async () => {
    const found = findIcon(await screenPixels(app.env, strip), strip.width);
    return found.pixels.length >= 40 ? found : null;
  }, { what: `the tray icon on ${name}`, timeoutMs: 15000 });
  await sleep(300);  // a host may draw the icon again once it has its final name
  const settled = findIcon(await screenPixels(app.env, strip), strip.width);
  await mkdir(artifactsDir, { recursive: true });
  await saveScreen(app.env, `panel-${name}`, { x: 0, y: 0, width: 480, height: PANEL_HEIGHT });
  const { box } = settled;
  await saveScreen(app.env, `panel-${name}-icon`, {
    x: Math.max(0, box.left - 4), y: 0, width: box.right - box.left + 9, height: PANEL_HEIGHT,
  }, 8);
  const ratios = settled.pixels.map((rgb) => contrastRatio(rgb, settled.background)).sort((a, b) => a - b);
  const strong = ratios.filter((r) => r >= MIN_CONTRAST).length;
  const p90 = ratios[Math.floor(ratios.length * 0.9)];
  console.log(`${name}: icon ${box.right - box.left + 1}x${box.bottom - box.top + 1} at ${box.left},${box.top}; `
    + `background rgb(${settled.background}); ${settled.pixels.length} icon pixels, ${strong} of them `
    + `at contrast >= ${MIN_CONTRAST}:1; 90th percentile contrast ${p90.toFixed(2)}:1`);
  assert.ok(strong >= 40, `${name}: only ${strong} icon pixels stand out from the panel (${icon.pixels.length} found)`);
  assert.ok(p90 >= MIN_CONTRAST, `${name}: contrast ${p90.toFixed(2)}:1`);
  return { x: Math.round((box.left + box.right) / 2), y: Math.round((box.top + box.bottom) / 2) };
}

// Clicks the icon, waits for the menu to appear below the panel and clicks its first item.
async function openFromMenu(app, iconCentre, name) {
  const below = { x: 0, y: PANEL_HEIGHT, width: SCREEN_WIDTH, height: 400 };
  const before = await screenPixels(app.env, below);
  await app.xdotool('mousemove', String(iconCentre.x), String(iconCentre.y));
  await sleep(150);
  await app.xdotool('click', '1');
  const menu = await waitFor(async () => {
    const now = await screenPixels(app.env, below);
    let box = null;
    for (let i = 0; i < now.length; i += 3) {
      if (now[i] === before[i] && now[i + 1] === before[i + 1] && now[i + 2] === before[i + 2]) continue;
      const x = (i / 3) % below.width;
      const y = Math.floor(i / 3 / below.width);
      box = box
        ? { left: Math.min(box.left, x), top: Math.min(box.top, y), right: Math.max(box.right, x), bottom: Math.max(box.bottom, y) }
        : { left: x, top: y, right: x, bottom: y };
    }
    // A menu of four items and two separators is well over 60 pixels tall.
    return box && box.bottom - box.top > 60 ? box : null;
  }, { what: `the tray menu on ${name}`, timeoutMs: 10000 });
  await sleep(300);
  await saveScreen(app.env, `panel-${name}-menu`, { x: 0, y: 0, width: 480, height: 260 });
  // "Open Pinlo" is the first item: a little below the menu's top edge.
  const item = { x: menu.left + 40, y: PANEL_HEIGHT + menu.top + 14 };
  await app.xdotool('mousemove', String(item.x), String(item.y));
  await sleep(200);
  await app.xdotool('click', '1');
  await waitFor(async () => (await app.mappedWindowTitles()).includes(MAIN_WINDOW),
    { what: `the main window from the menu on ${name}` });
}

function tint2Config(background) {
  return `rounded = 0
border_width = 0
background_color = ${background} 100
border_color = #000000 0

panel_items = S
panel_size = 100% ${PANEL_HEIGHT}
panel_margin = 0 0
panel_padding = 4 0 4
panel_background_id = 1
panel_position = top left horizontal
panel_layer = top
wm_menu = 0
panel_dock = 0
strut_policy = follow_size

systray_padding = 4 4 4
systray_background_id = 0
systray_icon_size = 24
systray_monitor = 1
`;
}

// The desktop gets the panel under test instead of the harness's own; Pinlo starts as on any
// desktop with a panel (no window).
const withPanel = (startPanel) => ({
  screen: `${SCREEN_WIDTH}x800x24`,
  trayPanel: false,
  beforeLaunch: async (app) => {
    await startPanel(app);
    app.trayPanel = true;
  },
});

async function startTint2(app, background, label) {
  const config = path.join(app.env.HOME, `tint2-${label}.rc`);
  await writeFile(config, tint2Config(background));
  const tint2 = new Service(`tint2 (${label})`, 'tint2', ['-c', config],
    { env: app.env, stdio: ['ignore', 'pipe', 'pipe'] });
  app.services.push(tint2);
  await waitFor(async () => {
    try {
      return (await app.xdotool('search', '--onlyvisible', '--class', 'tint2')).stdout.trim();
    } catch {
      return false;
    }
  }, { what: 'the tint2 panel' });
  return tint2;
}

// One panel at the top of the screen holding only the system tray (status notifier items and
// XEmbed icons), on a dark background.
const XFCE_PANEL_CONFIG = `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="${PANEL_HEIGHT}"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="background-style" type="uint" value="1"/>
      <property name="background-rgba" type="array">
        <value type="double" value="0.17"/>
        <value type="double" value="0.17"/>
        <value type="double" value="0.17"/>
        <value type="double" value="1"/>
      </property>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
`;

async function startXfcePanel(app) {
  // The panel reads its settings through xfconfd, which the session bus starts on demand with
  // the bus's environment (this XDG_CONFIG_HOME).
  const folder = path.join(app.env.XDG_CONFIG_HOME, 'xfce4/xfconf/xfce-perchannel-xml');
  await mkdir(folder, { recursive: true });
  await writeFile(path.join(folder, 'xfce4-panel.xml'), XFCE_PANEL_CONFIG);
  app.services.push(new Service('xfce4-panel', 'xfce4-panel', ['--disable-wm-check'],
    { env: app.env, stdio: ['ignore', 'pipe', 'pipe'] }));
  await waitFor(() => app.busNameOwned('org.kde.StatusNotifierWatcher').catch(() => false),
    { what: "xfce4-panel's status notifier watcher", timeoutMs: 15000 });
}

describe('the tray icon in an XEmbed system tray (tint2)', () => {
  let app;

  before(async () => {
    app = await startPinlo(withPanel((started) => startTint2(started, '#1e1e1e', 'dark')));
    await app.waitForLog(/tray\.ready /);
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'panels-tint2' });
  });

  test('shows the light outlined glyph, readable on a dark and on a light panel', async () => {
    assert.ok(!(await app.mappedWindowTitles()).includes(MAIN_WINDOW), 'no window at start');
    await measureIcon(app, 'tint2-dark');
    // The icon moves into a new tray when the panel is replaced, here by a light one.
    const dark = app.services.find((s) => s.name === 'tint2 (dark)');
    await dark.stop();
    await startTint2(app, '#eeeeee', 'light');
    await measureIcon(app, 'tint2-light');
  });

  test('a click on the icon opens the menu, and "Open Pinlo" in it the main window', async () => {
    const icon = await measureIcon(app, 'tint2-light');
    await openFromMenu(app, icon, 'tint2');
  });
});

describe('the tray icon in a status notifier host (xfce4-panel)', () => {
  let app;

  before(async () => {
    app = await startPinlo(withPanel(startXfcePanel));
    await app.waitForLog(/tray\.ready /);
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'panels-xfce' });
  });

  test('the host is given the theme folder and the icon name, and draws the light glyph', async () => {
    assert.ok(!(await app.mappedWindowTitles()).includes(MAIN_WINDOW), 'no window at start');
    const property = async (name) => (await run('gdbus', ['call', '--session', '--dest', 'com.relaynote.desktop',
      '--object-path', '/org/ayatana/NotificationItem/pinlo', '--method', 'org.freedesktop.DBus.Properties.Get',
      'org.kde.StatusNotifierItem', name], { env: app.env })).stdout.trim();
    await waitFor(async () => (await property('IconName')) === "(<'pinlo-tray'>,)", { what: 'the themed icon name' });
    const folder = (await property('IconThemePath')).match(/^\(<'(.*)'>,\)$/)[1];
    assert.equal(folder, path.join(app.env.XDG_RUNTIME_DIR, 'pinlo/icons'));
    await measureIcon(app, 'xfce-dark');
  });

  test('a click on the icon opens the menu, and "Open Pinlo" in it the main window', async () => {
    const icon = await measureIcon(app, 'xfce-dark');
    await openFromMenu(app, icon, 'xfce');
  });
});
