// The workspace page: the session list with its selection, kept in page storage (the store of
// record) and mirrored to the back end's files; annotations handed over by the overlay are filed
// here. One module: state, then storage, then intake, then rendering and wiring.
import { emit, invoke, listen } from '../shared/bridge.js';
import {
  escapeHtml,
  isAbsolutePath,
  makeId,
  pickerSessions,
  screenshotKind,
  sortSessionsNewestFirst,
} from '../shared/model.js';
import { logWorkspace } from '../shared/page-log.js';
import { DATA_FOLDER_UNUSABLE_LEAD, NO_SESSIONS_YET, SHORTCUT_UNAVAILABLE } from '../shared/texts.js';
import {
  MIRROR_DELAY_MS,
  UNREADABLE_WORKSPACE_KEY_PREFIX,
  WORKSPACE_STORAGE_KEY,
  buildCapture,
  coalesce,
  fileCapture,
  prepareSession,
  readIntake,
  restoreWorkspace,
  selectionAfterRestore,
  serializeWorkspace,
  storedScreenshotKind,
} from '../shared/workspace.js';

// ---- State ----
let workspace;
let selection;
let appMode = 'welcome';
let workspaceSection = 'notes';
let lastIntake = null;
let lastScreenshotAt = null;  // the permission note of the session screen reads it
// Set when the stored document could not be read and could not be kept aside either: storing
// would then destroy the only copy, so nothing is stored for the life of the page.
let storageFrozen = false;
const screenshotCache = new Map();
const screenshotsLoading = new Set();

const nowIso = () => new Date().toISOString();
const timeLabel = () => new Date().toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
const activeSession = () => workspace.sessions.find((s) => s.id === selection.sessionId) ?? null;

// ---- Page storage and mirrors ----
function restore() {
  let stored = null;
  try {
    stored = globalThis.localStorage.getItem(WORKSPACE_STORAGE_KEY);
  } catch (error) {
    console.warn('[Pinlo] page storage unavailable', error);
  }
  const restored = restoreWorkspace(stored, nowIso());
  workspace = restored.workspace;
  selection = selectionAfterRestore(workspace.sessions);
  if (restored.unreadable) {
    keepUnreadableAside(stored, restored.unreadable);
    return false;
  }
  logWorkspace('workspace_state_restored', {
    sessions: workspace.sessions.length,
    deletedSessionIds: workspace.deletedSessionIds.length,
  });
  return true;
}

// The unreadable document moves to a key of its own, so that the next change cannot replace the
// user's work with an empty workspace.
function keepUnreadableAside(stored, reason) {
  const key = `${UNREADABLE_WORKSPACE_KEY_PREFIX}${Date.now()}`;
  try {
    globalThis.localStorage.setItem(key, stored);
  } catch (error) {
    storageFrozen = true;
    console.warn('[Pinlo] could not keep the unreadable workspace aside', error);
  }
  console.warn('[Pinlo] stored workspace unreadable', reason);
  logWorkspace('workspace_state_unreadable', {
    reason, storedChars: stored.length, keptAsideAs: storageFrozen ? null : key, storageFrozen,
  });
}

function writeMirrors() {
  const sessions = sortSessionsNewestFirst(workspace.sessions);
  const picker = pickerSessions(sessions);
  logWorkspace('workspace_persist_local_session_mirrors', {
    totalSessions: sessions.length,
    pickerSessions: picker.length,
    skippedDeletedSessions: workspace.deletedSessionIds.length,
  });
  invoke('save_sessions_to_disk', { payload: { sessions } }).catch((error) =>
    console.warn('[Pinlo] save_sessions_to_disk failed', error));
  invoke('save_picker_sessions_cache', { sessions: picker }).catch((error) =>
    console.warn('[Pinlo] save_picker_sessions_cache failed', error));
}

const scheduleMirrors = coalesce(MIRROR_DELAY_MS, writeMirrors);

function persist() {
  if (!storageFrozen) {
    try {
      globalThis.localStorage.setItem(WORKSPACE_STORAGE_KEY, serializeWorkspace(workspace));
    } catch (error) {
      console.warn('[Pinlo] page storage write failed', error);
    }
  }
  scheduleMirrors();
}

// ---- Screenshots ----
// The image source for a capture's screenshot, or null while a file is still loading.
function displayableScreenshot(capture) {
  const value = typeof capture?.screenshotUrl === 'string' ? capture.screenshotUrl.trim() : '';
  if (value === '') return null;
  if (value.startsWith('data:image/')) return value;
  if (!isAbsolutePath(value)) return value;
  if (screenshotCache.has(value)) return screenshotCache.get(value);
  if (!screenshotsLoading.has(value)) loadScreenshot(value);
  return null;
}

const scheduleRender = coalesce(0, () => render());

