// Texts the pages show or look for, in one place so that both pages and the tests use the same
// words. Those that must agree with what the back end sends say so; src/base/texts.h holds their
// other half.

// The back end's no-sources listing error begins with these words (kNoSourcesFixedWords).
export const NO_SOURCES_FIXED_WORDS = 'Screen capture returned no displays';
// The lead of the panel shown for that error.
export const NO_SOURCES_LEAD = 'Screen capture returned no displays or windows.';

// The listing and the snapshot refuse with this code when the screen cannot be read.
export const SCREEN_RECORDING_NOT_GRANTED = 'ERR_SCREEN_RECORDING_NOT_GRANTED';

// What the workspace says when "screen-capture-permission-needed" comes without a text: the first
// sentence of the back end's blocked message (kOverlayBlockedMessage).
export const PERMISSION_BLOCKED_FALLBACK =
  'New Annotation is blocked because your desktop has not granted Screen Recording to this Pinlo build.';

// The global shortcut, as one label and as key caps.
export const SHORTCUT_LABEL = 'Ctrl+Super+Z';
export const SHORTCUT_KEYS = Object.freeze(['Ctrl', 'Super', 'Z']);

// The workspace before any session exists.
export const NO_SESSIONS_YET = 'No feedback sessions yet.';

// The main page's warning when the data folder cannot be written; the back end's reason follows.
export const DATA_FOLDER_UNUSABLE_LEAD = 'Pinlo cannot write to its data folder, so nothing will be kept:';
