// Pinlo on the desktop, end to end: the real shortcut and tray menu, the overlay and its
// permission gate, pinlo: links from a second launch, the X clipboard, and the outside programs
// the helpers start (fakes on PATH that record the arguments they were given).
import { after, before, describe, test } from 'node:test';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chmod, mkdtemp, mkdir, readFile, realpath, rename, rm, stat, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  blockBusServices, pinloAppBinary, pinloBinary, PORTAL_SERVICES, run, Service, startPinlo, waitFor, sleep,
} from './harness.mjs';
import { backendText } from './texts.mjs';

const OVERLAY = 'Pinlo Annotation';
const SIX_NULLS = {
  targetSessionId: null, newSessionName: null, newSessionAbout: null,
  localFolder: null, githubRepo: null, skipPicker: null,
};
const BLOCKED_TEXT = backendText('kOverlayBlockedMessage');
const NEW_ANNOTATION = backendText('kTrayNewAnnotationLabel');
// Quotes, spaces, "$" and a backslash: whatever a shell would read differently.
const AWKWARD = `it's a "quoted" $HOME \`x\` \\ folder`;
// Sanitizer settings reach the launches these tests make themselves.
const SANITIZER_ENV = Object.fromEntries(Object.entries(process.env)
  .filter(([name]) => name === 'ASAN_OPTIONS' || name === 'UBSAN_OPTIONS'));

// A folder of fake programs; each writes its arguments, NUL-separated, to "{name}.args".
async function fakePrograms(names) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'pinlo-fakes-'));
  for (const name of names) {
    const script = `#!/bin/sh\nfor a in "$@"; do printf '%s\\0' "$a"; done > '${dir}/${name}.args.tmp'\n`
      + `mv '${dir}/${name}.args.tmp' '${dir}/${name}.args'\n`;
    await writeFile(path.join(dir, name), script);
    await chmod(path.join(dir, name), 0o755);
  }
  return {
    dir,
    async args(name) {
      const file = path.join(dir, `${name}.args`);
      await waitFor(() => existsSync(file), { what: `${name} to be started` });
      const text = await readFile(file, 'utf8');
      await rm(file);
      return text === '' ? [] : text.slice(0, -1).split('\0');
    },
    started: (name) => existsSync(path.join(dir, `${name}.args`)),
  };
}

// Records every payload of `event` that reaches the page, through the page's own bridge module.
async function recordEvents(app, label, event) {
  await app.asyncScript(label, `
    const [event, done] = arguments;
    import('pinlo-ui://app/shared/bridge.js').then((bridge) => {
      window.__received ??= {};
      if (!window.__received[event]) {
        window.__received[event] = [];
        bridge.listen(event, ({ payload }) => window.__received[event].push(payload));
      }
      done(true);
    });`, [event]);
}

// A command's result as the page sees it, serialised in the page: key order survives, which it
// does not through the driver's own result encoding.
async function callForJson(app, label, command) {
  const text = await app.asyncScript(label, `
    const [command, done] = arguments;
    import('pinlo-ui://app/shared/bridge.js').then((bridge) => bridge.invoke(command, {}))
      .then((value) => done(JSON.stringify(value)), (error) => done('rejected: ' + error));`, [command]);
  return text;
}

function received(app, label, event) {
  return app.script(label, 'return (window.__received?.[arguments[0]] ?? []);', [event]);
}

async function waitForEvents(app, label, event, count) {
  return waitFor(async () => {
    const payloads = await received(app, label, event);
    return payloads.length >= count ? payloads : null;
  }, { what: `${count} "${event}" event(s) on the ${label} page` });
}

// Log lines after a given count, without their "[ms] [scope] " prefix.
async function logLinesSince(app, start) {
  return (await app.logText()).split('\n').filter(Boolean).slice(start)
    .map((line) => line.replace(/^\[\d+\] \[[a-z_]+\] /, ''));
}

async function logLength(app) {
  return (await app.logText()).split('\n').filter(Boolean).length;
}

// The tray menu as exported on D-Bus: item label -> id.
async function trayMenu(app) {
  const { stdout } = await run('gdbus', ['call', '--session', '--dest', 'com.relaynote.desktop',
    '--object-path', '/org/ayatana/NotificationItem/pinlo/Menu',
    '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', "['label', 'type']"],
  { env: app.env });
  const items = [...stdout.matchAll(/<\((\d+), (?:\{([^}]*)\}|@a\{sv\} \{\})/g)].map(([, id, props]) => {
    const label = props?.match(/'label': <'([^']*)'>/)?.[1];
    const type = props?.match(/'type': <'([^']*)'>/)?.[1];
    return { id: Number(id), label: label ?? null, type: type ?? null };
  });
  return items;
}

async function clickTray(app, label) {
  const item = (await trayMenu(app)).find((entry) => entry.label === label);
  assert.ok(item, `tray item ${label}`);
  await run('gdbus', ['call', '--session', '--dest', 'com.relaynote.desktop',
    '--object-path', '/org/ayatana/NotificationItem/pinlo/Menu',
    '--method', 'com.canonical.dbusmenu.Event', '--', String(item.id), 'clicked', '<0>', '0'],
  { env: app.env });
}