function loadScreenshot(path) {
  screenshotsLoading.add(path);
  invoke('load_screenshot_data_url', { path }).then((dataUrl) => {
    screenshotCache.set(path, dataUrl);
    logWorkspace('workspace_screenshot_file_loaded', { pathChars: path.length, dataUrlChars: dataUrl.length });
  }, (error) => {
    const fallback = screenshotFileUrl(path);
    screenshotCache.set(path, fallback);
    logWorkspace('workspace_screenshot_file_load_failed', {
      pathChars: path.length, error: String(error).slice(0, 300), fallbackChars: fallback.length,
    });
  }).finally(() => {
    screenshotsLoading.delete(path);
    scheduleRender();
  });
}

// The application's own address of a file in the screenshots folder; the shell serves nothing
// outside that folder.
function screenshotFileUrl(path) {
  return `pinlo-ui://app/screenshot-file?path=${encodeURIComponent(path)}`;
}

// ---- Intake of the overlay's annotations ----
async function onAnnotationsSaved(payload) {
  const intake = readIntake(payload, workspace.sessions);
  const { trace } = intake;
  if (intake.prepare) {
    logWorkspace('workspace_annotations_saved_prepare_session_event', {
      traceId: trace, targetSessionId: intake.target, titleChars: intake.name.length, hasAbout: intake.about !== '',
    });
    if (!intake.target || !intake.name) return;
    const prepared = prepareSession(workspace.sessions, intake, { now: nowIso(), lastTarget: workspace.target });
    workspace.sessions = prepared.sessions;
    const first = prepared.session.captures[0];
    selection = { ...selection, sessionId: prepared.session.id, captureId: first?.id ?? null, annotationId: first?.annotations?.[0]?.id ?? null };
    persist();
    render();
    logWorkspace('workspace_session_prepared_from_overlay', {
      traceId: trace, sessionId: prepared.session.id, title: prepared.session.title, hasAbout: intake.about !== '',
      hasLocalFolder: intake.folder !== null, hasGithubRepo: intake.repo !== '',
    });
    return;
  }
  const { budget } = intake;
  if (!budget.canAppend) {
    logWorkspace('workspace_annotations_saved_no_accepted_annotations', {
      traceId: trace, targetSessionId: intake.target, incomingCount: budget.incomingCount,
      existingSessionAnnotationCount: budget.existingCount, maxAnnotations: budget.maxAnnotations,
    });
    return;
  }
  logWorkspace('workspace_annotations_saved_event', {
    traceId: trace, targetSessionId: intake.target, annotationCount: budget.acceptedCount,
    rejectedAnnotationCount: budget.rejectedCount, existingSessionAnnotationCount: budget.existingCount,
    maxAnnotations: budget.maxAnnotations, priorAppMode: appMode, priorWorkspaceSection: workspaceSection,
    priorActiveSessionId: selection.sessionId, hasLocalFolder: intake.folder !== null,
    hasGithubRepo: intake.repo !== '', hasScreenshot: intake.screenshot !== '',
    rawScreenshotKind: screenshotKind(intake.screenshot), rawScreenshotChars: intake.screenshot.length,
  });
  const captureId = makeId('capture');
  logWorkspace('workspace_capture_materialize_start', {
    traceId: trace, captureId, rawScreenshotKind: screenshotKind(intake.screenshot),
    rawScreenshotChars: intake.screenshot.length, annotationCount: budget.acceptedCount,
  });
  const screenshotUrl = await storeScreenshot(trace, captureId, intake.screenshot);
  const capture = buildCapture({ id: captureId, annotations: intake.kept, screenshotUrl, now: nowIso(), timeLabel: timeLabel() });
  logWorkspace('workspace_capture_materialized', {
    traceId: trace, captureId, storedScreenshotKind: storedScreenshotKind(screenshotUrl),
    storedScreenshotChars: screenshotUrl.length, preview_img_usable: displayableScreenshot(capture) !== null,
  });
  if (screenshotUrl) lastScreenshotAt = Date.now();

  // The target is looked up again: it may have been deleted while the screenshot was stored.
  const filed = fileCapture(workspace.sessions, intake, capture, {
    newSessionId: makeId('session'), now: nowIso(), lastTarget: workspace.target, timeLabel: timeLabel(),
  });
  workspace.sessions = filed.sessions;
  const total = filed.session.captures.reduce((sum, c) => sum + c.annotations.length, 0);
  logWorkspace(filed.isNew ? 'workspace_annotations_saved_new_session' : 'workspace_annotations_saved_existing_session', {
    traceId: trace, sessionId: filed.session.id, captureId, totalSessionAnnotations: total,
  });
  selection = { ...selection, sessionId: filed.session.id, captureId, annotationId: capture.annotations[0]?.id ?? null };
  lastIntake = {
    sessionId: filed.session.id, sessionTitle: filed.session.title,
    annotationCount: capture.annotations.length, totalSessionAnnotations: total,
  };
  persist();
  logWorkspace('workspace_annotations_saved_persisted', {
    traceId: trace, sessionCount: workspace.sessions.length, activeSessionId: selection.sessionId,
    activeCaptureId: selection.captureId, appModeAfterPersist: appMode, workspaceSectionAfterPersist: workspaceSection,
  });
  if (appMode === 'session') {
    logWorkspace('workspace_annotations_saved_render_visible_session', { traceId: trace, sessionId: filed.session.id, workspaceSection });
  } else {
    logWorkspace('workspace_annotations_saved_deferred_session_open', { traceId: trace, sessionId: filed.session.id, appMode });
  }
  render();
}

