// On GNOME, where Pinlo cannot claim Control-Super-Z itself (a Wayland session), the welcome
// screen offers to add it to the person's GNOME custom shortcuts, and adds it only when they press
// the button. GSettings runs on a keyfile here, with the two schemas GNOME's settings daemon
// declares compiled for the test.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run, startPinlo, waitFor } from './harness.mjs';
import { WORKSPACE_TEXTS as T } from '../../ui/shared/texts.js';

const MEDIA_KEYS = 'org.gnome.settings-daemon.plugins.media-keys';
const ENTRY = `${MEDIA_KEYS}.custom-keybinding`;
const LIST = '/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/';
const PINLO = `${LIST}pinlo-new-annotation/`;
const TERMINAL = `${LIST}custom0/`;
const UNDO = `${LIST}custom1/`;
// GNOME skips an entry that is no settings path; it stays in the list all the same.
const NOT_A_PATH = 'custom2';
const SCHEMA_FILE = `${MEDIA_KEYS}.gschema.xml`;

const gsettings = async (env, ...args) => (await run('gsettings', args, { env })).stdout.trim();
const listed = (env) => gsettings(env, 'get', MEDIA_KEYS, 'custom-keybindings');
const strings = (paths) => `[${paths.map((entry) => `'${entry}'`).join(', ')}]`;

async function setEntry(env, entry, { name, command, binding }) {
  await gsettings(env, 'set', `${ENTRY}:${entry}`, 'name', name);
  await gsettings(env, 'set', `${ENTRY}:${entry}`, 'command', command);
  await gsettings(env, 'set', `${ENTRY}:${entry}`, 'binding', binding);
}

async function readEntry(env, entry) {
  const read = async (key) => JSON.parse((await gsettings(env, 'get', `${ENTRY}:${entry}`, key)).replace(/^'|'$/g, '"'));
  return { name: await read('name'), command: await read('command'), binding: await read('binding') };
}

// What the offer shows: its text, or null while it shows nothing.
const offerText = (app) => app.script('main', `
  const offer = document.getElementById('gnome-shortcut-offer');
  return offer && offer.textContent.trim() !== '' ? offer.textContent.replace(/\\s+/g, ' ').trim() : null;`);

describe('GNOME on Wayland, where Pinlo cannot claim the shortcut', () => {
  let app;
  let schemas;
  const terminal = { name: 'Terminal', command: 'kgx', binding: '<Super>t' };

  before(async () => {
    schemas = await mkdtemp(path.join(os.tmpdir(), 'pinlo-schemas-'));
    await copyFile(fileURLToPath(new URL(`./fixtures/gnome-schemas/${SCHEMA_FILE}`, import.meta.url)),
      path.join(schemas, SCHEMA_FILE));
    await run('glib-compile-schemas', [schemas]);
    app = await startPinlo({
      wayland: { portal: false },
      extraEnv: { XDG_CURRENT_DESKTOP: 'ubuntu:GNOME', GSETTINGS_BACKEND: 'keyfile', GSETTINGS_SCHEMA_DIR: schemas },
      // The person's own shortcut, there before Pinlo.
      beforeLaunch: async (desktop) => {
        await setEntry(desktop.env, TERMINAL, terminal);
        await gsettings(desktop.env, 'set', MEDIA_KEYS, 'custom-keybindings', strings([TERMINAL, NOT_A_PATH]));
      },
    });
  });
  after(async () => {
    await app?.stop({ keepLogsAs: 'gnome-shortcut' });
    if (schemas) await rm(schemas, { recursive: true, force: true });
  });

  test('the welcome screen offers the shortcut and adds exactly one, keeping the person\'s own', async () => {
    await app.waitForLog(/\[core\] shortcut\.unavailable /);
    const offered = await waitFor(() => offerText(app), { what: 'the offer on the welcome screen' });
    assert.ok(offered.startsWith(T.gnomeShortcutTitle) && offered.endsWith(T.gnomeShortcutAdd), offered);
    await app.waitForLog(/\[core\] shortcut\.desktop_offer applies=yes state=absent$/);
    await app.script('main', 'document.getElementById("gnome-shortcut-offer").scrollIntoView({ block: "center" });');
    await app.pageScreenshot('main', 'welcome-gnome-shortcut-offer');
    // Nothing changes before the person agrees.
    assert.equal(await listed(app.env), strings([TERMINAL, NOT_A_PATH]));

    await app.click('main', '#gnome-shortcut-add-btn');
    await waitFor(async () => (await offerText(app)) === T.gnomeShortcutAdded, { what: 'the added notice' });
    await app.pageScreenshot('main', 'welcome-gnome-shortcut-added');
    assert.equal(await listed(app.env), strings([TERMINAL, NOT_A_PATH, PINLO]));
    assert.deepEqual(await readEntry(app.env, PINLO), {
      name: 'Pinlo: New Annotation',
      command: 'gapplication action com.relaynote.desktop new-annotation',
      binding: '<Control><Super>z',
    });
    assert.deepEqual(await readEntry(app.env, TERMINAL), terminal);
    assert.doesNotMatch(app.stderr, /GLib-GIO-CRITICAL/, 'GSettings was given no path it refuses');
    await app.waitForLog(/\[core\] shortcut\.desktop_binding result=added path=\/org\/gnome\/settings-daemon\/plugins\/media-keys\/custom-keybindings\/pinlo-new-annotation\/ binding=<Control><Super>z$/);
  });

  test('asking again adds nothing new', async () => {
    assert.deepEqual(await app.call('add_desktop_shortcut'), { applies: true, state: 'added', takenBy: null });
    assert.equal(await listed(app.env), strings([TERMINAL, NOT_A_PATH, PINLO]));
    await app.waitForLog(/\[core\] shortcut\.desktop_binding result=unchanged state=added$/);
  });

  test('keys another custom shortcut uses are reported, and not bound twice', async () => {
    // The person removed Pinlo's shortcut and gave its keys to one of their own.
    await setEntry(app.env, UNDO, { name: 'Undo "everything"', command: 'undo-all', binding: '<Super><Primary>Z' });
    await gsettings(app.env, 'set', MEDIA_KEYS, 'custom-keybindings', strings([TERMINAL, UNDO]));
    await waitFor(async () => (await app.call('get_desktop_shortcut_offer')).state === 'taken',
      { what: 'Pinlo to see the change' });
    await app.call('show_home_window');
    const taken = T.gnomeShortcutTaken('Undo "everything"');
    await waitFor(async () => (await offerText(app))?.includes(taken), { what: 'the offer to name the other shortcut' });

    await app.click('main', '#gnome-shortcut-add-btn');
    await app.waitForLog(/\[core\] shortcut\.desktop_binding result=unchanged state=taken by=Undo "everything"$/);
    assert.ok((await offerText(app)).includes(taken));
    await app.script('main', 'document.getElementById("gnome-shortcut-offer").scrollIntoView({ block: "center" });');
    await app.pageScreenshot('main', 'welcome-gnome-shortcut-taken');
    assert.equal(await listed(app.env), strings([TERMINAL, UNDO]));
  });
});