describe('Pinlo on a desktop that can read the screen', () => {
  let app;
  let fakes;

  before(async () => {
    fakes = await fakePrograms(['xdg-open', 'cursor', 'gnome-control-center']);
    app = await startPinlo({ path: fakes.dir });
    await app.waitForLog(/tray\.ready title=icon-only menu_items=4/);
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'desktop' });
    if (fakes) await rm(fakes.dir, { recursive: true, force: true });
  });

  test('start-up writes its lines in order and the tray menu has its four items', async () => {
    const lines = await logLinesSince(app, 0);
    const keys = lines.map((line) => line.split(' ')[0]).filter((key) =>
      ['session_log.ready', 'permission.startup', 'tray.ready'].includes(key));
    assert.deepEqual(keys, ['session_log.ready', 'permission.startup', 'tray.ready']);
    const executable = await realpath(pinloAppBinary);
    assert.ok(lines.includes('permission.startup preflight=true probe=skipped granted=true '
      + `bundle_id=com.relaynote.desktop executable=${executable} reason=passive_check`));
    assert.deepEqual((await trayMenu(app)).map(({ label, type }) => label ?? type), [
      backendText('kTrayOpenHomeLabel'), 'separator', NEW_ANNOTATION, backendText('kTraySessionsLabel'),
      'separator', backendText('kTrayQuitLabel')]);
    const { stdout: title } = await run('gdbus', ['call', '--session', '--dest', 'com.relaynote.desktop',
      '--object-path', '/org/ayatana/NotificationItem/pinlo', '--method',
      'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Title'], { env: app.env });
    assert.equal(title.trim(), `(<'${backendText('kTrayTooltip')}'>,)`);
  });

  test('the permission commands answer with their shapes', async () => {
    assert.equal(await app.callFrom('overlay', 'get_screen_capture_permission'), true);
    assert.equal(await app.callFrom('overlay', 'request_screen_capture_permission'), true);
    assert.equal(await app.callFrom('overlay', 'get_screen_capture_annotation_ready'), true);
    assert.equal(await callForJson(app, 'overlay', 'get_screen_capture_diagnostics'), JSON.stringify({
      preflight: true, probe: false, granted: true, bundle_identifier: 'com.relaynote.desktop',
      executable_path: await realpath(pinloAppBinary),
    }));
    assert.equal(await callForJson(app, 'main', 'repair_screen_capture_permission'), JSON.stringify({
      bundleIdentifier: 'com.relaynote.desktop', resetAttempted: true, resetSucceeded: false,
      runtimeRequested: true, preflightGranted: true, effectiveGranted: true,
      message: backendText('kRepairReadyMessage'),
    }));
    await app.waitForLog(/permission\.repair\.reset bundle_id=com\.relaynote\.desktop reset_invoked=false reset_succeeded=false status=None$/);
    assert.equal(await app.call('open_screen_capture_settings'), null);
    assert.deepEqual(await fakes.args('gnome-control-center'), ['privacy']);
  });

  test('the shortcut opens the overlay with six nulls and a second press hides it', async () => {
    await recordEvents(app, 'overlay', 'overlay-will-show');
    const start = await logLength(app);
    await app.key('ctrl+super+z');
    await waitFor(() => app.overlayMapped(), { what: 'the overlay to be mapped' });
    assert.deepEqual(await waitForEvents(app, 'overlay', 'overlay-will-show', 1), [SIX_NULLS]);
    const geometry = await app.windowGeometry(OVERLAY);
    assert.deepEqual([geometry.width, geometry.height, geometry.x, geometry.y], [1920, 1080, 0, 0]);
    // The main page's own lines (a sessions save may land meanwhile) are not the shortcut's.
    const ownLine = (line) => !line.startsWith('scope=') && !line.startsWith('workspace.');
    const keys = (await logLinesSince(app, start)).filter(ownLine).map((line) => line.split(' ')[0]);
    // No compositor runs here: the overlay shows once the still picture it opens on is kept.
    assert.deepEqual(keys, ['overlay.trigger.start', 'permission.overlay_gate',
      'overlay.trigger.main_hide.skipped', 'screenshot.xcb.success', 'overlay.still.kept',
      'overlay.still.show', 'overlay.window.found', 'overlay.window.bounds', 'overlay.shown']);
    await app.screenshot('desktop-overlay-open');

    const second = await logLength(app);
    await app.key('ctrl+super+z');
    await waitFor(async () => !(await app.overlayMapped()), { what: 'the overlay to be hidden' });
    assert.deepEqual((await logLinesSince(app, second)).filter(ownLine), [
      'overlay.trigger.start source=shortcut overlay_visible=Some(true) main_visible=Some(false) capture_guard=false',
      'overlay.trigger.toggle_hide overlay_visible=true',
    ]);
  });

  test('"New Annotation" from the tray menu hides an open overlay', async () => {
    await app.key('ctrl+super+z');
    await waitFor(() => app.overlayMapped(), { what: 'the overlay to be mapped' });
    await clickTray(app, NEW_ANNOTATION);
    await waitFor(async () => !(await app.overlayMapped()), { what: 'the overlay to be hidden' });
    await app.waitForLog(/overlay\.trigger\.start source=tray overlay_visible=Some\(true\)/);
    await app.waitForLog(/overlay\.trigger\.toggle_hide overlay_visible=true/);
  });

  test('the application actions a desktop can bind open the overlay, with the keys, and the main window', async () => {
    const action = (name) => run('gapplication', ['action', 'com.relaynote.desktop', name], { env: app.env });
    const start = await logLength(app);
    await action('new-annotation');
    await waitFor(() => app.overlayMapped(), { what: 'the overlay from the action' });
    await app.waitForLog(/overlay\.trigger\.start source=action overlay_visible=Some\(false\)/);
    await app.screenshot('desktop-overlay-from-action');
    // No input event came with the action: the overlay still takes the keyboard.
    const focused = async () => (await app.xdotool('getwindowfocus', 'getwindowname')).stdout.trim();
    await waitFor(async () => (await focused()) === OVERLAY, { what: 'the overlay to have the keyboard' });
    // Keys reach the page's own handlers once its picker has drawn.
    await waitFor(async () => (await logLinesSince(app, start)).some((line) => line.includes('picker.render')),
      { what: 'the picker' });
    // The page itself takes the focus a moment after its window has the keyboard.
    await waitFor(() => app.script('overlay', 'return document.hasFocus();'), { what: 'the overlay page focused' });
    await app.drawn('overlay');
    await app.key('Escape');
    await waitFor(async () => !(await app.overlayMapped()), { what: 'Escape to close the overlay' });

    await action('open');
    await waitFor(async () => (await app.mappedWindowTitles()).includes('Pinlo'), { what: 'the main window' });
    await app.waitForLog(/main\.show_home/);
  });

  test('tray items bring up the main window and tell its page; the overlay hides it again', async () => {
    await recordEvents(app, 'main', 'go-home');
    await recordEvents(app, 'main', 'enter-session-mode');
    await clickTray(app, 'Open Pinlo');
    await waitForEvents(app, 'main', 'go-home', 1);
    await waitFor(async () => (await app.mappedWindowTitles()).includes('Pinlo'), { what: 'the main window' });
    // The item's other activation (a middle click on hosts that have one) does the same.
    await run('gdbus', ['call', '--session', '--dest', 'com.relaynote.desktop',
      '--object-path', '/org/ayatana/NotificationItem/pinlo',
      '--method', 'org.kde.StatusNotifierItem.SecondaryActivate', '--', '0', '0'], { env: app.env });
    assert.deepEqual(await waitForEvents(app, 'main', 'go-home', 2), [null, null]);
    await clickTray(app, 'Sessions');
    assert.deepEqual(await waitForEvents(app, 'main', 'enter-session-mode', 1), [null]);

    await app.call('show_overlay', { launch: { targetSessionId: 's1', skipPicker: true } });
    await waitFor(() => app.overlayMapped(), { what: 'the overlay to be mapped' });
    await app.waitForLog(/overlay\.trigger\.main_hide\.success main hidden before overlay show/);
    assert.ok(!(await app.mappedWindowTitles()).includes('Pinlo'));
    // The page opens on the prepared session and starts its editing pass (on a frozen snapshot
    // here, without a compositor): hide only once that pass has put the overlay back.
    await app.waitForLog(/overlay\.annotating_controls\.ready/);
    assert.equal(await app.callFrom('overlay', 'hide_overlay'), null);
    await waitFor(async () => !(await app.overlayMapped()), { what: 'the overlay to be hidden' });
  });

  test('links from a second launch reach the main page in order without showing it', async () => {
    await recordEvents(app, 'main', 'pinlo-deep-link');
    // Links the page leaves alone (no code, an unknown hand-off), so that nothing but the back
    // end's forwarding could show a window.
    const links = ['pinlo://link?api=https%3A%2F%2Fexample.com', 'pinlo://handoff?submissionId=s-9'];
    const start = await logLength(app);
    await run(pinloBinary, links, { env: app.env });  // hands over to the running instance, exits 0
    assert.deepEqual(await waitForEvents(app, 'main', 'pinlo-deep-link', 2), links);
    const lines = (await logLinesSince(app, start)).filter((line) => line.startsWith('desktop_link.'));
    assert.deepEqual(lines, links.map((link) => `desktop_link.deep_link_opened url_chars=${link.length}`));
    assert.deepEqual(await app.mappedWindowTitles(), []);
  });

  test('a second launch hands over pinlo: links only; other arguments are ignored and logged once', async () => {
    await recordEvents(app, 'main', 'pinlo-deep-link');
    const before = (await received(app, 'main', 'pinlo-deep-link')).length;
    const start = await logLength(app);
    // An option the toolkit would read, a file name, a web address and a link.
    await run(pinloBinary, ['--display=:9999', 'notes.txt', 'https://example.com/a', 'pinlo://handoff?submissionId=s-10'],
      { env: app.env });
    await waitForEvents(app, 'main', 'pinlo-deep-link', before + 1);
    await sleep(300);  // anything else handed over would have arrived by now
    assert.deepEqual((await received(app, 'main', 'pinlo-deep-link')).slice(before), ['pinlo://handoff?submissionId=s-10']);
    const lines = (await logLinesSince(app, start)).filter((line) => line.startsWith('desktop_link.'));
    assert.deepEqual(lines, ['desktop_link.arguments_ignored count=3 reason=not_a_pinlo_link',
      'desktop_link.deep_link_opened url_chars=33']);
  });

  test('a second Pinlo on another bus, shortcut taken and runtime folder unwritable, runs with its tray and says so in its window', async () => {
    const runtimeFile = path.join(app.env.HOME, 'runtime-is-a-file');
    await writeFile(runtimeFile, 'not a folder');
    const otherData = path.join(app.env.HOME, 'other-data');
    const env = { ...app.env, ...SANITIZER_ENV, XDG_DATA_HOME: otherData, XDG_RUNTIME_DIR: runtimeFile };
    // Its bus starts no desktop portal, as the first Pinlo's does not: one started without a
    // runtime folder would keep the toolkit waiting at start.
    await blockBusServices(path.join(otherData, 'dbus-1/services'), PORTAL_SERVICES);
    delete env.DBUS_SESSION_BUS_ADDRESS;
    let iconFolder;
    // In a session of its own, so that it ends with its bus and everything it started.
    const second = new Service('second Pinlo', 'setsid', ['dbus-run-session', '--', pinloBinary],
      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    try {
      const line = (pattern) => waitFor(() => second.output.split('\n').find((l) => pattern.test(l)),
        { what: `${pattern} from the second Pinlo`, timeoutMs: 20000 });
      const fallback = await line(/tray\.icon_file\.fallback/);
      assert.match(fallback,
        /tray\.icon_file\.fallback reason=cannot create \S+: Not a directory path=\/tmp\/pinlo-tray-\w+\/pinlo-tray\.png$/);
      iconFolder = path.dirname(fallback.split(' path=')[1]);
      assert.equal((await stat(iconFolder)).mode & 0o777, 0o700);
      await line(/tray\.ready title=icon-only menu_items=4/);
      assert.match(await line(/shortcut\.unavailable /),
        /shortcut\.unavailable reason=Control-Super-Z is already taken by another application$/);
      // No notification service on its bus: its main window tells the user instead.
      await line(/shortcut\.unavailable_notice via=main_window /);
      await waitFor(async () => (await app.mappedWindowTitles()).includes('Pinlo'), { what: "the second Pinlo's window" });
      assert.equal(second.child.exitCode, null, 'the second Pinlo keeps running');
    } finally {
      try {
        process.kill(-second.child.pid, 'SIGTERM');
      } catch {
        // gone already
      }
      await second.exited;
      // Ended by a signal, it could not remove its icon folder itself.
      if (iconFolder) await rm(iconFolder, { recursive: true, force: true });
    }
  });

  test('copied text is what another X client reads from the clipboard', async () => {
    const text = `Fix the header ✓\n${AWKWARD}\ttab`;
    assert.equal(await app.call('copy_to_clipboard', { text }), null);
    const { stdout } = await run('xclip', ['-selection', 'clipboard', '-o'], { env: app.env });
    assert.equal(stdout, text);
    assert.equal(await app.call('copy_to_clipboard', { text: '' }), null);
    await assert.rejects(app.call('copy_to_clipboard', {}),
      { message: 'command copy_to_clipboard missing required key text' });
  });

  test('URLs, paths and folders reach the outside programs unchanged', async () => {
    const url = `https://example.com/a b?q=${AWKWARD}#'frag'`;
    assert.equal(await app.call('open_url', { url }), null);
    assert.deepEqual(await fakes.args('xdg-open'), [url]);

    // No file manager answers on this bus, so the folder is opened instead.
    const folder = path.join(app.env.HOME, AWKWARD);
    await mkdir(folder, { recursive: true });
    const file = path.join(folder, "shot 'one' $1.png");
    await writeFile(file, 'x');
    assert.equal(await app.callFrom('overlay', 'reveal_in_finder', { path: file }), null);
    assert.deepEqual(await fakes.args('xdg-open'), [folder]);
    await app.waitForLog(new RegExp(`runtime\\.reveal_in_finder path=${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));

    assert.equal(await app.call('check_cursor_installed'), true);
    assert.equal(await app.call('open_in_cursor', { projectFolder: `  ${folder}  ` }), null);
    assert.deepEqual(await fakes.args('cursor'), [folder]);
    assert.equal(await app.call('open_in_cursor', { projectFolder: '   ' }), null);
    assert.deepEqual(await fakes.args('cursor'), []);
  });

  test('a helper that waits for its program does not hold up the other page', async () => {
    // An opener that stays until it is told to go; no file manager answers on this bus, so the
    // reveal falls back to it and waits.
    const opener = path.join(fakes.dir, 'xdg-open');
    const release = path.join(fakes.dir, 'release');
    const recording = await readFile(opener, 'utf8');
    await writeFile(opener, `#!/bin/sh\nwhile [ ! -e '${release}' ]; do sleep 0.05; done\n`);
    const revealed = () => app.script('overlay', 'return window.__revealed;');
    // Should the main thread wait for the opener after all, the driver waits with it: let the
    // opener go after a while so that the test ends and fails instead of hanging.
    const failSafe = setTimeout(() => writeFile(release, ''), 8000);
    try {
      await app.asyncScript('overlay', `
        const [done] = arguments;
        window.__revealed = null;
        import('pinlo-ui://app/shared/bridge.js').then((bridge) => {
          bridge.invoke('reveal_in_finder', { path: '/tmp/waiting-opener/shot.png' })
            .then(() => { window.__revealed = 'ok'; }, (error) => { window.__revealed = String(error); });
          done(true);
        });`);
      await app.waitForLog(/runtime\.reveal_in_finder path=\/tmp\/waiting-opener\/shot\.png$/);
      await sleep(200);
      const answered = await Promise.race([
        app.call('get_session_log_status').then(() => true),
        sleep(5000).then(() => false),
      ]);
      assert.equal(answered, true, 'the main page was answered while the opener ran');
      assert.equal(await revealed(), null);
    } finally {
      clearTimeout(failSafe);
      await writeFile(release, '');
    }
    await waitFor(async () => (await revealed()) === 'ok', { what: 'the reveal to finish' });
    await writeFile(opener, recording);
    await rm(release);
  });

  test('the folder chooser starts in the default folder; Enter picks it and Escape gives null', async () => {
    const folder = path.join(app.env.HOME, `chooser ${AWKWARD}`);
    await mkdir(folder, { recursive: true });
    const chooserShown = () => waitFor(async () =>
      (await app.mappedWindowTitles()).includes('Select your project folder:'), { what: 'the chooser' });
    let pending = app.call('pick_folder', { defaultPath: ` ${folder} ` });
    await chooserShown();
    await sleep(300);
    await app.xdotool('key', 'Return');
    assert.equal(await pending, folder);
    await app.waitForLog(/workspace\.folder_picker\.result default_path= .*chooser .* picked=.*chooser /);

    pending = app.call('pick_folder', { defaultPath: null });
    await chooserShown();
    await sleep(300);
    await app.xdotool('key', 'Escape');
    assert.equal(await pending, null);
    await app.waitForLog(/workspace\.folder_picker\.cancelled_or_failed status=cancelled$/);
  });

  test('a file manager on the bus is asked to show the item itself', async () => {
    const binary = path.join(fakes.dir, 'fake-file-manager');
    const record = path.join(fakes.dir, 'show-items.txt');
    const source = fileURLToPath(new URL('./fixtures/fake-file-manager.c', import.meta.url));
    const flags = (await run('pkg-config', ['--cflags', '--libs', 'gio-2.0'])).stdout.trim().split(/\s+/);
    await run('cc', ['-o', binary, source, ...flags]);
    const manager = spawn(binary, [record], { env: app.env, stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      await new Promise((resolve) => manager.stdout.once('data', resolve));
      const file = path.join(app.env.HOME, AWKWARD, "shot 'two' $2.png");
      assert.equal(await app.call('reveal_in_finder', { path: file }), null);
      const uris = (await readFile(record, 'utf8')).trim().split('\n');
      assert.deepEqual(uris.map((uri) => fileURLToPath(uri)), [file]);
      assert.equal(fakes.started('xdg-open'), false);
    } finally {
      manager.kill();
    }
  });

  test('finish_annotations relays the payload unchanged and the window commands answer', async () => {
    await recordEvents(app, 'main', 'annotations-saved');
    const payload = { sessionId: 's1', annotations: [{ id: 'ann_1', text: AWKWARD }],
      screenshotUrl: '/tmp/x.png', saveTraceId: 't1', nested: { b: [1, 2], a: null } };
    assert.equal(await app.callFrom('overlay', 'finish_annotations', { payload }), null);
    assert.deepEqual(await waitForEvents(app, 'main', 'annotations-saved', 1), [payload]);
    await app.waitForLog(/workspace\.annotations\.emit_ok trace_id=t1 annotations=1 screenshot_kind=abs_path screenshot_url_chars=10$/);
    for (const command of ['suspend_overlay', 'resume_overlay', 'hide_overlay']) {
      assert.equal(await app.callFrom('overlay', command), null, command);
    }
    assert.equal(await app.call('hide_main_window'), null);
    assert.equal(await app.call('show_home_window'), null);
    assert.equal(await app.callFrom('overlay', 'show_session_window'), null);
    await waitFor(async () => (await app.mappedWindowTitles()).includes('Pinlo'), { what: 'the main window' });
    // Not installed here, so the window carries the icon sizes compiled into the binary.
    const { stdout: icon } = await run('xprop', ['-name', 'Pinlo', '_NET_WM_ICON'], { env: app.env });
    for (const size of [16, 32, 48, 128]) assert.match(icon, new RegExp(`Icon \\(${size} x ${size}\\)`));
    assert.equal(await app.call('hide_main_window'), null);
    await app.waitForLog(/main\.hide\.success main window hidden$/);
  });

  test('an auth popup shows the outside page, which cannot call commands', async () => {
    const url = 'data:text/html,<title>Keys</title><p id="k">keys page</p>';
    assert.equal(await app.call('open_auth_popup', { url, title: 'OpenAI keys', label: 'codex-keys' }), null);
    await waitFor(async () => (await app.mappedWindowTitles()).includes('OpenAI keys'), { what: 'the popup' });
    assert.equal(await app.call('open_auth_popup', { url: 'https://other.example', title: 'Other', label: 'codex-keys' }), null);
    const titles = await app.mappedWindowTitles();
    assert.equal(titles.filter((title) => title === 'OpenAI keys').length, 1);
    assert.ok(!titles.includes('Other'));
    await assert.rejects(app.call('open_auth_popup', { url: 'not a url', title: 't', label: 'x' }),
      /^Error: Invalid auth popup URL: /);

    await app.refreshHandles();
    const popup = Object.keys(app.handles).find((key) => key.startsWith('data:'));
    assert.ok(popup, 'the popup is a web view of its own');
    const reach = await app.script(popup, 'return typeof window.webkit?.messageHandlers?.pinlo;');
    assert.equal(reach, 'undefined');
  });
});

describe('Pinlo where the screen cannot be read', () => {
  let app;
  let fakes;

  before(async () => {
    // A Wayland session: the X11 check reports honestly that the screen cannot be read.
    fakes = await fakePrograms(['gnome-control-center']);
    app = await startPinlo({ path: fakes.dir, extraEnv: { XDG_SESSION_TYPE: 'wayland' } });
    await app.waitForLog(/tray\.ready/);
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'desktop-denied' });
    if (fakes) await rm(fakes.dir, { recursive: true, force: true });
  });

  test('the gate writes its lines in order, keeps the overlay hidden and shows the main window with the reason', async () => {
    await recordEvents(app, 'main', 'screen-capture-permission-needed');
    await recordEvents(app, 'overlay', 'overlay-will-show');
    const start = await logLength(app);
    await app.key('ctrl+super+z');
    await app.waitForLog(/overlay\.trigger\.permission_blocked\.main_window_shown/);
    assert.deepEqual(await waitForEvents(app, 'main', 'screen-capture-permission-needed', 1), [BLOCKED_TEXT]);
    // The session screen's permission note checks the permission on its own (permission.diagnostics).
    const gateLines = (await logLinesSince(app, start)).filter((line) => !line.startsWith('scope=')
      && !line.startsWith('workspace.') && !line.startsWith('permission.diagnostics '));
    assert.deepEqual(gateLines, [
      'overlay.trigger.start source=shortcut overlay_visible=Some(false) main_visible=Some(false) capture_guard=false',
      'permission.overlay_gate source=shortcut preflight=false requested=pending granted=false reason=request_before_overlay',
      'permission.overlay_gate.result source=shortcut runtime_request_completed=true runtime_requested=false '
        + 'preflight_granted=false effective_granted=false reason=post_request',
      'permission.overlay_gate.auto_repair_reset source=shortcut bundle_id=com.relaynote.desktop '
        + 'reset_invoked=false reset_succeeded=false status=None',
      'overlay.trigger.permission_blocked source=shortcut overlay_not_shown=true reason=screen_recording_permission_required',
      // Nothing on an X11 desktop asks the user anything, so the main window says why.
      'overlay.trigger.permission_blocked.main_window_shown source=shortcut access=x11 reason=no_desktop_prompt',
    ]);
    await waitFor(async () => (await app.mappedWindowTitles()).includes('Pinlo'), { what: 'the main window' });
    // The session screen opens, with or without a web account, and its permission note leads with the reason.
    await waitFor(async () => (await app.script('main', `const attention = document.querySelector('.screen-session .perm-attention');
      return attention ? attention.textContent : null;`)) === BLOCKED_TEXT, { what: 'the reason on the session screen' });
    // The screen as the user sees it, once the page has painted in the window just shown.
    await app.drawn('main');
    await app.screenshot('main-permission-blocked', { settleMs: 1000 });
    assert.equal(await app.overlayMapped(), false);
    assert.deepEqual(await received(app, 'overlay', 'overlay-will-show'), []);

    const second = await logLength(app);
    await clickTray(app, NEW_ANNOTATION);
    await waitForEvents(app, 'main', 'screen-capture-permission-needed', 2);
    const keys = (await logLinesSince(app, second)).map((line) => line.split(' ')[0]);
    assert.deepEqual(keys.filter((key) => (key.startsWith('permission.') || key.startsWith('overlay.')) && key !== 'permission.diagnostics'), [
      'overlay.trigger.start', 'permission.overlay_gate', 'permission.overlay_gate.result',
      'permission.overlay_gate.auto_repair_skipped', 'overlay.trigger.permission_blocked',
      'overlay.trigger.permission_blocked.main_window_shown']);
  });

  test('the permission commands report the denial', async () => {
    assert.equal(await app.callFrom('overlay', 'get_screen_capture_permission'), false);
    assert.equal(await app.callFrom('overlay', 'get_screen_capture_annotation_ready'), false);
    const repair = await app.call('repair_screen_capture_permission');
    assert.equal(repair.effectiveGranted, false);
    assert.equal(repair.message, backendText('kRepairResetFailedMessage'));
    assert.deepEqual(await fakes.args('gnome-control-center'), ['privacy']);
  });

  test('"Open privacy settings" opens them beside the main window, which stays', async () => {
    const stored = JSON.parse(await app.script('main', 'return localStorage.getItem("pinlo-desktop-v2-state");') ?? '{}');
    await app.reloadMainWith({ 'pinlo-desktop-v2-state': { ...stored,
      authState: { authenticated: true, profileInitialized: true, name: 'Ada', email: 'ada@example.com', avatarInitials: 'A', company: '', role: '' } } });
    await app.call('show_session_window');
    await waitFor(() => app.script('main', 'return document.getElementById("open-screen-settings-btn") !== null;'),
      { what: 'the permission note with its actions' });
    await app.click('main', '#open-screen-settings-btn');
    assert.deepEqual(await fakes.args('gnome-control-center'), ['privacy']);
    await sleep(500);
    assert.ok((await app.mappedWindowTitles()).includes('Pinlo'), 'the main window stays');

    // With no settings program on the machine, the note says so and what to do instead.
    await rename(path.join(fakes.dir, 'gnome-control-center'), path.join(fakes.dir, 'gnome-control-center.off'));
    try {
      await app.click('main', '#open-screen-settings-btn');
      const note = await waitFor(() => app.script('main', `
        const text = document.getElementById('perm-note')?.textContent ?? '';
        return text.includes('Could not open the privacy settings') ? text.replace(/\\s+/g, ' ') : null;`),
      { what: 'the settings failure in the permission note' });
      assert.match(note, /Could not open the privacy settings: Failed: none of gnome-control-center, systemsettings, xfce4-settings-manager is installed\. Open your desktop's settings and look for screen sharing or privacy\./);
      await app.pageScreenshot('main', 'desktop-settings-failed');
    } finally {
      await rename(path.join(fakes.dir, 'gnome-control-center.off'), path.join(fakes.dir, 'gnome-control-center'));
    }
  });

  test('"Quit Pinlo" ends the application', async () => {
    await clickTray(app, 'Quit Pinlo');
    await waitFor(async () => !(await app.busNameOwned('com.relaynote.desktop')),
      { what: 'Pinlo to exit' });
  });
});

describe('a registration launch', () => {
  // Its own X server and bus, so that no running instance takes the launch over.
  async function launch(args, extraEnv = {}, { stopAfterSeconds } = {}) {
    const root = await mkdtemp(path.join(os.tmpdir(), 'pinlo-register-'));
    const fakes = await fakePrograms(['gnome-control-center']);
    const xvfb = spawn('Xvfb',
      ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    const display = await new Promise((resolve) => {
      let text = '';
      xvfb.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(`:${text.trim()}`);
      });
    });
    const env = {
      PATH: `${fakes.dir}:${process.env.PATH}`, HOME: root, XDG_DATA_HOME: root,
      XDG_RUNTIME_DIR: root, DISPLAY: display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1',
      ...SANITIZER_ENV, ...extraEnv,
    };
    // Services the bus starts write to the launch's output and may outlive the bus (a portal back
    // end lives as long as its X server): the output goes to a file, so the launch ends with Pinlo.
    const output = path.join(root, 'stderr.txt');
    try {
      const started = Date.now();
      const command = stopAfterSeconds ? ['timeout', String(stopAfterSeconds), pinloBinary] : [pinloBinary];
      const launched = run('sh', ['-c', 'exec "$@" >/dev/null 2>"$0"', output, 'dbus-run-session', '--', ...command, ...args],
        { env, timeoutMs: 20000 });
      const outcome = await launched.then(() => null, (error) => error);
      const ended = Date.now();
      const stderr = await readFile(output, 'utf8');
      if (outcome) throw Object.assign(outcome, { stderr });
      return { stderr, started, ended, settingsOpened: fakes.started('gnome-control-center') };
    } finally {
      xvfb.kill();
      await rm(root, { recursive: true, force: true });
      await rm(fakes.dir, { recursive: true, force: true });
    }
  }

  const stamp = (stderr, key) => Number(stderr.match(new RegExp(`\\[pinlo-core\\]\\[(\\d+)\\] ${key.replace('.', '\\.')} `))?.[1]);

  test('requests, shows the tray item and exits 0 about 1.2 s later', async () => {
    const { stderr, ended, settingsOpened } = await launch(['--request-screen-recording-permission']);
    assert.match(stderr, /permission\.startup_registration\.result runtime_requested=true preflight_granted=true effective_granted=true/);
    assert.match(stderr, /tray\.ready title=icon-only menu_items=4/);
    const lived = ended - stamp(stderr, 'permission.startup_registration.result');
    // It waits its 1.2 s and then ends by itself; how long the teardown after that takes is the
    // machine's load, not Pinlo's to promise.
    assert.ok(lived >= 1150, `exited ${lived} ms after the request`);
    assert.equal(settingsOpened, false);
  });

  test('an argument that differs in one character starts Pinlo normally', async () => {
    // Stopped well after a registration launch would have ended, and after a whole start, which
    // takes several seconds on a busy machine.
    const outcome = await launch(['--request-permission'], {}, { stopAfterSeconds: 8 }).then(
      () => assert.fail('Pinlo exited by itself'), (error) => error);
    assert.equal(outcome.code, 124, 'still running when stopped');
    assert.match(outcome.stderr, /tray\.ready/);
    assert.doesNotMatch(outcome.stderr, /startup_registration/);
  });

  test('without access it opens the settings and still exits 0', async () => {
    const { stderr, settingsOpened } = await launch(['--request-permissions'], { XDG_SESSION_TYPE: 'wayland' });
    assert.match(stderr, /permission\.startup_registration\.result runtime_requested=false preflight_granted=false effective_granted=false/);
    assert.match(stderr, /permission\.settings\.open url=x-apple\.systempreferences:com\.apple\.preference\.security\?Privacy_ScreenCapture/);
    assert.equal(settingsOpened, true);
  });
});

