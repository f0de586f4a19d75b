// Runs the real pinlo binary the way a user's desktop would: its own X server (Xvfb), D-Bus
// session, optional keyring and window manager, private HOME and XDG folders. Pages are driven
// through WebKitWebDriver; keys and clicks at the X level through xdotool.
//
//   const app = await startPinlo();
//   await app.call('append_overlay_debug_log', { scope: 'x', message: 'y' });
//   await app.waitForLog(/scope=x y/);
//   await app.stop();

import { spawn, execFile } from 'node:child_process';
import { mkdtemp, mkdir, readdir, readFile, readlink, rm, cp, writeFile } from 'node:fs/promises';
import { existsSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { backendText } from './texts.mjs';
import { GNOME_SHELL_MONITOR, startGnomeShellDesktop } from './gnome-shell.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const artifactsDir = path.join(repoRoot, 'test-artifacts');
export const pinloBinary = process.env.PINLO_BINARY ?? path.join(repoRoot, 'build/dev/pinlo');
// `pinlo` execs the desktop application from here; it is the running process's executable.
export const pinloAppBinary = path.join(path.dirname(pinloBinary), 'libexec/pinlo/pinlo');

const MAIN_PAGE = 'pinlo-ui://app/main/index.html';
// The tray icon's embedded window is named after the item's tooltip.
const TRAY_ICON_TITLE = backendText('kTrayTooltip');
const OVERLAY_PAGE = 'pinlo-ui://app/overlay/overlay.html';
const OVERLAY_TITLE = 'Pinlo Annotation';

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitFor(check, { timeoutMs = 10000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await sleep(intervalMs);
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function run(file, args, { env, input, timeoutMs = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = execFile(file, args, { env, timeout: timeoutMs, maxBuffer: 64 << 20 },
      (error, stdout, stderr) => {
        if (error) {
          error.stdout = stdout;
          error.stderr = stderr;
          reject(error);
        } else {
          resolve({ stdout, stderr });
        }
      });
    if (input !== undefined) child.stdin.end(input);
  });
}

// How many pixels of two images differ (ImageMagick's absolute error count); 0 when equal.
export async function differingPixels(a, b) {
  try {
    await run('compare', ['-metric', 'AE', a, b, 'null:']);
    return 0;
  } catch (error) {
    return Number(error.stderr.trim());
  }
}

// A long-running helper process whose output is kept for diagnostics.
export class Service {
  constructor(name, file, args, options = {}) {
    this.name = name;
    this.output = '';
    this.child = spawn(file, args, { ...options, detached: false });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
      this.child.on('error', (error) => resolve({ code: null, signal: null, error }));
    });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream?.setEncoding('utf8');
      stream?.on('data', (chunk) => {
        this.output += chunk;
      });
    }
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
    await this.exited;
    clearTimeout(timer);
  }
}

async function startXvfb(screen) {
  const xvfb = new Service('Xvfb', 'Xvfb',
    ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.child.stdio[3].setEncoding('utf8');
    xvfb.child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.exited.then(() => reject(new Error(`Xvfb exited: ${xvfb.output}`)));
  });
  return { xvfb, display };
}

// A small panel with a system tray in the screen's bottom-right corner, as most desktops have:
// Pinlo's tray item shows there (tint2's tray is an XEmbed one). It stays below other windows and
// reserves no space, so windows are placed as on a desktop without it.
const TRAY_PANEL_CONFIG = `panel_items = S
panel_position = bottom right horizontal
panel_size = 120 32
panel_layer = bottom
panel_dock = 0
strut_policy = none
wm_menu = 0
autohide = 0
rounded = 0
border_width = 0
background_color = #202020 100
panel_background_id = 1
systray_padding = 4 4 4
systray_icon_size = 22
`;
export const TRAY_PANEL_TITLE = 'tint2';

