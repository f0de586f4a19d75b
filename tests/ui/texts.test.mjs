import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NO_SOURCES_FIXED_WORDS } from '../../ui/shared/texts.js';
import { backendText } from '../e2e/texts.mjs';

// The overlay tells listing failures apart by words the back end writes: both sides must agree.
test('the page looks for the words the back end sends', () => {
  assert.equal(NO_SOURCES_FIXED_WORDS, backendText('kNoSourcesFixedWords'));
  assert.ok(backendText('kNoSourcesMessage').startsWith(NO_SOURCES_FIXED_WORDS));
});