describe('Pinlo started while another application holds the shortcut', () => {
  let app;
  let holder;
  let notifications;
  let dir;

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'pinlo-holder-'));
    app = await startPinlo({
      beforeLaunch: async (desktop) => {
        // The holder: another Pinlo on a bus of its own, which claims the keys first.
        const env = { ...desktop.env, ...SANITIZER_ENV, XDG_DATA_HOME: path.join(dir, 'data') };
        delete env.DBUS_SESSION_BUS_ADDRESS;
        holder = new Service('holder', 'setsid', ['dbus-run-session', '--', pinloBinary],
          { env, stdio: ['ignore', 'pipe', 'pipe'] });
        await waitFor(() => /tray\.ready/.test(holder.output), { what: 'the holder', timeoutMs: 20000 });
        await sleep(500);
        const binary = path.join(dir, 'fake-notifications');
        const source = fileURLToPath(new URL('./fixtures/fake-notifications.c', import.meta.url));
        const flags = (await run('pkg-config', ['--cflags', '--libs', 'gio-2.0'])).stdout.trim().split(/\s+/);
        await run('cc', ['-o', binary, source, ...flags]);
        notifications = new Service('notifications', binary, [path.join(dir, 'notified.txt')],
          { env: desktop.env, stdio: ['ignore', 'pipe', 'pipe'] });
        await waitFor(() => notifications.output.includes('owned'), { what: 'the notification service' });
      },
    });
  });

  after(async () => {
    await app?.stop({ keepLogsAs: 'shortcut-taken' });
    await notifications?.stop();
    if (holder) {
      try {
        process.kill(-holder.child.pid, 'SIGTERM');
      } catch {
        // gone already
      }
      await holder.exited;
    }
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  test('it runs, tells the user once by notification and in the workspace, and the tray still annotates', async () => {
    await app.waitForLog(/shortcut\.unavailable reason=Control-Super-Z is already taken by another application$/);
    await app.waitForLog(/shortcut\.unavailable_notice via=notification$/);
    assert.equal(await readFile(path.join(dir, 'notified.txt'), 'utf8'),
      `${backendText('kShortcutUnavailableTitle')}\t${backendText('kShortcutUnavailableMessage')}\n`);
    assert.deepEqual(await app.mappedWindowTitles(), [], 'the notification was enough');
    assert.deepEqual(await app.call('get_global_shortcut_status'),
      { available: false, reason: 'Control-Super-Z is already taken by another application' });
    const warning = await waitFor(() => app.script('main', `
      const warning = document.getElementById('shortcut-warning');
      return warning && !warning.hidden ? warning.textContent : null;`), { what: 'the workspace notice' });
    assert.equal(warning, backendText('kShortcutUnavailableMessage'));

    await clickTray(app, NEW_ANNOTATION);
    await waitFor(() => app.overlayMapped(), { what: 'the overlay from the tray' });
    await app.waitForLog(/overlay\.trigger\.start source=tray/);
  });
});
