import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CAPTURE_PORTAL_TEXTS, CAPTURE_TEXTS, WORKSPACE_NO_PORTAL_TEXTS, WORKSPACE_PORTAL_TEXTS, WORKSPACE_TEXTS,
  screenAccessTexts,
  NO_SOURCES_FIXED_WORDS, NO_SOURCES_LEAD, PERMISSION_BLOCKED_FALLBACK, SHORTCUT_LABEL,
  SHORTCUT_BIND_IN_DESKTOP_COMMAND, SHORTCUT_UNAVAILABLE, SHORTCUT_UNAVAILABLE_WAYLAND,
} from '../../ui/shared/texts.js';
import { backendText } from '../e2e/texts.mjs';

// The pages tell errors apart, and stand in for missing texts, with words the back end writes:
// both sides must keep agreeing when either changes.
test('the page texts agree with the back end texts they stand for', () => {
  assert.equal(NO_SOURCES_FIXED_WORDS, backendText('kNoSourcesFixedWords'));
  assert.ok(backendText('kNoSourcesMessage').startsWith(NO_SOURCES_FIXED_WORDS));
  assert.ok(backendText('kNoSourcesMessage').startsWith(NO_SOURCES_LEAD));
  assert.ok(backendText('kOverlayBlockedMessage').startsWith(`${PERMISSION_BLOCKED_FALLBACK} `));
  assert.ok(backendText('kTrayTooltip').includes(SHORTCUT_LABEL));
  assert.ok(backendText('kTrayNewAnnotationLabel').endsWith(`  ${SHORTCUT_LABEL}`));
  assert.equal(SHORTCUT_UNAVAILABLE, backendText('kShortcutUnavailableMessage'));
  assert.equal(SHORTCUT_UNAVAILABLE_WAYLAND, backendText('kShortcutUnavailableWaylandMessage'));
  assert.equal(SHORTCUT_BIND_IN_DESKTOP_COMMAND, backendText('kShortcutBindInDesktopCommand'));
  // The Wayland notice must name the command a desktop key binding runs, and must not blame
  // another application for keys nobody can hold there.
  assert.ok(SHORTCUT_UNAVAILABLE_WAYLAND.includes(SHORTCUT_BIND_IN_DESKTOP_COMMAND));
  assert.ok(!/another application/.test(SHORTCUT_UNAVAILABLE_WAYLAND));
});

// Where the desktop portal reads the screen, or none answers in a Wayland session, other texts
// stand in for the X11 ones: each must replace a text the pages show (a misspelt key would leave
// the X11 advice in place), and none may send the person to another session.
test('the Wayland texts replace X11 advice, and only for their kind of session', () => {
  const added = new Set(['windowsByChooser', 'pickInChooser']);
  const sets = [
    [CAPTURE_TEXTS, { portal: CAPTURE_PORTAL_TEXTS }],
    [WORKSPACE_TEXTS, { portal: WORKSPACE_PORTAL_TEXTS, 'wayland-no-portal': WORKSPACE_NO_PORTAL_TEXTS }],
  ];
  for (const [base, byKind] of sets) {
    for (const [kind, texts] of Object.entries(byKind)) {
      for (const key of Object.keys(texts)) {
        assert.ok(added.has(key) || key in base, `${kind} ${key} replaces no text`);
        assert.doesNotMatch(String(texts[key]), /X11|Xorg/, key);
      }
      const chosen = screenAccessTexts(base, byKind, kind);
      for (const key of Object.keys(base)) assert.equal(chosen[key], key in texts ? texts[key] : base[key], key);
    }
    for (const kind of ['x11', 'toString', undefined]) assert.equal(screenAccessTexts(base, byKind, kind), base);
  }
  for (const name of ['kPortalRepairStillDeniedMessage', 'kPortalOverlayBlockedMessage', 'kPortalNoSourcesMessage',
    'kNoPortalRepairMessage', 'kNoPortalOverlayBlockedMessage']) {
    assert.doesNotMatch(backendText(name), /X11|Xorg/, name);
  }
  assert.ok(backendText('kPortalNoSourcesMessage').startsWith(NO_SOURCES_LEAD));
});
