// Texts the pages show or look for, in one place so both pages and the tests use the same words.
// Words that must match what the back end sends are marked; src/base/texts.h holds their other
// half.

// The back end's no-sources listing error begins with these words (kNoSourcesFixedWords).
export const NO_SOURCES_FIXED_WORDS = 'Screen capture returned no displays';

// The listing and snapshot refuse with this code when the screen cannot be read.
export const SCREEN_RECORDING_NOT_GRANTED = 'ERR_SCREEN_RECORDING_NOT_GRANTED';

// The global shortcut as the pages name it.
export const SHORTCUT_LABEL = 'Ctrl+Super+Z';

// The workspace before any session exists.
export const NO_SESSIONS_YET = 'No feedback sessions yet.';