// What a capture keeps as its screenshot reference: a finalised file's path, or the value itself.
async function storeScreenshot(trace, captureId, value) {
  if (!isAbsolutePath(value)) return value;
  try {
    return await invoke('finalize_capture_screenshot', { captureId, pendingPath: value });
  } catch (error) {
    logWorkspace('workspace_finalize_screenshot_failed', {
      traceId: trace, captureId, pendingPathChars: value.length, error: String(error).slice(0, 300),
    });
    console.warn('[Pinlo] finalize_capture_screenshot failed:', error);
    return value;
  }
}

function onRequestSessions() {
  const rows = pickerSessions(workspace.sessions);
  emit('sessions-list', rows).catch((error) => console.warn('[Pinlo] sessions-list failed', error));
  logWorkspace('workspace_picker_sessions_emit', {
    source: 'workspace_sessions', pickerSessions: rows.length, totalSessions: workspace.sessions.length,
    deletedSessionIds: workspace.deletedSessionIds.length,
  });
}

// ---- Rendering ----
const app = document.getElementById('app');

function renderSessionList() {
  const sessions = sortSessionsNewestFirst(workspace.sessions);
  if (sessions.length === 0) return '';
  const rows = sessions.map((session) => {
    const count = session.captures.reduce((sum, c) => sum + (c.annotations?.length ?? 0), 0);
    const active = session.id === selection.sessionId ? ' active' : '';
    return `<li class="session-row${active}" data-session-id="${escapeHtml(session.id)}">`
      + `<span class="session-row-title">${escapeHtml(session.title)}</span> `
      + `<span class="session-row-count">${count}</span></li>`;
  });
  return `<ul id="session-list">${rows.join('')}</ul>`;
}

function render() {
  const status = document.getElementById('workspace-status');
  status.textContent = workspace.sessions.length === 0 ? NO_SESSIONS_YET : '';
  let list = document.getElementById('session-list-host');
  if (!list) {
    list = document.createElement('div');
    list.id = 'session-list-host';
    app.append(list);
  }
  list.innerHTML = renderSessionList();
}

// ---- Start ----
function showDataFolderWarning() {
  invoke('get_session_log_status').then((log) => {
    if (log?.available !== false) return;
    const warning = document.getElementById('storage-warning');
    warning.textContent = `${DATA_FOLDER_UNUSABLE_LEAD} ${log.reason}`;
    warning.hidden = false;
    console.warn('[Pinlo] data folder unusable', log.reason);
  }, (error) => console.warn('[Pinlo] session log status unavailable', error));
}

// A shortcut another application holds: the tray menu is the way in.
function showShortcutWarning() {
  invoke('get_global_shortcut_status').then((shortcut) => {
    if (shortcut?.available !== false) return;
    const warning = document.getElementById('shortcut-warning');
    warning.textContent = SHORTCUT_UNAVAILABLE;
    warning.hidden = false;
  }, (error) => console.warn('[Pinlo] shortcut status unavailable', error));
}

function listenToEvents() {
  const handlers = {
    'annotations-saved': (payload) => onAnnotationsSaved(payload),
    'request-sessions': () => onRequestSessions(),
  };
  for (const event of ['go-home', 'enter-session-mode', 'annotations-saved', 'pinlo-deep-link',
    'screen-capture-permission-needed', 'request-sessions']) {
    listen(event, ({ payload }) => {
      logWorkspace('workspace_event_received', { event, payloadType: typeof payload });
      Promise.resolve(handlers[event]?.(payload)).catch((error) => {
        console.error('[Pinlo] event handling failed', event, error);
        logWorkspace('workspace_event_failed', { event, error: String(error).slice(0, 300) });
      });
    });
  }
}

const readable = restore();
listenToEvents();
render();
// Both mirrors follow the stored state at every start, unless that state could not be read: the
// files then keep the last good copy until the user changes something.
if (readable) scheduleMirrors();
showDataFolderWarning();
showShortcutWarning();
document.documentElement.dataset.pinloReady = 'true';
logWorkspace('workspace_page_loaded', { page: 'main' });
