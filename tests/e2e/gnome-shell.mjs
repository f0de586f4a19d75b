// GNOME Shell as a desktop for the end-to-end tests: the shell itself, headless on one virtual
// monitor without XWayland, with what a GNOME session runs beside it for Pinlo: PipeWire, the
// desktop portal with GNOME's back end (its screenshots are the shell's own), the settings
// daemon's media-keys part (which runs the custom shortcuts), and the AppIndicator extension as
// the status notifier host. Keys and the pointer go through the compositor's remote desktop
// service, pictures of the monitor through its screen cast, as on plain mutter.
import { mkdir, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { run, Service, waitFor } from './harness.mjs';

// Debian's build of the AppIndicator extension.
export const APPINDICATOR_EXTENSION = 'ubuntu-appindicators@ubuntu.com';
export const GNOME_SHELL_MONITOR = 'Meta-0';
const DISPLAY_NAME = 'pinlo-gnome-shell';

// The person's settings before the session starts: the extension on, a plain background of
// `background` or the picture `picture` across all monitors (so pictures of the desktop are
// known), no lock screen or idle blanking, and no animations (each would only add waiting).
function sessionSettings(background, picture) {
  const shown = picture ? [
    ['org.gnome.desktop.background', 'picture-uri', `'file://${picture}'`],
    ['org.gnome.desktop.background', 'picture-uri-dark', `'file://${picture}'`],
    ['org.gnome.desktop.background', 'picture-options', "'spanned'"],
  ] : [];
  return [
    ['org.gnome.shell', 'enabled-extensions', `['${APPINDICATOR_EXTENSION}']`],
    ['org.gnome.shell', 'disable-user-extensions', 'false'],
    ['org.gnome.shell', 'welcome-dialog-last-shown-version', "'999'"],
    ['org.gnome.desktop.background', 'picture-uri', "''"],
    ['org.gnome.desktop.background', 'picture-uri-dark', "''"],
    ['org.gnome.desktop.background', 'picture-options', "'none'"],
    ['org.gnome.desktop.background', 'color-shading-type', "'solid'"],
    ['org.gnome.desktop.background', 'primary-color', `'${background}'`],
    ['org.gnome.desktop.session', 'idle-delay', 'uint32 0'],
    ['org.gnome.desktop.screensaver', 'lock-enabled', 'false'],
    ['org.gnome.desktop.interface', 'enable-animations', 'false'],
    ...shown,
  ];
}

// A bus of its own in place of the system bus: the shell looks for logind, accounts, network and
// power services there and carries on without them, but stops at start without any system bus.
async function startSystemBusStandIn(app) {
  const bus = new Service('system bus stand-in', 'dbus-daemon', ['--session', '--nofork', '--nosyslog', '--print-address=1'],
    { env: app.env, stdio: ['ignore', 'pipe', 'pipe'] });
  app.services.push(bus);
  return waitFor(() => bus.output.split('\n')[0].trim(), { what: 'the system bus stand-in' });
}

// Lays the virtual monitors out left to right in points, each at its scale, as the display
// settings do: through the compositor's display configuration service, for this session only.
async function arrangeMonitors(env, monitors) {
  const config = (method, ...args) => run('gdbus', ['call', '--session', '--dest', 'org.gnome.Mutter.DisplayConfig',
    '--object-path', '/org/gnome/Mutter/DisplayConfig', '--method', `org.gnome.Mutter.DisplayConfig.${method}`, ...args], { env });
  const state = (await config('GetCurrentState')).stdout;
  const serial = state.match(/^\(uint32 (\d+),/)[1];
  let x = 0;
  const logical = monitors.map(({ size, scale }, index) => {
    const connector = `Meta-${index}`;
    const mode = state.match(new RegExp(`\\('${connector}', [^)]*\\), \\[\\('([^']+)'`))?.[1];
    if (!mode) throw new Error(`no mode of ${connector} in the display state: ${state}`);
    const at = x;
    x += Number(size.split('x')[0]) / scale;
    return `(${at}, 0, ${scale.toFixed(1)}, uint32 0, ${index === 0}, [('${connector}', '${mode}', @a{sv} {})])`;
  });
  await config('ApplyMonitorsConfig', serial, '1', `[${logical.join(', ')}]`, '{}');
}

// Starts the desktop on `app`'s session bus (already running) and sets the app's environment to
// it. `screen` is "WxH"; `monitors`, where given, is in its place a list of virtual monitors side
// by side, each { size: "WxH" in pixels, scale } (named Meta-0, Meta-1, … in order). `picture`, a
// file, spans them all as the wallpaper, over `background`.
export async function startGnomeShellDesktop(app, { screen, background, monitors, picture }) {
  const env = app.env;
  const quiet = (extra = {}) => ({ env: { ...env, ...extra }, stdio: ['ignore', 'pipe', 'pipe'] });
  const settings = sessionSettings(background, picture);
  // A scale of each monitor's own needs the compositor to lay monitors out in points, which
  // GNOME's display settings offer as "fractional scaling".
  if (monitors) settings.push(['org.gnome.mutter', 'experimental-features', "['scale-monitor-framebuffer']"]);
  for (const [schema, key, value] of settings) {
    await run('gsettings', ['set', schema, key, value], { env });
  }
  // The shell tells a session without a lock screen so in a notification, once per user.
  await mkdir(path.join(env.XDG_DATA_HOME, 'gnome-shell'), { recursive: true });
  await writeFile(path.join(env.XDG_DATA_HOME, 'gnome-shell/lock-warning-shown'), '');

  app.services.push(new Service('pipewire', 'pipewire', [], quiet()));
  await waitFor(() => existsSync(path.join(env.XDG_RUNTIME_DIR, 'pipewire-0')), { what: 'PipeWire' });
  app.services.push(new Service('wireplumber', 'wireplumber', [], quiet()));

  const systemBus = await startSystemBusStandIn(app);
  const sizes = monitors ? monitors.map((m) => m.size) : [screen];
  const shell = new Service('gnome-shell', 'gnome-shell', ['--headless', '--wayland', '--no-x11',
    ...sizes.flatMap((size) => ['--virtual-monitor', size]), '--wayland-display', DISPLAY_NAME],
  quiet({ DBUS_SYSTEM_BUS_ADDRESS: systemBus }));
  app.services.push(shell);
  await waitFor(() => {
    if (shell.child.exitCode !== null) throw new Error(`gnome-shell exited: ${shell.output}`);
    return /GNOME Shell started at/.test(shell.output);
  }, { what: 'GNOME Shell', timeoutMs: 30000 });
  if (monitors) await arrangeMonitors(env, monitors);
  Object.assign(env, {
    WAYLAND_DISPLAY: path.join(env.XDG_RUNTIME_DIR, DISPLAY_NAME),
    XDG_SESSION_TYPE: 'wayland',
    XDG_CURRENT_DESKTOP: 'GNOME',
    XDG_SESSION_DESKTOP: 'gnome',
  });
  // Services the bus starts on demand (the permission store, dconf) see the session as it is.
  await run('dbus-update-activation-environment', ['WAYLAND_DISPLAY', 'XDG_SESSION_TYPE', 'XDG_CURRENT_DESKTOP'], { env });
  await waitFor(() => app.busNameOwned('org.kde.StatusNotifierWatcher').catch(() => false),
    { what: "the AppIndicator extension's status notifier watcher", timeoutMs: 15000 });

  // A session starts in the overview; Escape leaves it for the desktop, as a person would.
  await app.remoteKeys(['Escape']);

  // The custom shortcuts of GNOME's keyboard settings are the settings daemon's: it asks the shell
  // to grab their keys and runs their commands.
  app.services.push(new Service('gsd-media-keys', '/usr/libexec/gsd-media-keys', [], quiet()));
  await waitFor(() => app.busNameOwned('org.gnome.SettingsDaemon.MediaKeys').catch(() => false),
    { what: 'the media-keys daemon', timeoutMs: 15000 });

  // GNOME's portal back end; the access dialog is the shell's own (its gnome-shell.portal).
  app.services.push(new Service('xdg-desktop-portal-gnome', '/usr/libexec/xdg-desktop-portal-gnome', [], quiet()));
  await waitFor(() => app.busNameOwned('org.freedesktop.impl.portal.desktop.gnome').catch(() => false),
    { what: 'GNOME\'s portal back end', timeoutMs: 15000 });
  app.services.push(new Service('xdg-desktop-portal', '/usr/libexec/xdg-desktop-portal', [], quiet()));
  await waitFor(() => app.busNameOwned('org.freedesktop.portal.Desktop').catch(() => false),
    { what: 'the desktop portal', timeoutMs: 15000 });
  return shell;
}