// Starts the tray panel on the display of `env` and resolves once it shows.
export async function startTrayPanel(env, folder) {
  const config = path.join(folder, 'tint2rc');
  await writeFile(config, TRAY_PANEL_CONFIG);
  const panel = new Service('tint2', 'tint2', ['-c', config], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  await waitFor(async () => {
    if (/systray started/.test(panel.output)) return true;
    if (panel.child.exitCode !== null) throw new Error(`tint2 exited: ${panel.output}`);
    return false;
  }, { what: 'the tray panel' });
  return panel;
}

// A Wayland desktop: sway with its headless back end and software rendering (no X server, no
// XWayland, so a client that runs here runs on Wayland), optionally with the desktop portals and
// PipeWire behind them. sway refuses to run as root, so it runs as `nobody` in a folder of its own.
const SWAY_USER = 'nobody';
export const SWAY_OUTPUT = 'HEADLESS-1';

async function startSway(env, { screen, background, config = '' }) {
  const folder = await mkdtemp(path.join(os.tmpdir(), 'pinlo-sway-'));
  const [width, height] = screen.split('x');
  await writeFile(path.join(folder, 'config'), `xwayland disable
output ${SWAY_OUTPUT} resolution ${width}x${height} bg ${background} solid_color
default_border none
focus_on_window_activation focus
${config}
`);
  await run('chown', ['-R', `${SWAY_USER}:`, folder]);
  await run('chmod', ['0700', folder]);
  const sway = new Service('sway', 'setpriv', ['--reuid', SWAY_USER, '--regid', 'nogroup', '--clear-groups',
    'sway', '-c', path.join(folder, 'config')], {
    env: {
      ...env, HOME: folder, XDG_RUNTIME_DIR: folder, WLR_BACKENDS: 'headless', WLR_RENDERER: 'pixman',
      WLR_LIBINPUT_NO_DEVICES: '1', WLR_HEADLESS_OUTPUTS: '1',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  sway.folder = folder;
  const stop = sway.stop.bind(sway);
  sway.stop = async () => {
    await stop();
    await rm(folder, { recursive: true, force: true });
  };
  const socket = await waitFor(async () => {
    if (sway.child.exitCode !== null) throw new Error(`sway exited: ${sway.output}`);
    const { readdir } = await import('node:fs/promises');
    const names = await readdir(folder);
    const display = names.find((name) => /^wayland-\d+$/.test(name));
    const ipc = names.find((name) => name.startsWith('sway-ipc.'));
    return display && ipc && { display: path.join(folder, display), ipc: path.join(folder, ipc) };
  }, { what: 'sway', timeoutMs: 15000 });
  return { sway, ...socket };
}

// GNOME's compositor, headless with one virtual monitor and no XWayland. Unlike sway it runs as
// root; its Wayland socket lies in the desktop's runtime folder. It offers no layer surfaces and
// no virtual keyboard protocol: keys go through its remote desktop service on the session bus.
const MUTTER_MONITOR = 'Meta-0';

async function startMutter(env, { screen }) {
  const mutter = new Service('mutter', 'mutter', ['--wayland', '--headless', '--no-x11',
    '--virtual-monitor', screen, '--wayland-display', 'pinlo-mutter'],
  { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const display = path.join(env.XDG_RUNTIME_DIR, 'pinlo-mutter');
  await waitFor(async () => {
    if (mutter.child.exitCode !== null) throw new Error(`mutter exited: ${mutter.output}`);
    return existsSync(display) && /Added virtual monitor/.test(mutter.output);
  }, { what: 'mutter', timeoutMs: 15000 });
  return { mutter, display };
}

// PipeWire with its session manager.
async function startPipeWire(app) {
  const quiet = { env: app.env, stdio: ['ignore', 'pipe', 'pipe'] };
  app.services.push(new Service('pipewire', 'pipewire', [], quiet));
  await waitFor(() => existsSync(path.join(app.env.XDG_RUNTIME_DIR, 'pipewire-0')), { what: 'PipeWire' });
  app.services.push(new Service('wireplumber', 'wireplumber', [], quiet));
}

// A folder of portal descriptions holding only `names` (from the system's): the portal front end
// started with it (XDG_DESKTOP_PORTAL_DIR) sees only the back ends this desktop runs, not every one
// installed on the machine (it would start another desktop's back end for what these lack).
async function portalFolder(app, names) {
  const folder = path.join(app.root, 'portals');
  await mkdir(folder, { recursive: true });
  for (const name of names) await cp(`/usr/share/xdg-desktop-portal/portals/${name}.portal`, path.join(folder, `${name}.portal`));
  return folder;
}

// PipeWire with its session manager and the portal front end with the wlroots and GTK back ends,
// started directly (not by D-Bus activation) so they see this desktop's environment. The wlroots
// back end shares the only output without asking.
async function startPortals(app) {
  const env = app.env;
  const config = path.join(env.XDG_CONFIG_HOME, 'xdg-desktop-portal-wlr');
  await mkdir(config, { recursive: true });
  await writeFile(path.join(config, 'config'), `[screencast]\nchooser_type=none\noutput_name=${SWAY_OUTPUT}\n`);
  const quiet = { env, stdio: ['ignore', 'pipe', 'pipe'] };
  await startPipeWire(app);
  // Debian 12's wlroots portal starts a screen cast only where the compositor's screencopy frames
  // offer GPU (DMA-BUF) buffers besides shared memory; a compositor rendering in software offers
  // shared memory only, and the shim lets the portal cast from that. The portal logs at INFO (what
  // each request asked for); PINLO_E2E_PORTAL_TRACE=1 shows every frame.
  app.services.push(new Service('xdg-desktop-portal-wlr', '/usr/libexec/xdg-desktop-portal-wlr',
    ['-l', process.env.PINLO_E2E_PORTAL_TRACE ? 'TRACE' : 'INFO'],
    { ...quiet, env: { ...env, LD_PRELOAD: await screencopyShmShim() } }));
  app.services.push(new Service('xdg-desktop-portal-gtk', '/usr/libexec/xdg-desktop-portal-gtk', [], quiet));
  for (const name of ['org.freedesktop.impl.portal.desktop.wlr', 'org.freedesktop.impl.portal.desktop.gtk']) {
    await waitFor(() => app.busNameOwned(name).catch(() => false), { what: name, timeoutMs: 15000 });
  }
  app.services.push(new Service('xdg-desktop-portal', '/usr/libexec/xdg-desktop-portal', [],
    { ...quiet, env: { ...env, XDG_DESKTOP_PORTAL_DIR: await portalFolder(app, ['wlr', 'gtk']) } }));
  await waitFor(() => app.busNameOwned('org.freedesktop.portal.Desktop').catch(() => false),
    { what: 'the desktop portal', timeoutMs: 15000 });
}

// The portal front end on GNOME's compositor alone. GNOME's own screenshot back end needs its shell,
// so a plain one stands in: its pictures are of the output's size in `background`, each answered
// `dialogMs` after it was asked for (wayland.portalDialogMs), as behind a dialog left open.
const PLAIN_PORTAL = 'org.freedesktop.impl.portal.desktop.plain';

async function startPlainPortal(app, { screen, background, dialogMs = 0 }) {
  const env = app.env;
  const folder = path.join(app.root, 'portals');
  await mkdir(folder, { recursive: true });
  await writeFile(path.join(folder, 'plain.portal'),
    `[portal]\nDBusName=${PLAIN_PORTAL}\nInterfaces=org.freedesktop.impl.portal.Screenshot;\nUseIn=gnome\n`);
  const picture = path.join(app.root, 'plain-screen.png');
  await run('convert', ['-size', screen, `xc:${background}`, picture]);
  const binary = await buildTool('plain-screenshot-portal', 'plain-screenshot-portal.c', 'gio-2.0');
  const portal = new Service('plain screenshot portal', binary, [PLAIN_PORTAL, picture, ...(dialogMs ? [String(dialogMs)] : [])], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  app.services.push(portal);
  await waitFor(() => {
    if (portal.child.exitCode !== null) throw new Error(`plain screenshot portal exited: ${portal.output}`);
    return portal.output.includes('ready');
  }, { what: 'the plain screenshot portal' });
  // The GTK back end answers the rest (the screenshot portal is offered only beside an access one).
  await cp('/usr/share/xdg-desktop-portal/portals/gtk.portal', path.join(folder, 'gtk.portal'));
  app.services.push(new Service('xdg-desktop-portal-gtk', '/usr/libexec/xdg-desktop-portal-gtk', [], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
  await waitFor(() => app.busNameOwned('org.freedesktop.impl.portal.desktop.gtk').catch(() => false),
    { what: 'org.freedesktop.impl.portal.desktop.gtk', timeoutMs: 15000 });
  app.services.push(new Service('xdg-desktop-portal', '/usr/libexec/xdg-desktop-portal', [],
    { env: { ...env, XDG_DESKTOP_PORTAL_DIR: folder }, stdio: ['ignore', 'pipe', 'pipe'] }));
  await waitFor(() => app.busNameOwned('org.freedesktop.portal.Desktop').catch(() => false),
    { what: 'the desktop portal', timeoutMs: 15000 });
}

// KDE Plasma's compositor, headless (a virtual output rendered in software, no XWayland), with
// what a Plasma session puts around it: a wallpaper (a plain colour, as KWin draws none without
// the desktop shell), a panel whose tray hosts status notifier items (waybar's tray: the Plasma
// shell itself does not start headless), PipeWire, and the desktop portal with KDE's back end.
// Keys and the mouse go through KWin's fake input protocol.
export const KWIN_PANEL_HEIGHT = 32;
const KWIN_PANEL_COLOUR = '#202020';

// KWin's binary carries a file capability that this sandbox refuses to run: a copy of it (which
// drops the capability) runs, once per test run.
let kwinCopy;
function kwinBinary() {
  kwinCopy ??= (async () => {
    const out = await mkdtemp(path.join(os.tmpdir(), 'pinlo-kwin-'));
    const binary = path.join(out, 'kwin_wayland');
    await cp('/usr/bin/kwin_wayland', binary);
    process.on('exit', () => rmSync(out, { recursive: true, force: true }));
    return binary;
  })();
  return kwinCopy;
}

async function startKwin(app, { screen, background }) {
  const [width, height] = screen.split('x');
  const socket = 'pinlo-kwin';
  // The test's input tool and pictures are not installed applications KWin could grant its
  // restricted interfaces to by their desktop files (the portal's own file grants it them).
  // Global shortcuts stay on: KWin serves them itself (org.kde.kglobalaccel), and KDE's portal
  // binds an application's shortcuts there.
  const kwin = new Service('kwin', await kwinBinary(), ['--virtual', '--width', width, '--height', height,
    '--socket', socket, '--no-lockscreen'], {
    env: { ...app.env, KWIN_WAYLAND_NO_PERMISSION_CHECKS: '1', KWIN_SCREENSHOT_NO_PERMISSION_CHECKS: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  app.services.push(kwin);
  await waitFor(async () => {
    if (kwin.child.exitCode !== null) throw new Error(`kwin exited: ${kwin.output}`);
    return existsSync(path.join(app.env.XDG_RUNTIME_DIR, socket)) && app.busNameOwned('org.kde.KWin').catch(() => false);
  }, { what: 'KWin', timeoutMs: 20000 });
  Object.assign(app.env, { WAYLAND_DISPLAY: socket, XDG_SESSION_TYPE: 'wayland', XDG_CURRENT_DESKTOP: 'KDE', QT_QPA_PLATFORM: 'wayland' });
  await run('dbus-update-activation-environment', ['WAYLAND_DISPLAY', 'XDG_SESSION_TYPE', 'XDG_CURRENT_DESKTOP', 'QT_QPA_PLATFORM'], { env: app.env });

  // KDE's portal saves each screenshot it takes into the Pictures folder and fails without one; a
  // desktop session's first login makes it (xdg-user-dirs).
  await mkdir(path.join(app.env.HOME, 'Pictures'), { recursive: true });
  const quiet = { env: app.env, stdio: ['ignore', 'pipe', 'pipe'] };
  // The portals first: the panel and the wallpaper read the desktop's settings through them.
  await startPipeWire(app);
  // The back end logs each screen-cast call it answers (the tests wait for its dialog by it).
  app.services.push(new Service('xdg-desktop-portal-kde', '/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde', [],
    { ...quiet, env: { ...app.env, QT_LOGGING_RULES: 'xdp-kde-screencast=true' } }));
  await waitFor(() => app.busNameOwned('org.freedesktop.impl.portal.desktop.kde').catch(() => false),
    { what: 'org.freedesktop.impl.portal.desktop.kde', timeoutMs: 20000 });
  app.services.push(new Service('xdg-desktop-portal', '/usr/libexec/xdg-desktop-portal', [],
    { ...quiet, env: { ...app.env, XDG_DESKTOP_PORTAL_DIR: await portalFolder(app, ['kde']) } }));
  await waitFor(() => app.busNameOwned('org.freedesktop.portal.Desktop').catch(() => false),
    { what: 'the desktop portal', timeoutMs: 15000 });
  const wallpaper = new Service('wallpaper', await buildTool('layer-wallpaper', 'layer-wallpaper.c', 'gtk-layer-shell-0 gtk+-3.0'), [background], quiet);
  app.services.push(wallpaper);
  await waitFor(() => {
    if (wallpaper.child.exitCode !== null) throw new Error(`wallpaper exited: ${wallpaper.output}`);
    return wallpaper.output.includes('ready');
  }, { what: 'the wallpaper' });

  const panelFolder = path.join(app.root, 'waybar');
  await mkdir(panelFolder, { recursive: true });
  await writeFile(path.join(panelFolder, 'config'), JSON.stringify({
    layer: 'top', position: 'top', height: KWIN_PANEL_HEIGHT, 'modules-right': ['tray'], tray: { 'icon-size': 22, spacing: 8 },
  }));
  await writeFile(path.join(panelFolder, 'style.css'), `* { font-family: sans-serif; min-height: 0; }
window#waybar { background: ${KWIN_PANEL_COLOUR}; }
#tray { padding: 0 8px; }
`);
  const panel = new Service('waybar', 'waybar', ['-c', path.join(panelFolder, 'config'), '-s', path.join(panelFolder, 'style.css')], quiet);
  app.services.push(panel);
  await waitFor(() => {
    if (panel.child.exitCode !== null) throw new Error(`waybar exited: ${panel.output}`);
    return app.busNameOwned('org.kde.StatusNotifierWatcher').catch(() => false);
  }, { what: 'the panel\'s tray', timeoutMs: 15000 });

}

// A picture of KWin's whole desktop through its own screenshot service, saved as `file`.
async function kwinScreenshot(app, file) {
  const { stdout } = await run('gdbus', ['call', '--session', '--dest', 'org.kde.KWin', '--object-path', '/Screenshot',
    '--method', 'org.kde.kwin.Screenshot.screenshotFullscreen', 'false'], { env: app.env });
  const saved = stdout.match(/'([^']+)'/)?.[1];
  if (!saved) throw new Error(`KWin saved no screenshot: ${stdout}`);
  await cp(saved, file);
  await rm(saved, { force: true });
}

// Linux input event codes of the keys the tests type on KWin.
const KWIN_KEY_CODES = {
  Escape: 1, BackSpace: 14, Tab: 15, Return: 28, ' ': 57, Control_L: 29, Shift_L: 42, Super_L: 125,
  ...Object.fromEntries([...'1234567890'].map((key, i) => [key, 2 + i])),
  ...Object.fromEntries([...'qwertyuiop'].map((key, i) => [key, 16 + i])),
  ...Object.fromEntries([...'asdfghjkl'].map((key, i) => [key, 30 + i])),
  ...Object.fromEntries([...'zxcvbnm'].map((key, i) => [key, 44 + i])),
};
const BTN_LEFT = 272;

// Builds the fake input tool once per test run, its protocol compiled from KDE's description.
let kwinInputBuild;
function kwinInputTool() {
  kwinInputBuild ??= (async () => {
    const out = await mkdtemp(path.join(os.tmpdir(), 'pinlo-kwin-fake-input-'));
    const xml = '/usr/share/plasma-wayland-protocols/fake-input.xml';
    await run('wayland-scanner', ['client-header', xml, path.join(out, 'fake-input-protocol.h')]);
    await run('wayland-scanner', ['private-code', xml, path.join(out, 'fake-input-protocol.c')]);
    const flags = (await run('pkg-config', ['--cflags', '--libs', 'wayland-client'])).stdout.trim().split(/\s+/);
    const binary = path.join(out, 'kwin-fake-input');
    await run('cc', ['-O1', '-I', out, '-o', binary, path.join(here, 'tools', 'kwin-fake-input.c'),
      path.join(out, 'fake-input-protocol.c'), ...flags], { timeoutMs: 60000 });
    process.on('exit', () => rmSync(out, { recursive: true, force: true }));
    return binary;
  })();
  return kwinInputBuild;
}

// The portal front end and its back ends, as the system's D-Bus service files name them.
export const PORTAL_SERVICES = ['org.freedesktop.portal.Desktop', 'org.freedesktop.portal.Documents',
  'org.freedesktop.impl.portal.desktop.wlr', 'org.freedesktop.impl.portal.desktop.gtk'];

// Makes a session bus that reads `folder` (its runtime or data folder's dbus-1/services) fail to
// start the named services instead of starting them from the system's files.
export async function blockBusServices(folder, names) {
  if (!names.length) return;
  await mkdir(folder, { recursive: true });
  for (const name of names) {
    await writeFile(path.join(folder, `${name}.service`), `[D-BUS Service]\nName=${name}\nExec=/bin/false\n`);
  }
}

// `otherUser`: a user besides this one that may connect (the compositor's commands run as it).
// Builds the virtual mouse for Wayland desktops once per test run (the compositor's protocol is
// compiled from its description next to the source).
let virtualPointerBuild;
function virtualPointerTool() {
  virtualPointerBuild ??= (async () => {
    const tools = path.join(here, 'tools');
    const out = await mkdtemp(path.join(os.tmpdir(), 'pinlo-virtual-pointer-'));
    const xml = path.join(tools, 'virtual-pointer-unstable-v1.xml');
    await run('wayland-scanner', ['client-header', xml, path.join(out, 'virtual-pointer-protocol.h')]);
    await run('wayland-scanner', ['private-code', xml, path.join(out, 'virtual-pointer-protocol.c')]);
    const flags = (await run('pkg-config', ['--cflags', '--libs', 'wayland-client'])).stdout.trim().split(/\s+/);
    const binary = path.join(out, 'virtual-pointer');
    await run('cc', ['-O1', '-I', out, '-o', binary, path.join(tools, 'virtual-pointer.c'),
      path.join(out, 'virtual-pointer-protocol.c'), ...flags], { timeoutMs: 60000 });
    process.on('exit', () => rmSync(out, { recursive: true, force: true }));
    return binary;
  })();
  return virtualPointerBuild;
}

// Builds a one-file helper from tools/ once per test run.
const toolBuilds = new Map();
export function buildTool(name, source, library, extraArgs = []) {
  if (!toolBuilds.has(name)) {
    toolBuilds.set(name, (async () => {
      const out = await mkdtemp(path.join(os.tmpdir(), `pinlo-${name}-`));
      const flags = (await run('pkg-config', ['--cflags', '--libs', library])).stdout.trim().split(/\s+/);
      const binary = path.join(out, name);
      await run('cc', ['-O1', '-o', binary, path.join(here, 'tools', source), ...flags, ...extraArgs], { timeoutMs: 60000 });
      process.on('exit', () => rmSync(out, { recursive: true, force: true }));
      return binary;
    })());
  }
  return toolBuilds.get(name);
}

// Key symbols by name for the remote keyboard (printable characters are their own code points).
const REMOTE_KEYSYMS = { Escape: 0xff1b, Return: 0xff0d, BackSpace: 0xff08, Tab: 0xff09 };

// Starts a helper from tools/ driven by lines on standard input on `app`'s desktop: it answers
// "ready" once, then "ok" for each line it has carried out. Resolves with {send(line)}, which resolves once it is answered.
async function toolService(app, name, binary, args) {
  const service = new Service(name, binary, args, { env: app.env, stdio: ['pipe', 'pipe', 'pipe'] });
  app.services.push(service);
  let answered = 0;
  const answers = () => service.output.split('\n').filter((line) => line === 'ok' || line === 'ready').length;
  const answer = (what) => waitFor(() => {
    if (service.child.exitCode !== null) throw new Error(`${name} exited: ${service.output}`);
    return answers() > answered;
  }, { what, intervalMs: 5 }).then(() => {
    answered = answers();
  });
  await answer(`the ${name}`);
  return {
    send: async (line) => {
      service.child.stdin.write(`${line}\n`);
      await answer(`the ${name}'s ${line}`);
    },
  };
}

// The screencopy shim for the wlroots portal (tools/screencopy-shm-frames.c), a library loaded into it.
const screencopyShmShim = () => buildTool('screencopy-shm-frames.so', 'screencopy-shm-frames.c', 'wayland-client',
  ['-shared', '-fPIC', '-ldl']);

async function startDbus(env, { otherUser, folder } = {}) {
  let bus = ['--session'];
  if (otherUser) {
    const config = path.join(folder, 'session-bus.conf');
    await writeFile(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default"><allow user="${otherUser}"/></policy>
</busconfig>
`);
    bus = [`--config-file=${config}`];
  }
  const dbus = new Service('dbus-daemon', 'dbus-daemon',
    [...bus, '--nofork', '--nosyslog', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const address = await waitFor(() => dbus.output.split('\n')[0].trim(), { what: 'D-Bus address' });
  return { dbus, address };
}

class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
    this.session = null;
  }

  async request(method, route, body) {
    const url = this.session && !route.startsWith('/status') && route !== '/session'
      ? `${this.base}/session/${this.session}${route}` : `${this.base}${route}`;
    const response = await fetch(url, {
      method,
      headers: { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await response.json();
    if (!response.ok || data.value?.error) {
      const error = new Error(`WebDriver ${method} ${route}: ${data.value?.error}: ${data.value?.message}`);
      error.webdriver = data.value;
      throw error;
    }
    return data.value;
  }
}

// Commands from a page go through the page's own ui/shared bridge module, exactly as the
// pages call them. The result is {ok, value} or {ok: false, rejection}; a key named "error" in a
// script's result would be taken by the driver for a script failure.
const CALL_SCRIPT = `
const [command, args, done] = arguments;
import('pinlo-ui://app/shared/bridge.js')
  .then((bridge) => bridge.invoke(command, args))
  .then((value) => done({ ok: true, value }), (error) => done({ ok: false, rejection: String(error) }));
`;

export class PinloApp {
  constructor(options) {
    this.options = options;
    this.services = [];
    this.handles = {};
  }

  get logPath() {
    return path.join(this.env.XDG_DATA_HOME, 'pinlo/logs/overlay-session.log');
  }

  get dataDir() {
    return path.join(this.env.XDG_DATA_HOME, 'pinlo');
  }

  // Everything the app wrote to standard error (passed through by the driver).
  get stderr() {
    return this.driverService?.output ?? '';
  }

  async start() {
    const { screen = '1920x1080x24', compositor = false, keyring = false, wayland = null,
      extraEnv = {}, path: extraPath } = this.options;
    const windowManager = !wayland && (this.options.windowManager ?? true);
    const trayPanel = !wayland && (this.options.trayPanel ?? windowManager);
    this.root = await mkdtemp(path.join(os.tmpdir(), 'pinlo-e2e-'));
    const dir = (name) => path.join(this.root, name);
    for (const name of ['home', 'data', 'config', 'cache', 'runtime']) await mkdir(dir(name), { mode: 0o700 });
    // Services the desktop lacks must not be started on demand from the system's files: the bus
    // reads this folder before the system's. A keyring started that way has no unlocked keyring
    // and would ask for a password; a portal started that way would not see this desktop.
    // Only a Wayland desktop asked for with `portal` has the desktop portals: Pinlo's X11 code does
    // not use them, and the toolkit would otherwise start them on every launch.
    const absent = [...(keyring ? [] : ['org.freedesktop.secrets']),
      ...(wayland?.portal ? [] : PORTAL_SERVICES)];
    await blockBusServices(path.join(dir('runtime'), 'dbus-1/services'), absent);

    this.env = {
      PATH: extraPath ? `${extraPath}:${process.env.PATH}` : process.env.PATH,
      LANG: 'C.UTF-8',
      HOME: dir('home'),
      XDG_DATA_HOME: dir('data'),
      XDG_CONFIG_HOME: dir('config'),
      XDG_CACHE_HOME: dir('cache'),
      XDG_RUNTIME_DIR: dir('runtime'),
      NO_AT_BRIDGE: '1',
      ...extraEnv,
    };
    const startBus = async () => {
      const { dbus, address } = await startDbus(this.env,
        wayland ? { otherUser: SWAY_USER, folder: this.root } : {});
      this.services.push(dbus);
      this.env.DBUS_SESSION_BUS_ADDRESS = address;
    };
    if (wayland?.compositor === 'gnome-shell') {
      await startBus();
      await startGnomeShellDesktop(this, { screen: wayland.screen ?? '1920x1080', background: wayland.background ?? '#336699',
        monitors: wayland.monitors, picture: wayland.picture });
    } else if (wayland?.compositor === 'mutter') {
      await startBus();
      // The compositor casts its screen through PipeWire, which is how pictures of it are taken.
      await startPipeWire(this);
      const screen = wayland.screen ?? '1920x1080';
      const { mutter, display } = await startMutter(this.env, { screen });
      this.services.push(mutter);
      Object.assign(this.env, { WAYLAND_DISPLAY: display, XDG_SESSION_TYPE: 'wayland', XDG_CURRENT_DESKTOP: 'GNOME' });
      if (wayland.portal) {
        await startPlainPortal(this, { screen, background: wayland.background ?? '#336699', dialogMs: wayland.portalDialogMs });
      }
    } else if (wayland?.compositor === 'kwin') {
      await startBus();
      await startKwin(this, { screen: wayland.screen ?? '1920x1080', background: wayland.background ?? '#336699' });
    } else if (wayland) {
      // The compositor runs commands bound to keys on the session bus, so the bus comes first.
      await startBus();
      const { sway, display, ipc } = await startSway(this.env, {
        screen: wayland.screen ?? '1920x1080', background: wayland.background ?? '#336699', config: wayland.config,
      });
      this.services.push(sway);
      Object.assign(this.env, { WAYLAND_DISPLAY: display, SWAYSOCK: ipc, XDG_SESSION_TYPE: 'wayland', XDG_CURRENT_DESKTOP: 'sway' });
      await run('dbus-update-activation-environment', ['WAYLAND_DISPLAY', 'XDG_SESSION_TYPE', 'XDG_CURRENT_DESKTOP'], { env: this.env });
      if (wayland.portal) await startPortals(this);
    } else {
      const { xvfb, display } = await startXvfb(screen);
      this.services.push(xvfb);
      Object.assign(this.env, { DISPLAY: display, GDK_BACKEND: 'x11' });
      // Typed text must not depend on the machine's load: with autorepeat on, a key held a little
      // too long between xdotool's press and release repeats.
      await run('xset', ['r', 'off'], { env: this.env });
      await startBus();
    }
    Object.assign(this.env, extraEnv);  // what a test sets wins over the desktop's

    if (keyring) {
      const daemon = new Service('gnome-keyring', 'gnome-keyring-daemon',
        ['--foreground', '--unlock', '--components=secrets'],
        { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
      daemon.child.stdin.end('pinlo-test-keyring\n');
      this.services.push(daemon);
      await waitFor(() => this.busNameOwned('org.freedesktop.secrets').catch(() => false),
        { what: 'the Secret Service' });
    }

    if (windowManager) {
      const wm = new Service('openbox', 'openbox', ['--sm-disable'], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
      this.services.push(wm);
      await waitFor(async () => {
        try {
          const { stdout } = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: this.env });
          return stdout.includes('window id');
        } catch {
          return false;
        }
      }, { what: 'the window manager' });
    }

    // A compositor makes transparent windows show what is below them (without one they are black).
    if (compositor) {
      this.services.push(new Service('xcompmgr', 'xcompmgr', [], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] }));
    }

    // Without a panel to show its tray item, Pinlo shows its main window at start. The panel waits
    // for a window manager before it opens its tray, so desktops without one have no panel.
    this.trayPanel = trayPanel;
    if (trayPanel) this.services.push(await startTrayPanel(this.env, this.root));

    const port = await freePort();
    this.driverService = new Service('WebKitWebDriver', 'WebKitWebDriver', [`--port=${port}`],
      { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.services.push(this.driverService);
    this.driver = new WebDriver(port);
    await waitFor(async () => {
      try {
        return (await this.driver.request('GET', '/status')).ready;
      } catch {
        return false;
      }
    }, { what: 'WebKitWebDriver' });

    // Whatever must be on the desktop before Pinlo starts.
    await this.options.beforeLaunch?.(this);
    await this.launch();
    if (compositor) {
      await waitFor(() => this.callFrom('overlay', 'get_overlay_see_through'), { what: 'the compositor' });
    }
    return this;
  }

  // Starts the binary through the driver, which keeps its session to it.
  async launch() {
    // On Wayland a bar in the compositor's configuration may host the tray item: tests begin
    // once the start has settled on a host either way.
    const settled = this.options.wayland ? / tray\.host\.(absent|present) /g : / tray\.host\.absent /g;
    const startsShown = (await this.logText()).match(settled)?.length ?? 0;
    const created = await this.driver.request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: pinloBinary, args: this.options.args ?? [] },
        },
      },
    });
    this.driver.session = created.sessionId;
    await this.refreshHandles();
    await this.waitForPagesReady();
    // Where no panel can show the tray item, tests begin once the main window has shown instead.
    if (!this.trayPanel) {
      await waitFor(async () => ((await this.logText()).match(settled)?.length ?? 0) > startsShown,
        { what: 'the main window shown at start' });
    }
  }

  // Ends the app and starts it again on the same desktop, home and data folders.
  async restart() {
    await this.quit();
    await this.launch();
  }

  // Ends the app and waits until it is gone; the desktop stays, and `launch` starts it again.
  async quit() {
    await this.driver.request('DELETE', '').catch(() => {});  // may report the closed windows
    this.driver.session = null;
    // A second instance on the same bus would hand over to the first and exit: wait for the
    // first to be gone.
    await waitFor(async () => !(await this.busNameOwned('com.relaynote.desktop')),
      { what: 'the previous instance to exit' });
  }

  async busNameOwned(name) {
    const { stdout } = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`], { env: this.env });
    return stdout.includes('boolean true');
  }

  // Maps window labels to WebDriver handles by the page each view shows.
  async refreshHandles() {
    const handles = await this.driver.request('GET', '/window/handles');
    this.handles = {};
    for (const handle of handles) {
      await this.driver.request('POST', '/window', { handle });
      const url = await this.driver.request('GET', '/url');
      if (url.startsWith(MAIN_PAGE)) this.handles.main = handle;
      else if (url.startsWith(OVERLAY_PAGE)) this.handles.overlay = handle;
      else this.handles[url] = handle;
    }
    this.current = null;
    return this.handles;
  }

  async switchTo(label) {
    const handle = this.handles[label];
    if (!handle) throw new Error(`no window showing the ${label} page`);
    if (this.current !== handle) {
      await this.driver.request('POST', '/window', { handle });
      this.current = handle;
    }
  }

  async waitForPagesReady(labels = ['main', 'overlay']) {
    for (const label of labels) {
      await waitFor(async () => {
        await this.switchTo(label);
        return this.script(label, 'return document.documentElement.dataset.pinloReady === "true";');
      }, { what: `the ${label} page`, timeoutMs: 20000 });
    }
  }

  async script(label, source, args = []) {
    await this.switchTo(label);
    return this.driver.request('POST', '/execute/sync', { script: source, args });
  }

  async asyncScript(label, source, args = []) {
    await this.switchTo(label);
    return this.driver.request('POST', '/execute/async', { script: source, args });
  }

  // Resolves once the page has drawn two frames. A window just shown takes keys and presses only
  // once its page has drawn, and its first frame can come seconds after the window maps.
  async drawn(label) {
    await this.asyncScript(label, 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
  }

  // Calls a command from a page; resolves with its result or rejects with its error text.
  async callFrom(label, command, args = {}) {
    const outcome = await this.asyncScript(label, CALL_SCRIPT, [command, args]);
    if (!outcome.ok) {
      const error = new Error(outcome.rejection);
      error.commandError = outcome.rejection;
      throw error;
    }
    return outcome.value;
  }

  call(command, args = {}) {
    return this.callFrom('main', command, args);
  }

  async logText() {
    try {
      return await readFile(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  async waitForLog(pattern, { timeoutMs = 10000 } = {}) {
    return waitFor(async () => {
      const lines = (await this.logText()).split('\n');
      return lines.find((line) => pattern.test(line));
    }, { timeoutMs, what: `a session-log line matching ${pattern}` });
  }

  async waitForStderr(pattern, { timeoutMs = 10000 } = {}) {
    return waitFor(() => this.stderr.split('\n').find((line) => pattern.test(line)),
      { timeoutMs, what: `a standard-error line matching ${pattern}` });
  }

  xdotool(...args) {
    return run('xdotool', args, { env: this.env });
  }

  // On a Wayland desktop: keys through the compositor's virtual keyboard, the seat's pointer and
  // the compositor's own commands.
  wtype(...args) {
    return run('wtype', args, { env: this.env });
  }

  swaymsg(...args) {
    return run('swaymsg', args, { env: this.env });
  }

  // Types `keys` on GNOME's compositor, each pressed and released in turn: a key symbol's name
  // from REMOTE_KEYSYMS or one printable character.
  async remoteKeys(keys) {
    const keysym = (key) => REMOTE_KEYSYMS[key] ?? (key.length === 1 ? key.codePointAt(0) : undefined);
    const unknown = keys.find((key) => keysym(key) === undefined);
    if (unknown !== undefined) throw new Error(`no key symbol for ${unknown}`);
    const keyboard = await this.remoteKeyboard();
    for (const key of keys) {
      await keyboard.send(`down ${keysym(key)}`);
      await keyboard.send(`up ${keysym(key)}`);
    }
  }

  // A remote desktop session of GNOME's compositor, kept for the rest of this desktop's life.
  async remoteKeyboard() {
    this.keyboard ??= toolService(this, 'remote keyboard', await buildTool('remote-keyboard', 'remote-keyboard.c', 'gio-2.0'), []);
    return this.keyboard;
  }

  // A press, moves in `steps` and a release of the left button of the desktop's mouse, from
  // (x1, y1) to (x2, y2) in the output's pixels.
  async seatDrag(x1, y1, x2, y2, steps = 10) {
    const pointer = await this.waylandPointer();
    await pointer.send(`move ${x1} ${y1}`);
    await pointer.send('down');
    for (let i = 1; i <= steps; i += 1) {
      await pointer.send(`move ${Math.round(x1 + ((x2 - x1) * i) / steps)} ${Math.round(y1 + ((y2 - y1) * i) / steps)}`);
    }
    await pointer.send('up');
  }

  // The headless compositor has no input devices of its own: a virtual mouse on its seat, plugged
  // in for the rest of this desktop's life.
  // On GNOME Shell its moves are in the pixels of `monitor` (a connector); a mouse of its own
  // for each monitor asked for.
  async waylandPointer(monitor = GNOME_SHELL_MONITOR) {
    if (this.options.wayland.compositor === 'gnome-shell') {
      this.monitorPointers ??= {};
      this.monitorPointers[monitor] ??= await toolService(this, `remote pointer ${monitor}`,
        await buildTool('remote-pointer', 'remote-pointer.c', 'gio-2.0'), [monitor]);
      if (monitor === GNOME_SHELL_MONITOR) this.pointer = this.monitorPointers[monitor];
      return this.monitorPointers[monitor];
    }
    if (this.pointer) return this.pointer;
    // Absolute moves span the whole layout: the one output, or `pointerArea` ("WxH" in points)
    // where outputs were added.
    const [width, height] = (this.options.wayland.pointerArea ?? this.options.wayland.screen ?? '1920x1080').split('x');
    const service = new Service('virtual pointer', await virtualPointerTool(), [width, height],
      { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.services.push(service);
    let answered = 0;
    const answers = () => service.output.split('\n').filter((line) => line === 'ok' || line === 'ready').length;
    await waitFor(() => {
      if (service.child.exitCode !== null) throw new Error(`virtual pointer exited: ${service.output}`);
      return answers() > answered;
    }, { what: 'the virtual pointer' });
    answered = answers();
    this.pointer = {
      send: async (command) => {
        service.child.stdin.write(`${command}\n`);
        await waitFor(() => {
          if (service.child.exitCode !== null) throw new Error(`virtual pointer exited: ${service.output}`);
          return answers() > answered;
        }, { what: `the pointer's ${command}`, intervalMs: 5 });
        answered = answers();
      },
    };
    return this.pointer;
  }

  // On KWin: keys and the mouse through its fake input, a device plugged in for the rest of this
  // desktop's life.
  async kwinInput() {
    this.fakeInput ??= toolService(this, 'KWin fake input', await kwinInputTool(), []);
    return this.fakeInput;
  }

  // Types `keys` on KWin, each pressed and released in turn (a name from KWIN_KEY_CODES or one
  // lower-case character), with `held` (names of modifiers) held down around them.
  async kwinKeys(keys, { held = [] } = {}) {
    const unknown = [...held, ...keys].find((key) => KWIN_KEY_CODES[key] === undefined);
    if (unknown !== undefined) throw new Error(`no key code for ${unknown}`);
    const input = await this.kwinInput();
    for (const key of held) await input.send(`key ${KWIN_KEY_CODES[key]} 1`);
    for (const key of keys) {
      await input.send(`key ${KWIN_KEY_CODES[key]} 1`);
      await input.send(`key ${KWIN_KEY_CODES[key]} 0`);
    }
    for (const key of [...held].reverse()) await input.send(`key ${KWIN_KEY_CODES[key]} 0`);
  }

  // A click of the left button of KWin's fake mouse at (x, y) in the desktop's logical pixels.
  async kwinClick(x, y) {
    const input = await this.kwinInput();
    await input.send(`move ${x} ${y}`);
    await input.send(`button ${BTN_LEFT} 1`);
    await input.send(`button ${BTN_LEFT} 0`);
  }

  // A press, moves in `steps` and a release of the left button of KWin's fake mouse, from
  // (x1, y1) to (x2, y2) in the desktop's logical pixels.
  async kwinDrag(x1, y1, x2, y2, steps = 10) {
    const input = await this.kwinInput();
    await input.send(`move ${x1} ${y1}`);
    await input.send(`button ${BTN_LEFT} 1`);
    for (let i = 1; i <= steps; i += 1) {
      await input.send(`move ${Math.round(x1 + ((x2 - x1) * i) / steps)} ${Math.round(y1 + ((y2 - y1) * i) / steps)}`);
    }
    await input.send(`button ${BTN_LEFT} 0`);
  }

  key(keys) {
    return this.xdotool('key', '--clearmodifiers', keys);
  }

  // Shows the picture `file` in a viewer window titled `title` at `at` ("+x+y"); resolves with
  // the window's geometry once it is on the X screen. The viewer runs until the desktop stops.
  async showPicture(file, title, at) {
    this.services.push(new Service(`viewer ${title}`, 'display', ['-title', title, '-geometry', at, file],
      { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] }));
    return waitFor(async () => {
      const found = await this.windowGeometry(title).catch(() => null);
      return found?.mapped ? found : null;
    }, { what: `the "${title}" window` });
  }

  // Ctrl+Super+Z, then the session `sessionId` picked in the overlay's picker with the pointer: the
  // pass is open once this returns. A click that lands while the picker redraws its list is lost
  // with the row it pressed: the row is clicked again until the pass starts.
  async startPassFromShortcut(sessionId) {
    await this.key('ctrl+super+z');
    await waitFor(() => this.overlayMapped(), { what: 'the overlay to map', timeoutMs: 20000 });
    const row = `.picker-session-item[data-session-id="${sessionId}"]`;
    await waitFor(() => this.script('overlay', 'return document.querySelector(arguments[0]) !== null;', [row]), { what: 'the session in the picker' });
    const annotating = () => this.script('overlay', 'return [...document.querySelectorAll(".hud-card")].every((c) => c.hidden);');
    for (let attempt = 1; ; attempt += 1) {
      await this.clickOverlay(row);
      try {
        await waitFor(annotating, { what: 'annotating', timeoutMs: 5000 });
        return;
      } catch (error) {
        if (attempt === 3) throw error;
      }
    }
  }

  // Whether the annotation overlay's window is on the X screen.
  async overlayMapped() {
    try {
      return (await this.windowGeometry(OVERLAY_TITLE)).mapped;
    } catch {
      return false;
    }
  }

  // A real drag with the X pointer: press, move in steps, release.
  async drag(x0, y0, x1, y1, button = '1') {
    await this.xdotool('mousemove', String(x0), String(y0));
    await this.xdotool('mousedown', button);
    for (const t of [0.25, 0.5, 0.75, 1]) {
      await this.xdotool('mousemove', String(Math.round(x0 + (x1 - x0) * t)), String(Math.round(y0 + (y1 - y0) * t)));
    }
    await this.xdotool('mouseup', button);
  }

  // A real click with the X pointer on the middle of an element of the overlay, which covers the
  // screen from its top left corner.
  async clickOverlay(selector) {
    const { x, y } = await this.script('overlay', `
      const r = document.querySelector(arguments[0]).getBoundingClientRect();
      return { x: Math.round((r.left + r.width / 2) * devicePixelRatio), y: Math.round((r.top + r.height / 2) * devicePixelRatio) };`, [selector]);
    await this.xdotool('mousemove', String(x), String(y));
    await this.xdotool('click', '1');
  }

  // Titles of top-level windows that are mapped and viewable; the tray panel, and Pinlo's icon
  // inside it, are part of the desktop and left out.
  async mappedWindowTitles() {
    let ids = [];
    try {
      ids = (await this.xdotool('search', '--onlyvisible', '--name', '.')).stdout.split('\n').filter(Boolean);
    } catch {
      return [];  // xdotool exits 1 when nothing matches
    }
    const titles = [];
    for (const id of ids) {
      try {
        // The overlay draws its first frame unseen at start, as a window no window manager takes.
        // Both facts are read at once: it may have been unmapped and given back to the window
        // manager since the search.
        const { stdout } = await run('xwininfo', ['-id', id], { env: this.env });
        if (/Override Redirect State: yes/.test(stdout) || !/Map State: IsViewable/.test(stdout)) continue;
        titles.push((await this.xdotool('getwindowname', id)).stdout.trim());
      } catch {
        // closed meanwhile
      }
    }
    return titles.filter((title) => title && title !== TRAY_PANEL_TITLE && title !== TRAY_ICON_TITLE);
  }

  // Geometry of the X window titled exactly `title`: {width, height, x, y, mapped}.
  async windowGeometry(title) {
    let stdout;
    for (let attempt = 0; ; attempt += 1) {
      try {
        ({ stdout } = await run('xwininfo', ['-name', title], { env: this.env }));
        break;
      } catch (error) {
        // xwininfo walks the whole window tree and gives up when any window in it vanishes
        // meanwhile (a window manager frame destroyed as its window unmaps): walk it again.
        if (attempt >= 3 || !/Bad Window/.test(String(error.message))) throw error;
        await sleep(100);
      }
    }
    const number = (label) => Number(stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
    return {
      width: number('Width'),
      height: number('Height'),
      x: number('Absolute upper-left X'),
      y: number('Absolute upper-left Y'),
      mapped: /Map State: IsViewable/.test(stdout),
    };
  }

  async click(label, selector) {
    await this.switchTo(label);
    const element = await this.driver.request('POST', '/element', { using: 'css selector', value: selector });
    const id = Object.values(element)[0];
    await this.driver.request('POST', `/element/${id}/click`, {});
  }

  // Saves what the X screen shows as test-artifacts/<name>.png, after a window just mapped has
  // had time to paint.
  // On GNOME Shell, `monitor` names the monitor pictured (its connector), in its own pixels.
  async screenshot(name, { settleMs = 700, monitor = GNOME_SHELL_MONITOR } = {}) {
    await sleep(settleMs);
    await mkdir(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, `${name}.png`);
    if (this.options.wayland?.compositor === 'gnome-shell') {
      await run(await buildTool('monitor-picture', 'monitor-picture.c', 'gio-2.0'), [monitor, file], { env: this.env });
    } else if (this.options.wayland?.compositor === 'mutter') {
      await run(await buildTool('monitor-picture', 'monitor-picture.c', 'gio-2.0'), [MUTTER_MONITOR, file], { env: this.env });
    } else if (this.options.wayland?.compositor === 'kwin') {
      await kwinScreenshot(this, file);
    } else if (this.env.WAYLAND_DISPLAY) await run('grim', [file], { env: this.env });
    else await run('import', ['-window', 'root', file], { env: this.env });
    return file;
  }

  // Replaces entries of the main page's storage (key to value, stored as JSON) and reloads the page
  // onto them.
  async reloadMainWith(stored) {
    const texts = Object.fromEntries(Object.entries(stored).map(([key, value]) => [key, JSON.stringify(value)]));
    const origin = await this.script('main', `const origin = performance.timeOrigin;
      for (const [key, value] of Object.entries(arguments[0])) localStorage.setItem(key, value);
      setTimeout(() => location.reload(), 0);
      return origin;`, [texts]);
    await waitFor(() => this.script('main', `return performance.timeOrigin !== arguments[0]
      && document.documentElement.dataset.pinloReady === 'true';`, [origin]).catch(() => false), { what: 'the reloaded main page' });
  }

  // Saves what a shown page renders (through the driver) as test-artifacts/<name>.png. Unlike the
  // X screen, this does not depend on a compositor noticing the page's repaints.
  async pageScreenshot(label, name, { settleMs = 300 } = {}) {
    await sleep(settleMs);
    // The page has painted what its document now holds (a window just shown resumes painting a
    // little later than its scripts).
    await this.drawn(label);
    const png = await this.driver.request('GET', '/screenshot');
    await mkdir(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, `${name}.png`);
    await writeFile(file, Buffer.from(png, 'base64'));
    return file;
  }

  async stop({ keepLogsAs } = {}) {
    if (keepLogsAs) {
      await mkdir(artifactsDir, { recursive: true });
      if (existsSync(this.logPath)) await cp(this.logPath, path.join(artifactsDir, `${keepLogsAs}.session.log`));
    }
    if (this.driver?.session) {
      try {
        await this.driver.request('DELETE', '');
      } catch {
        // the app may be gone already
      }
    }
    for (const service of [...this.services].reverse()) await service.stop();
    this.services = [];
    // The document portal mounts a file system in the runtime folder and may outlive the bus.
    if (this.root && existsSync(path.join(this.root, 'runtime/doc'))) {
      await run('fusermount', ['-u', '-z', path.join(this.root, 'runtime/doc')]).catch(() => {});
    }
    // A web process of the app may still write its caches for a moment after the app has gone.
    if (this.root) await rm(this.root, { recursive: true, force: true, maxRetries: 5 });
  }
}

// GNOME asks once whether Pinlo may take screenshots; the person said yes, which the portal keeps
// in its permission store.
export async function allowScreenshots(app) {
  await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.impl.portal.PermissionStore',
    '--object-path', '/org/freedesktop/impl/portal/PermissionStore',
    '--method', 'org.freedesktop.impl.portal.PermissionStore.SetPermission',
    'screenshot', 'true', 'screenshot', '', "['yes']"], { env: app.env });
}

// The process of the app binary started on `app`'s Wayland desktop (other desktops may run at
// the same time): {pid, environ}.
export async function pinloProcess(app) {
  for (const pid of (await readdir('/proc')).filter((name) => /^\d+$/.test(name))) {
    const exe = await readlink(`/proc/${pid}/exe`).catch(() => '');
    if (exe !== pinloAppBinary) continue;
    const environ = (await readFile(`/proc/${pid}/environ`, 'utf8').catch(() => '')).split('\0');
    if (environ.includes(`WAYLAND_DISPLAY=${app.env.WAYLAND_DISPLAY}`)) return { pid, environ };
  }
  throw new Error('no Pinlo process on this desktop');
}

export async function startPinlo(options = {}) {
  const app = new PinloApp(options);
  try {
    return await app.start();
  } catch (error) {
    const output = app.services.map((s) => `--- ${s.name}\n${s.output.slice(-4000)}`).join('\n');
    await app.stop();
    error.message += `\n${output}`;
    throw error;
  }
}
