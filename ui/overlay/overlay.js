// The overlay page: session picker, new-session card, capture-source card, the annotation
// editor and the hand-back. One module with module-level state; render functions rebuild a
// card's markup from state and wire its controls again.
import { emit, invoke, listen } from '../shared/bridge.js';
import { logOverlay, logPipeline } from '../shared/page-log.js';
import { escapeHtml, makeId, screenshotSummary } from '../shared/model.js';
import { CAPTURE_PORTAL_TEXTS, CAPTURE_TEXTS, EDITOR_TEXTS as E, OVERLAY_TEXTS as T, screenAccessTexts } from '../shared/texts.js';
import {
  HANDLE_DIRECTIONS, MAX_ANNOTATIONS_PER_SESSION, annotationBox, bandRect, boxInScreenshot, clampBox, containRect, cropRect,
  deleteAnnotation, deleteButtonCentre, handleOffsets, hitTest, isRegionDrag, mapBoxToImage, moveBox,
  newRegion, remainingRoom, resizeBox, startsBand, toggleTag,
} from '../shared/editor-geometry.js';
import {
  SESSION_CACHE_KEY, existingCount, finishRefusal, folderLine, parseSessionCache, pickerIdList,
  placementRefusal, relativeTime, rowSubline, statusText, withRowFirst,
} from '../shared/picker.js';
import { CAPTURE_MODES, captureRequest, choosePanel, isPermissionError, rowLines, shapeSources } from '../shared/capture-sources.js';

// How this session reads the screen (the back end's get_screen_access_kind) decides a few texts
// and whether other windows are picked in the desktop's own chooser instead of a list.
let screenAccess = 'x11';
let C = CAPTURE_TEXTS;

const PICKER_FALLBACK_MS = 1200;
// How long a finish waits for the workspace to say what it filed before the saved card shows.
const FILED_WAIT_MS = 4000;
const CLOSE_RESET_MS = 300;
const SYSTEM_DIALOG_WAIT_MS = 180;
// How long the overlay waits for its still picture to decode before it shows anyway.
const STILL_WAIT_MS = 1000;

// ---- State ----
const state = {
  step: 'annotating',
  captureMode: 'screen',
  targetSessionId: null,
  name: '',
  about: '',
  localFolder: null,
  githubRepo: '',
  pendingNewSessionId: null,
  pickerList: [],
  pickerToken: 0,
  pickerTimer: null,
  sourceFrame: '',
  sourceFrameHidden: false,
  stillFrame: '',  // the still picture of the screen this launch opened on (no compositor)
  stillKey: '',  // the key of the still announced for the next launch
  frameKept: false,  // the back end keeps the live screen's frame the first region came from
  workingScreenshot: '',
  screenshotFrame: null,  // how the working screenshot was cropped, to place regions in it
  screenshotCaptured: false,
  captureInProgress: false,
  returnStep: 'annotating',
  gateInFlight: null,
  savedLabel: '',
  savedCount: 0,
  savedOutcome: null,  // what the workspace filed of the last pass, once it has said
  annotations: [],
  selectedId: null,
  band: null,
  drag: null,
  finishing: false,
  setupSubmitting: false,  // the new-session card's session is being created
  closeTimer: null,
  toolActive: false,
};

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
const errorText = (error) => (typeof error === 'string' ? error : error?.message ?? String(error));

function readPageCache() {
  try {
    return parseSessionCache(localStorage.getItem(SESSION_CACHE_KEY));
  } catch {
    return [];
  }
}

function writePageCache(rows) {
  try {
    localStorage.setItem(SESSION_CACHE_KEY, JSON.stringify(rows));
  } catch {
    // storage full or unavailable: the rows are still shown
  }
}

function spinner(text) {
  return `<div class="sandclock-inline"><span class="sandclock-spinner" aria-hidden="true">⌛</span> ${escapeHtml(text)}</div>`;
}

// ---- Page skeleton, built once ----
function buildPage() {
  const keycaps = T.keyCaps.map((k) => `<span class="keycap">${escapeHtml(k)}</span>`).join('');
  $('overlay-root').innerHTML = `
    <div id="screenshot-bg"><img id="screenshot-img" alt=""></div>
    <div id="dim-layer"></div>
    <div id="annotation-ui">
      <div id="annotate-header">
        <div id="toast">${keycaps}<span id="toast-text"></span></div>
        <div id="session-banner" hidden>
          <button id="session-mode-append" type="button" aria-pressed="false">${escapeHtml(T.sessionModeAppend)}</button>
          <button id="session-mode-new" type="button" aria-pressed="false">${escapeHtml(T.sessionModeNew)}</button>
        </div>
      </div>
      <section id="hud-picker" class="hud-card" hidden></section>
      <section id="hud-setup" class="hud-card" hidden></section>
      <section id="hud-capture" class="hud-card" hidden></section>
      <section id="hud-saved" class="hud-card" hidden></section>
      <svg id="connectors" xmlns="http://www.w3.org/2000/svg"></svg>
      <div id="sel-rect"></div>
      <div id="annotations"></div>
      <div id="toolbar">
        <button id="tool-region" type="button"><span aria-hidden="true">${escapeHtml(T.toolRegionIcon)}</span>${escapeHtml(T.toolRegion)}</button>
        <button id="tool-cancel" type="button">${escapeHtml(T.toolCancel)}</button>
        <button id="tool-save" type="button">${escapeHtml(T.finishLabel)}</button>
      </div>
    </div>
    <div id="note-panel"></div>
    <div id="build-label">${escapeHtml(T.buildLabel)}</div>`;
  renderPickerCard();
  renderSetupCard();
  renderCaptureCard();
  renderSavedCard();
  renderNotePanel();
  $('session-mode-append').addEventListener('click', onSessionModeAppend);
  $('session-mode-new').addEventListener('click', onSessionModeNew);
  $('tool-region').addEventListener('click', () => selectRegionTool(true));
  $('tool-cancel').addEventListener('click', () => closeOverlay());
  $('tool-save').addEventListener('click', () => finish());
}

function setDockOffset() {
  const offset = Math.max(0, (screen.height || 0) - (screen.availHeight || 0)) + 12;
  document.documentElement.style.setProperty('--dock-offset', `${offset}px`);
}

// ---- Steps ----
const CARDS = { picking: 'hud-picker', setup: 'hud-setup', 'capture-source': 'hud-capture', saved: 'hud-saved' };

function setStep(step) {
  state.step = step;
  for (const [cardStep, id] of Object.entries(CARDS)) $(id).hidden = cardStep !== step;
  const root = $('overlay-root');
  if (step === 'annotating') {
    root.style.pointerEvents = 'auto';
    $('annotation-ui').style.display = '';
    $('toolbar').classList.add('shown');
  } else {
    root.style.pointerEvents = 'none';
  }
  const toolbarShown = $('toolbar').classList.contains('shown');
  logOverlay(`overlay.step.changed step=${step} root_pointer=${root.style.pointerEvents || 'default'} annotation_ui=${$('annotation-ui').style.display || 'default'} toolbar=${toolbarShown ? 'flex' : 'default'} img=${$('screenshot-img').style.display || 'default'}`);
}

function selectRegionTool(markActive) {
  $('overlay-root').classList.add('tool-region');
  if (markActive) {
    state.toolActive = true;
    $('tool-region').classList.add('active');
  }
}

function setStatus(text) {
  $('toast-text').textContent = text;
}

function currentExisting() {
  return state.targetSessionId ? existingCount(state.pickerList, state.targetSessionId) : 0;
}

function refreshStatus() {
  const text = statusText({
    step: state.step,
    drawn: state.annotations.length,
    sourceFrame: hasSourceFrame(),
    target: state.targetSessionId,
    name: state.name,
    existing: currentExisting(),
  });
  if (text === null) return;
  setStatus(text);
  refreshPillTooltip();
}

function refreshPillTooltip() {
  if (state.step === 'annotating') $('toast').title = T.pillTooltip;
  else $('toast').removeAttribute('title');
}

// ---- Source frame ----
function setSourceFrame(dataUrl, { hidden }) {
  const img = $('screenshot-img');
  state.sourceFrame = dataUrl || '';
  state.sourceFrameHidden = Boolean(dataUrl) && hidden;
  state.frameKept = false;
  if (dataUrl) {
    img.src = dataUrl;
    img.classList.add('shown');
    img.classList.toggle('source-frame-hidden', hidden);
  } else {
    img.removeAttribute('src');
    img.classList.remove('shown', 'source-frame-hidden');
  }
}

const hasSourceFrame = () => Boolean(state.sourceFrame) || state.frameKept;

// The displayed rectangle of the source frame, when it has loaded, is laid out and has a size.
function imageRect() {
  const img = $('screenshot-img');
  if (!state.sourceFrame || !img.complete || !img.naturalWidth || !img.classList.contains('shown')) return null;
  const box = img.getBoundingClientRect();
  if (!(box.width > 0 && box.height > 0)) return null;
  return containRect({ left: box.left, top: box.top, width: box.width, height: box.height }, img.naturalWidth, img.naturalHeight);
}

function clampToView(box) {
  return clampBox(box, { imageRect: imageRect(), windowWidth: innerWidth, windowHeight: innerHeight });
}

async function waitForImage(img, loadError) {
  if (!(img.complete && img.naturalWidth)) {
    await new Promise((resolve, reject) => {
      img.addEventListener('load', resolve, { once: true });
      img.addEventListener('error', () => reject(loadError), { once: true });
    });
  }
  try {
    await img.decode();
  } catch {
    // decode failures are ignored: the image has loaded
  }
}

// ---- Reset and launch ----
function cancelPickerTimer() {
  if (state.pickerTimer) clearTimeout(state.pickerTimer);
  state.pickerTimer = null;
}

function reset() {
  state.pickerToken += 1;
  cancelPickerTimer();
  clearEditingPass();
  state.captureInProgress = false;
  state.targetSessionId = null;
  state.pendingNewSessionId = null;
  state.name = '';
  state.about = '';
  state.localFolder = null;
  state.githubRepo = '';
  state.pickerList = [];
  state.stillFrame = '';
  state.band = null;
  state.drag = null;
  $('sel-rect').style.display = 'none';
  state.savedLabel = '';
  state.savedCount = 0;
  state.savedOutcome = null;
  $('session-banner').hidden = true;
  $('session-mode-append').setAttribute('aria-pressed', 'false');
  $('toast').removeAttribute('title');
  state.finishing = false;
  $('tool-save').disabled = false;
  $('tool-save').textContent = T.finishLabel;
  pickerLoad();
  renderSetupCard();
  refreshSetup();
  setCaptureMode('screen');
  setStep('annotating');
}

function onOverlayWillShow(payload) {
  const launch = payload ?? {};
  logOverlay(`overlay.launch.received skip_picker=${Boolean(launch.skipPicker)} target_session_id=${launch.targetSessionId ?? 'null'} capture_in_progress=${state.captureInProgress}`);
  if (state.captureInProgress) {
    logOverlay('overlay-will-show ignored: annotation capture pipeline still active');
    return;
  }
  // A launch within 300 ms of closing resets now; the close's own reset must not undo it.
  if (state.closeTimer) clearTimeout(state.closeTimer);
  state.closeTimer = null;
  setDockOffset();
  reset();
  state.targetSessionId = launch.targetSessionId || null;
  state.name = launch.newSessionName ?? '';
  state.about = launch.newSessionAbout ?? '';
  state.localFolder = launch.localFolder || null;
  state.githubRepo = launch.githubRepo ?? '';
  const stillKey = state.stillKey;
  state.stillKey = '';
  if (stillKey) {
    state.stillFrame = `/overlay-still?key=${encodeURIComponent(stillKey)}`;
    setSourceFrame(state.stillFrame, { hidden: false });
    void showOnStill();
  }
  if (launch.skipPicker === true && launch.targetSessionId) {
    selectRegionTool(false);
    $('session-banner').hidden = false;
    $('session-mode-append').setAttribute('aria-pressed', 'true');
    requestSessions();
    enterAnnotation('prepared_session');
    return;
  }
  renderSetupCard();
  refreshSetup();
  setCaptureMode('screen');
  setStep('picking');
  refreshStatus();
  pickerLoad();
  requestSessions();
}

// The back end shows the overlay when asked, once the still is decoded: its first frame on the
// screen holds the picture, never black.
async function showOnStill() {
  const started = performance.now();
  const img = $('screenshot-img');
  // Loaded is enough: decode() in a page not yet shown waits for its first frames (100-250 ms
  // measured), while the first paint decodes a screen-sized PNG in a few milliseconds.
  const loaded = await Promise.race([
    new Promise((resolve) => {
      if (img.complete && img.naturalWidth) resolve(true);
      img.addEventListener('load', () => resolve(true), { once: true });
      img.addEventListener('error', () => resolve(false), { once: true });
    }),
    sleep(STILL_WAIT_MS).then(() => false),
  ]);
  logOverlay(`overlay.still.ready loaded=${loaded} wait_ms=${Math.round(performance.now() - started)}`);
  try {
    await invoke('show_prepared_overlay');
  } catch (error) {
    logOverlay(`overlay.still.show_failed error=${errorText(error).slice(0, 200)}`);
  }
}

function requestSessions() {
  emit('request-sessions').catch(() => {});
}

// ---- Session picker ----
function pickerLoad() {
  state.pickerToken += 1;
  const token = state.pickerToken;
  cancelPickerTimer();
  const cached = readPageCache();
  logOverlay(`picker.loading.start token=${token} cached_count=${cached.length}`);
  if (cached.length > 0) {
    renderPicker(cached);
    return;
  }
  setPickerList(spinner(T.spinnerLoadingSessions));
  invoke('load_picker_sessions_cache').then((rows) => {
    if (token !== state.pickerToken || !Array.isArray(rows) || rows.length === 0) return;
    writePageCache(rows);
    renderPicker(rows);
  }).catch(() => {});
  state.pickerTimer = setTimeout(() => {
    state.pickerTimer = null;
    if (token !== state.pickerToken) return;
    const refreshed = readPageCache();
    logOverlay(`picker.loading.timeout token=${token} refreshed_cached_count=${refreshed.length}`);
    renderPicker(refreshed);
  }, PICKER_FALLBACK_MS);
}

// Replaces the list's content unless it would stay the same: the rows are drawn from the cache
// as the overlay shows and drawn again when the sessions arrive, usually unchanged, while the
// overlay's first frame is being painted.
let pickerMarkup = null;

function setPickerList(markup) {
  if (markup === pickerMarkup) return false;
  $('picker-list').innerHTML = markup;
  pickerMarkup = markup;
  return true;
}

function renderPicker(rows) {
  cancelPickerTimer();
  state.pickerList = rows;
  logOverlay(`picker.render count=${rows.length} ids=${pickerIdList(rows)}`);
  if (rows.length === 0) {
    setPickerList(`<div class="picker-empty">${escapeHtml(T.pickerEmpty)}</div>`);
    return;
  }
  const now = Date.now();
  const markup = rows.map((row) => `
    <button type="button" class="picker-session-item" data-session-id="${escapeHtml(row?.id)}" title="${escapeHtml(row?.title)}">
      <span class="picker-row-title">${escapeHtml(row?.title)}</span>
      <span class="picker-row-chevron" aria-hidden="true">${escapeHtml(T.pickerRowChevron)}</span>
      <span class="picker-row-sub">${escapeHtml(rowSubline(row))} · <span class="picker-row-time">${escapeHtml(relativeTime(row?.createdAt, now))}</span></span>
    </button>`).join('');
  if (!setPickerList(markup)) return;
  const list = $('picker-list');
  for (const button of list.querySelectorAll('.picker-session-item')) {
    button.addEventListener('pointerdown', (event) => {
      logOverlay(`picker.session.pointerdown session_id=${button.dataset.sessionId} button=${event.button} pointer_type=${event.pointerType}`);
    });
    button.addEventListener('click', () => chooseSession(button.dataset.sessionId));
  }
}

function renderPickerCard() {
  $('hud-picker').innerHTML = `
    <h2 class="hud-title">${escapeHtml(T.pickerTitle)}</h2>
    <p class="hud-sub">${escapeHtml(T.pickerHint)}</p>
    <div id="picker-list"></div>
    <div class="hud-actions">
      <button id="picker-cancel" type="button" class="btn">${escapeHtml(T.pickerClose)}</button>
      <button id="picker-new" type="button" class="btn primary">${escapeHtml(T.pickerNew)}</button>
    </div>`;
  $('picker-cancel').addEventListener('click', () => closeOverlay());
  $('picker-new').addEventListener('click', onPickerNew);
}

function chooseSession(id) {
  const row = state.pickerList.find((r) => r?.id === id);
  if (!row) return;
  state.targetSessionId = row.id;
  state.name = String(row.title ?? '');
  state.about = '';
  // The folder and repository of the launch, or of a new-session card left unfinished, belong to
  // another session: the picked one keeps its own.
  state.localFolder = null;
  state.githubRepo = '';
  const existing = existingCount(state.pickerList, row.id);
  const remaining = remainingRoom(existing, state.annotations.length);
  logOverlay(`picker.session.click session_id=${row.id} title=${JSON.stringify(state.name)} existing_count=${existing} remaining=${remaining}`);
  if (remaining === 0) {
    logOverlay(`picker.session.blocked_full session_id=${row.id} existing_count=${existing} max=${MAX_ANNOTATIONS_PER_SESSION}`);
    setStatus(T.pickerBlockedFull(state.name, MAX_ANNOTATIONS_PER_SESSION));
    return;
  }
  enterAnnotation('picker_session');
}

// ---- New-session card ----
function renderSetupCard() {
  $('hud-setup').innerHTML = `
    <button id="setup-back" type="button" class="link">${escapeHtml(T.setupBack)}</button>
    <h2 class="hud-title">${escapeHtml(T.setupTitle)}</h2>
    <p class="hud-sub">${escapeHtml(T.setupSub)}</p>
    <div class="field">
      <label for="setup-name">${escapeHtml(T.setupNameLabel)}</label>
      <input id="setup-name" type="text" maxlength="60" placeholder="${escapeHtml(T.setupNamePlaceholder)}" value="${escapeHtml(state.name)}">
      <span class="help">${escapeHtml(T.setupNameHelp)}</span>
    </div>
    <div class="field">
      <label for="setup-about">${escapeHtml(T.setupAboutLabel)}</label>
      <textarea id="setup-about" maxlength="200" placeholder="${escapeHtml(T.setupAboutPlaceholder)}">${escapeHtml(state.about)}</textarea>
      <span id="setup-about-count">${escapeHtml(T.setupAboutCount(0))}</span>
      <span class="help">${escapeHtml(T.setupAboutHelp)}</span>
    </div>
    <div class="field">
      <label>${escapeHtml(T.setupFolderLabel)} <span class="muted">${escapeHtml(T.setupFolderMuted)}</span></label>
      <div><button id="setup-folder-btn" type="button" class="btn">${escapeHtml(state.localFolder ? T.setupFolderChange : T.setupFolderChoose)}</button></div>
      <span id="setup-folder-path" ${state.localFolder ? '' : 'hidden'} title="${escapeHtml(state.localFolder ?? '')}">${state.localFolder ? escapeHtml(folderLine(state.localFolder)) : ''}</span>
      <span class="help">${escapeHtml(T.setupFolderHelp)}</span>
    </div>
    <div class="field">
      <label for="setup-github">${escapeHtml(T.setupRepoLabel)} <span class="muted">${escapeHtml(T.setupRepoMuted)}</span></label>
      <input id="setup-github" type="text" placeholder="${escapeHtml(T.setupRepoPlaceholder)}" value="${escapeHtml(state.githubRepo)}">
      <span class="help">${escapeHtml(T.setupRepoHelp)}</span>
    </div>
    <div class="hud-actions">
      <button id="setup-start" type="button" class="btn primary" disabled>${escapeHtml(T.setupStart)}</button>
    </div>`;
  for (const id of ['setup-name', 'setup-about', 'setup-github']) $(id).addEventListener('input', refreshSetup);
  // Keys typed in the name and repo fields stay there; Enter in the name field submits.
  $('setup-name').addEventListener('keydown', (event) => {
    event.stopPropagation();
    if (event.key === 'Enter') {
      event.preventDefault();
      submitSetup();
    }
  });
  $('setup-github').addEventListener('keydown', (event) => event.stopPropagation());
  $('setup-back').addEventListener('click', () => {
    setStep('picking');
    pickerLoad();
    requestSessions();
  });
  $('setup-folder-btn').addEventListener('click', chooseFolder);
  $('setup-start').addEventListener('click', submitSetup);
}

function refreshSetup() {
  state.name = $('setup-name').value.trim();
  state.about = $('setup-about').value.trim();
  state.githubRepo = $('setup-github').value.trim();
  $('setup-about-count').textContent = T.setupAboutCount(state.about.length);
  $('setup-start').disabled = state.setupSubmitting || !(state.name && state.about);
}

function onPickerNew() {
  state.targetSessionId = null;
  state.pendingNewSessionId = null;
  state.name = '';
  state.about = '';
  state.localFolder = null;
  state.githubRepo = '';
  renderSetupCard();
  refreshSetup();
  setStep('setup');
  setTimeout(() => $('setup-name')?.focus(), 50);
}

async function chooseFolder() {
  let picked = null;
  try {
    picked = await invoke('pick_folder');
  } catch (error) {
    logOverlay(`setup.folder.failed error=${errorText(error).slice(0, 200)}`);
  }
  if (!picked) return;
  state.localFolder = picked;
  const line = $('setup-folder-path');
  line.hidden = false;
  line.textContent = folderLine(picked);
  line.title = picked;
  $('setup-folder-btn').textContent = T.setupFolderChange;
}

// One submission at a time: Enter or a click while the session is being created does nothing.
async function submitSetup() {
  if (state.setupSubmitting) return;
  refreshSetup();
  if (!state.name || !state.about) {
    setStatus(T.setupMissing);
    $('setup-name').focus();
    return;
  }
  state.setupSubmitting = true;
  try {
    await createSetupSession();
  } finally {
    state.setupSubmitting = false;
    if (state.step === 'setup') refreshSetup();
  }
}

async function createSetupSession() {
  if (!(await permissionGate('new_session_setup'))) return;
  if (!state.targetSessionId) {
    if (!state.pendingNewSessionId) state.pendingNewSessionId = makeId('session');
    state.targetSessionId = state.pendingNewSessionId;
    const start = $('setup-start');
    start.disabled = true;
    start.innerHTML = spinner(T.spinnerSaving);
    const payload = {
      annotations: [],
      targetSessionId: state.targetSessionId,
      newSessionName: state.name,
      newSessionAbout: state.about,
      localFolder: state.localFolder,
      githubRepo: state.githubRepo,
      screenshotUrl: '',
    };
    try {
      await invoke('finish_annotations', { payload });
    } catch (error) {
      state.pendingNewSessionId = null;
      state.targetSessionId = null;
      start.textContent = T.setupStart;
      start.disabled = false;
      setStatus(T.setupSaveFailed(errorText(error)));
      return;
    }
    const row = { id: state.targetSessionId, title: state.name, createdAt: new Date().toISOString(), annotationCount: 0 };
    state.pickerList = withRowFirst(state.pickerList, row);
    writePageCache(state.pickerList);
    setStatus(T.setupCreated(state.name));
    start.textContent = T.setupStart;
    refreshSetup();
  }
  await enterAnnotation('new_session_prepared');
}

// ---- Session-mode bar ----
function onSessionModeAppend() {
  if (state.step === 'picking') {
    openCaptureCard();
    return;
  }
  setStep('picking');
  pickerLoad();
  requestSessions();
}

function onSessionModeNew() {
  state.targetSessionId = null;
  state.pendingNewSessionId = null;
  const wasSetup = state.step === 'setup';
  renderSetupCard();
  refreshSetup();
  if (wasSetup) enterAnnotation('session_mode_new_toggle');
  else setStep('setup');
  setTimeout(() => $('setup-name')?.focus(), 50);
}

// ---- Permission gate and entering annotation ----
function permissionGate(reason) {
  if (state.gateInFlight) {
    logOverlay(`permission.annotation_gate.reuse_inflight reason=${reason}`);
    return state.gateInFlight;
  }
  logOverlay(`permission.annotation_gate.start reason=${reason}`);
  state.gateInFlight = (async () => {
    try {
      const granted = await invoke('get_screen_capture_annotation_ready');
      logOverlay(`permission.annotation_gate reason=${reason} granted=${granted === true}`);
      if (granted === true) return true;
    } catch (error) {
      logOverlay(`permission.annotation_gate.failed reason=${reason} error=${errorText(error).slice(0, 200)}`);
    }
    showGatePanel(reason);
    return false;
  })().finally(() => {
    state.gateInFlight = null;
  });
  return state.gateInFlight;
}

function targetLabel() {
  return state.targetSessionId ?? 'new_session';
}

async function enterAnnotation(reason) {
  logOverlay(`enter_annotating.start reason=${reason} target_session_id=${targetLabel()} step=${state.step} capture_mode=${state.captureMode} source_frame=${hasSourceFrame()}`);
  if (!(await permissionGate(reason))) {
    logOverlay(`enter_annotating.blocked_permission reason=${reason} target_session_id=${targetLabel()} step=${state.step}`);
    return;
  }
  if (state.targetSessionId) state.about = '';
  selectRegionTool(false);
  logOverlay(`enter_annotating.begin_capture reason=${reason} target_session_id=${targetLabel()} capture_mode=${state.captureMode}`);
  if (state.captureMode === 'screen') await startLiveScreen();
  else openCaptureCard();
}

async function startLiveScreen() {
  if (state.captureInProgress) {
    logOverlay('capture.current_screen.skip already_in_progress=true');
    return;
  }
  if (!(await seeThrough())) {
    await startOnFrozenScreen();
    return;
  }
  logOverlay('capture.current_screen.deferred transparent_live_overlay=true');
  setSourceFrame('', { hidden: false });
  state.screenshotCaptured = false;
  state.workingScreenshot = '';
  state.screenshotFrame = null;
  await resumeOverlay();
  showAnnotatingControls('transparent_live_overlay');
  setStatus(T.statusDrawLive);
  refreshStatus();
}

// Whether the screen below shows through the window; without a compositor it shows black.
async function seeThrough() {
  try {
    return (await invoke('get_overlay_see_through')) !== false;
  } catch {
    return true;
  }
}

// Without a compositor the user would draw over black: the pass runs on a still picture of the
// screen taken now, shown where the live screen would be. When it cannot be taken, the first
// region takes its own picture as over a live screen.
async function startOnFrozenScreen() {
  if (state.stillFrame) {
    await annotateOnStill();
    return;
  }
  logOverlay('capture.current_screen.frozen_snapshot reason=no_compositor');
  state.captureInProgress = true;
  setSourceFrame('', { hidden: false });
  state.screenshotCaptured = false;
  state.workingScreenshot = '';
  state.screenshotFrame = null;
  for (const id of Object.values(CARDS)) $(id).hidden = true;
  setStatus(C.capturing);
  try {
    const frame = await invoke('capture_current_screen_snapshot');
    setSourceFrame(frame, { hidden: false });
    await waitForImage($('screenshot-img'), new Error(E.snapshotLoadFailed));
    logOverlay(`capture.current_screen.frozen_snapshot_ok frame_len=${frame.length} img_w=${$('screenshot-img').naturalWidth} img_h=${$('screenshot-img').naturalHeight}`);
  } catch (error) {
    setSourceFrame('', { hidden: false });
    logOverlay(`capture.current_screen.frozen_snapshot_failed error=${errorText(error).slice(0, 200)}`);
  } finally {
    state.captureInProgress = false;
  }
  await resumeOverlay();
  showAnnotatingControls('frozen_screen_snapshot');
  if (!state.sourceFrame) setStatus(T.statusDrawLive);
  refreshStatus();
}

// The still this launch opened on is the pass's frozen frame: no second capture, and the overlay
// stays up, so the controls and the ready text come in a frame that already holds the picture.
async function annotateOnStill() {
  state.screenshotCaptured = false;
  state.workingScreenshot = '';
  state.screenshotFrame = null;
  if (state.sourceFrame !== state.stillFrame) setSourceFrame(state.stillFrame, { hidden: false });
  const img = $('screenshot-img');
  try {
    await waitForImage(img, new Error(E.snapshotLoadFailed));
  } catch (error) {
    logOverlay(`capture.current_screen.frozen_still_failed error=${errorText(error).slice(0, 200)}`);
    state.stillFrame = '';
    await startOnFrozenScreen();
    return;
  }
  logOverlay(`capture.current_screen.frozen_still reason=no_compositor img_w=${img.naturalWidth} img_h=${img.naturalHeight}`);
  await shownOnScreen();
  showAnnotatingControls('frozen_still');
  refreshStatus();
}

function showAnnotatingControls(reason) {
  setStep('annotating');
  selectRegionTool(true);
  for (const id of Object.values(CARDS)) $(id).hidden = true;
  $('annotation-ui').style.display = 'block';
  $('toolbar').classList.add('shown');
  $('overlay-root').style.pointerEvents = 'auto';
  const img = $('screenshot-img').getBoundingClientRect();
  const toolbar = $('toolbar').getBoundingClientRect();
  logOverlay(`overlay.annotating_controls.ready reason=${reason} step=${state.step} tool=region source_frame=${hasSourceFrame()} img_display=${getComputedStyle($('screenshot-img')).display} img_w=${Math.round(img.width)} img_h=${Math.round(img.height)} toolbar_display=${getComputedStyle($('toolbar')).display} toolbar_w=${Math.round(toolbar.width)} toolbar_h=${Math.round(toolbar.height)}`);
}

async function resumeOverlay() {
  try {
    await invoke('resume_overlay');
  } catch (error) {
    logOverlay(`overlay.resume.failed error=${errorText(error).slice(0, 200)}`);
  }
  await shownOnScreen();
}

// Resolves once the overlay is visible (300 ms at most) and has drawn two frames.
async function shownOnScreen() {
  if (document.visibilityState !== 'visible') {
    await new Promise((resolve) => {
      const done = () => {
        document.removeEventListener('visibilitychange', onChange);
        resolve();
      };
      const onChange = () => document.visibilityState === 'visible' && done();
      document.addEventListener('visibilitychange', onChange);
      setTimeout(done, 300);
    });
  }
  await nextFrame();
  await nextFrame();
  void document.body.offsetHeight;
}

// ---- Closing ----
// Closing waits while a capture runs or a finish is being handed back: the pass stays until the
// finish has settled, so that a failed finish can be tried again.
async function closeOverlay() {
  if (state.captureInProgress || state.finishing) {
    logOverlay(`overlay.close.deferred capture_in_progress=${state.captureInProgress} finishing=${state.finishing}`);
    return;
  }
  try {
    await invoke('hide_overlay');
  } catch (error) {
    logOverlay(`overlay.close.failed error=${errorText(error).slice(0, 200)}`);
    setStatus(C.closeFailed(errorText(error)));
    return;
  }
  state.closeTimer = setTimeout(() => {
    state.closeTimer = null;
    reset();
  }, CLOSE_RESET_MS);
}

async function openSessionBoard() {
  try {
    await invoke('hide_overlay');
  } catch (error) {
    logOverlay(`overlay.close.failed error=${errorText(error).slice(0, 200)}`);
    setStatus(C.closeFailed(errorText(error)));
    return;
  }
  reset();
  invoke('show_session_window').catch((error) => logOverlay(`overlay.session_board.failed error=${errorText(error).slice(0, 200)}`));
}

// ---- Capture-source card ----
function setCaptureMode(mode) {
  state.captureMode = CAPTURE_MODES.includes(mode) ? mode : 'screen';
  for (const button of document.querySelectorAll('#capture-mode-bar button')) {
    const active = button.dataset.captureMode === state.captureMode;
    button.classList.toggle('active', active);
    button.setAttribute('aria-selected', active ? 'true' : 'false');
  }
}

function renderCaptureCard({ permissionHeader = false } = {}) {
  const modeButtons = CAPTURE_MODES.map((mode) => `
    <button id="capture-mode-${mode}" type="button" role="tab" data-capture-mode="${mode}" class="${mode === state.captureMode ? 'active' : ''}" aria-selected="${mode === state.captureMode}">${escapeHtml(C.modes[mode].label)}</button>`).join('');
  $('hud-capture').innerHTML = `
    <button id="capture-back" type="button" class="link">${escapeHtml(C.back)}</button>
    <h2 class="hud-title">${escapeHtml(permissionHeader ? C.permissionTitle : C.title)}</h2>
    <p id="capture-step-sub" class="hud-sub">${escapeHtml(permissionHeader ? C.permissionSub : C.sub)}</p>
    <div id="capture-mode-bar" role="tablist" ${permissionHeader ? 'hidden' : ''}>${modeButtons}</div>
    <div class="capture-toolbar"><button id="capture-refresh" type="button" class="btn" ${permissionHeader ? 'hidden' : ''}>${escapeHtml(C.refresh)}</button></div>
    <div id="capture-list"></div>`;
  for (const button of $('capture-mode-bar').querySelectorAll('button')) {
    button.addEventListener('click', () => {
      setCaptureMode(button.dataset.captureMode);
      $('capture-step-sub').textContent = C.modes[state.captureMode].sub;
      loadSources();
    });
  }
  $('capture-refresh').addEventListener('click', loadSources);
  $('capture-back').addEventListener('click', () => {
    setStep(state.returnStep);
    if (state.returnStep === 'picking') {
      pickerLoad();
      requestSessions();
    }
    refreshStatus();
  });
}

function openCaptureCard() {
  if (state.step !== 'capture-source') {
    state.returnStep = state.step === 'setup' || state.step === 'picking' ? state.step : 'annotating';
  }
  renderCaptureCard();
  setStep('capture-source');
  setStatus(C.statusPick);
  loadSources();
}

let lastSources = null;

async function loadSources() {
  $('capture-list').innerHTML = spinner(C.loading);
  let list;
  try {
    list = await invoke('list_capture_sources');
  } catch (error) {
    await sourcesFailed(errorText(error));
    return;
  }
  lastSources = shapeSources(list);
  renderSources();
}

function renderSources() {
  const mode = state.captureMode;
  const items = lastSources?.[mode] ?? [];
  const container = $('capture-list');
  if (items.length === 0 && screenAccess === 'portal' && C.windowsByChooser[mode]) {
    container.innerHTML = `<div class="picker-empty capture-by-chooser"><p>${escapeHtml(C.windowsByChooser[mode])}</p>
      <button id="capture-portal-pick" type="button" class="btn primary">${escapeHtml(C.pickInChooser)}</button></div>`;
    $('capture-portal-pick').addEventListener('click', (event) => {
      event.stopPropagation();
      useCapturedSource(() => invoke('capture_picked_source', { kind: 'window' }));
    });
    return;
  }
  if (items.length === 0) {
    container.innerHTML = `<div class="picker-empty">${escapeHtml(C.modes[mode].empty)}</div>`;
    return;
  }
  container.innerHTML = items.map((item, index) => {
    const [kind, label, meta] = rowLines(mode, item, C);
    return `<button type="button" class="capture-row capture-row-${mode}" data-index="${index}" title="${escapeHtml(label)}">
      <span class="capture-row-kind">${escapeHtml(kind)}</span>
      <span class="capture-row-label">${escapeHtml(label)}</span>
      <span class="capture-row-meta">${escapeHtml(meta)}</span>
    </button>`;
  }).join('');
  for (const button of container.querySelectorAll('.capture-row')) {
    button.addEventListener('click', () => {
      const item = items[Number(button.dataset.index)];
      captureSource(item?.kind, item?.id);
    });
  }
}

async function captureSource(kind, id) {
  const request = captureRequest(kind, id);
  if (!request) return;
  await useCapturedSource(() => invoke('capture_selected_source', request));
}

// Freezes what `capture` answers (a PNG data URL) as the source frame and starts the region tool.
async function useCapturedSource(capture) {
  state.captureInProgress = true;
  setStatus(C.capturing);
  try {
    const dataUrl = await capture();
    setSourceFrame(dataUrl, { hidden: false });
    await waitForImage($('screenshot-img'), new Error(E.snapshotLoadFailed)).catch(() => {});
    state.screenshotCaptured = false;
    state.workingScreenshot = '';
    state.screenshotFrame = null;
    setStep('annotating');
    selectRegionTool(true);
    refreshStatus();
  } catch (error) {
    const text = errorText(error);
    setStatus(isPermissionError(text) ? C.captureBlocked : C.captureFailed(text));
  } finally {
    state.captureInProgress = false;
  }
}

async function sourcesFailed(text) {
  logOverlay(`capture_sources.error msg=${text.slice(0, 200)}`);
  if (isPermissionError(text) && !text.includes('ERR_SCREEN_RECORDING_NOT_GRANTED')) {
    logOverlay('capture_sources.permission_denied — hiding overlay for TCC dialog');
    await hideForSystemDialog('load_capture_sources_permission_denied');
  }
  const granted = await invoke('get_screen_capture_permission').catch(() => false);
  const diagnostics = await invoke('get_screen_capture_diagnostics').catch(() => null);
  renderPanel(choosePanel(text, granted === true, diagnostics), { text, diagnostics });
}

// Markup of [text, bold] pieces.
function pieces(parts) {
  return parts.map(([text, bold]) => (bold ? `<strong>${escapeHtml(text)}</strong>` : escapeHtml(text))).join('');
}

function diagLine(heading, diagnostics, meta) {
  return `<div class="capture-perm-diag"><strong>${escapeHtml(heading)}</strong><code>${escapeHtml(diagnostics.executable_path ?? '')}</code><span>${escapeHtml(meta)}</span></div>`;
}

const BUTTONS = {
  retry: (label = C.refresh) => `<button id="capture-retry-after-perm" type="button" class="btn primary">${escapeHtml(label)}</button>`,
  ask: () => `<button id="capture-request-access" type="button" class="btn">${escapeHtml(C.askDesktop)}</button>`,
  settings: () => `<button id="capture-open-screen-settings" type="button" class="btn">${escapeHtml(C.openSettings)}</button>`,
  reveal: () => `<button id="capture-reveal-binary" type="button" class="btn">${escapeHtml(C.revealBinary)}</button>`,
};

// The permission panels: their text, their buttons, and the reason their settings button gives.
const PANELS = {
  gate: {
    html: () => `<p class="lead">${escapeHtml(C.gateLead)}</p><p>${escapeHtml(C.gateDetail)}</p><p class="tip">${escapeHtml(C.gateTip)}</p>`,
    buttons: () => [BUTTONS.retry(C.refreshPermission), BUTTONS.ask(), BUTTONS.settings()],
  },
  denied: {
    html: () => `<p class="lead">${escapeHtml(C.deniedLead)}</p><p>${pieces(C.deniedDetail)}</p><p class="tip">${pieces(C.deniedTip)}</p>`,
    buttons: () => [BUTTONS.retry(), BUTTONS.ask(), BUTTONS.settings()],
    settingsReason: 'open_screen_capture_settings_from_annotation_gate',
  },
  'no-sources': {
    html: (d) => `<p class="lead">${escapeHtml(C.noSourcesLead)}</p>`
      + (d ? diagLine(C.thisProcess, d, C.noSourcesMeta(d.preflight, d.probe)) : '')
      + `<p>${pieces(C.noSourcesDetail)}</p><p class="tip">${escapeHtml(C.noSourcesTip)}</p>`,
    buttons: (d) => [BUTTONS.retry(), BUTTONS.ask(), BUTTONS.settings(), ...(d?.executable_path ? [BUTTONS.reveal()] : [])],
  },
  'refused-waiting': {
    html: (d) => `<p class="lead">${escapeHtml(C.waitingLead)}</p>${diagLine(C.runningBinary, d, C.waitingMeta(d.preflight, d.probe, d.bundle_identifier))}`
      + `<p>${escapeHtml(C.waitingDetail1)}</p><p>${escapeHtml(C.waitingDetail2)}</p><p class="tip">${escapeHtml(C.waitingTip)}</p>`,
    buttons: () => [BUTTONS.retry(), BUTTONS.ask(), BUTTONS.settings()],
  },
  refused: {
    html: (d) => `<p class="lead">${escapeHtml(C.refusedLead)}</p>`
      + (d ? diagLine(C.runningBinary, d, C.waitingMeta(d.preflight, d.probe, d.bundle_identifier)) : '')
      + `<p>${escapeHtml(C.refusedDetail)}</p>`,
    buttons: () => [BUTTONS.retry(), BUTTONS.settings()],
  },
};

// Any other failure to list sources: what it said, and a way to try again.
function renderGenericPanel(text) {
  $('capture-list').innerHTML = `<div class="capture-error-generic capture-perm-panel">
    <p class="lead">${escapeHtml(C.genericLead)}</p><p>${escapeHtml(text)}</p><p class="tip">${escapeHtml(C.genericTip)}</p>
    <div class="capture-perm-buttons"><button id="capture-retry-generic" type="button" class="btn primary">${escapeHtml(C.tryAgain)}</button></div></div>`;
  $('capture-retry-generic').addEventListener('click', (event) => {
    event.stopPropagation();
    loadSources();
  });
}

function renderPanel(kind, { text = '', diagnostics = null, gateReason = '' } = {}) {
  const panel = PANELS[kind];
  if (!panel) {
    renderGenericPanel(text);
    return;
  }
  const d = diagnostics;
  $('capture-list').innerHTML = `<div class="capture-perm-panel capture-perm-${kind}">${panel.html(d)}<div class="capture-perm-buttons">${panel.buttons(d).join('')}</div></div>`;
  const wire = (id, action) => $(id)?.addEventListener('click', (event) => {
    event.stopPropagation();
    action();
  });
  wire('capture-retry-after-perm', () => (kind === 'gate' ? enterAnnotation(`retry_after_permission_gate:${gateReason}`) : loadSources()));
  wire('capture-request-access', askDesktop);
  wire('capture-open-screen-settings', () => openSettings(panel.settingsReason ?? 'open_screen_capture_settings'));
  wire('capture-reveal-binary', () => invoke('reveal_in_finder', { path: d.executable_path }).catch(() => setStatus(C.revealFailed)));
}

function showGatePanel(reason) {
  state.returnStep = state.targetSessionId ? 'picking' : 'setup';
  renderCaptureCard({ permissionHeader: true });
  setStep('capture-source');
  setStatus(C.gateStatus);
  renderPanel('gate', { gateReason: reason });
}

async function hideForSystemDialog(reason) {
  logOverlay(`permission.ui.hide_overlay reason=${reason}`);
  try {
    await invoke('hide_overlay');
    await sleep(SYSTEM_DIALOG_WAIT_MS);
  } catch (error) {
    logOverlay(`permission.ui.hide_overlay_failed reason=${reason} error=${errorText(error)}`);
  }
}

// The platform layer has no request of its own here; the back end's request is the one.
async function askDesktop() {
  setStatus(C.asking);
  await hideForSystemDialog('request_screen_capture_permission');
  try {
    await invoke('request_screen_capture_permission');
    setStatus(C.askedResult);
  } catch (error) {
    logOverlay(`permission.request.failed error=${errorText(error)}`);
    setStatus(C.requestFailed(errorText(error)));
  }
  // The overlay comes back with the answer rather than stay hidden.
  await invoke('show_window').catch((error) => logOverlay(`permission.request.show_failed error=${errorText(error)}`));
}

async function openSettings(reason) {
  setStatus(C.openingSettings);
  await hideForSystemDialog(reason);
  try {
    await invoke('open_screen_capture_settings');
  } catch (error) {
    logOverlay(`permission.settings.open.failed error=${errorText(error)}`);
    setStatus(C.settingsFailed);
  }
}

// ---- Editor: drawing ----
function isUiTarget(target) {
  return Boolean(target?.closest?.('#toolbar, #note-panel, #session-banner, .hud-card, .ann-delete'));
}

function onPointerDown(event) {
  if (state.step !== 'annotating' || isUiTarget(event.target)) return;
  const hit = hitTest(state.annotations, event.clientX, event.clientY);
  if (hit) {
    if (event.button !== 0) return;
    const annotation = state.annotations.find((a) => a.id === hit.id);
    state.drag = {
      id: hit.id,
      mode: hit.mode,
      handle: hit.handle ?? null,
      pointerId: event.pointerId,
      x0: event.clientX,
      y0: event.clientY,
      start: annotationBox(annotation),
    };
    $('overlay-root').setPointerCapture?.(event.pointerId);
    event.preventDefault();
    return;
  }
  if (!startsBand(event.button)) return;
  event.preventDefault();
  state.band = { pointerId: event.pointerId, x0: event.clientX, y0: event.clientY };
  try {
    $('overlay-root').setPointerCapture(event.pointerId);
  } catch {
    // the pointer is gone already
  }
  showBand(bandRect(event.clientX, event.clientY, event.clientX, event.clientY));
}

function showBand(box) {
  const rect = $('sel-rect');
  rect.style.display = 'block';
  rect.style.left = `${box.left}px`;
  rect.style.top = `${box.top}px`;
  rect.style.width = `${box.width}px`;
  rect.style.height = `${box.height}px`;
}

function onPointerMove(event) {
  if (state.band && event.pointerId === state.band.pointerId) {
    showBand(bandRect(state.band.x0, state.band.y0, event.clientX, event.clientY));
    return;
  }
  const drag = state.drag;
  if (!drag || event.pointerId !== drag.pointerId) return;
  applyDrag(drag, event.clientX - drag.x0, event.clientY - drag.y0);
}

function applyDrag(drag, dx, dy) {
  const annotation = state.annotations.find((a) => a.id === drag.id);
  if (!annotation) return;
  const box = drag.mode === 'move' ? moveBox(drag.start, dx, dy) : resizeBox(drag.start, drag.handle, dx, dy);
  const clamped = clampToView(box);
  Object.assign(annotation, { x: clamped.left + clamped.width / 2, y: clamped.top + clamped.height / 2, width: clamped.width, height: clamped.height });
  applyGeometry(annotation);
}

function onPointerUp(event) {
  if (state.band && event.pointerId === state.band.pointerId) {
    const { x0, y0 } = state.band;
    state.band = null;
    $('sel-rect').style.display = 'none';
    const dx = event.clientX - x0;
    const dy = event.clientY - y0;
    if (isRegionDrag(dx, dy)) placeRegion(bandRect(x0, y0, event.clientX, event.clientY));
    return;
  }
  const drag = state.drag;
  if (!drag || event.pointerId !== drag.pointerId) return;
  applyDrag(drag, event.clientX - drag.x0, event.clientY - drag.y0);
  state.drag = null;
  selectAnnotation(drag.id);
}

// ---- Editor: placing a region ----
async function placeRegion(rawBox) {
  const refusal = placementRefusal({
    drawn: state.annotations.length,
    existing: currentExisting(),
    target: state.targetSessionId,
    name: state.name,
  }, E);
  if (refusal) {
    setStatus(refusal);
    return;
  }
  if (state.captureInProgress) return;
  const box = clampToView(rawBox);
  const record = newRegion(box, state.annotations.length + 1);
  lookUpElement(record, box);
  if (!state.screenshotCaptured) {
    const ok = await firstRegionCrop(record, rawBox);
    const summary = screenshotSummary(state.workingScreenshot);
    if (!ok) {
      logPipeline('annotation_blocked_missing_screenshot', { ann_id: record.id, ann_number: record.number, screenshotCaptured: state.screenshotCaptured, screenshot_kind: summary.kind });
      await resumeOverlay();
      refreshStatus();
      return;
    }
    // The snapshot may have brought an image rectangle: clamp into it.
    Object.assign(record, newRegion(clampToView(rawBox), record.number), { id: record.id, timestamp: record.timestamp });
    logPipeline('annotation_created', { ann_id: record.id, ann_number: record.number, kind: record.kind, screenshotCaptured: state.screenshotCaptured, screenshot_kind: summary.kind });
    state.annotations.push(record);
    drawAnnotation(record);
    await resumeOverlay();
    selectAnnotation(record.id);
    refreshStatus();
    return;
  }
  state.annotations.push(record);
  drawAnnotation(record);
  selectAnnotation(record.id);
  refreshStatus();
}

// The accessible element under the region's centre, asked while the overlay is still up (the
// screen changes after). Placing the region does not wait for it; an answer that comes after the
// pass was filed is dropped. A busy desktop may not answer within a lookup's budget: it is asked
// again a little later, while the region is still part of the pass.
const ELEMENT_LOOKUP_TRIES = 3;
const ELEMENT_LOOKUP_RETRY_MS = 250;

let editorGeneration = 0;  // counts the passes cleared, so that a late retry knows its pass ended

function lookUpElement(record, box, attempt = 1) {
  const generation = editorGeneration;
  const x = Math.round((screenX + box.left + box.width / 2) * devicePixelRatio);
  const y = Math.round((screenY + box.top + box.height / 2) * devicePixelRatio);
  invoke('element_at_point', { x, y }).then((found) => {
    const line = found?.element;
    if (typeof line === 'string' && line !== '') {
      record.element = line;
    } else if (found?.outOfTime === true && attempt < ELEMENT_LOOKUP_TRIES) {
      setTimeout(() => {
        if (generation === editorGeneration) lookUpElement(record, box, attempt + 1);
      }, ELEMENT_LOOKUP_RETRY_MS);
    }
  }, (error) => logPipeline('element_lookup_failed', { ann_id: record.id, error: String(error).slice(0, 200) }));
}

async function firstRegionCrop(record, rawBox) {
  state.captureInProgress = true;
  setStatus(E.preparingCrop);
  try {
    let frame = null;  // the live screen, kept by the back end: only the crop crosses the bridge
    if (!state.sourceFrame) {
      logPipeline('place_region_source_frame_capture_start', { reason: 'transparent_live_overlay_without_snapshot', ann_id: record.id });
      frame = await invoke('capture_current_screen_frame');
      logPipeline('place_region_source_frame_capture_ok', { ann_id: record.id, frame_kind: 'kept_frame', frame_len: 0, frame_w: frame.width, frame_h: frame.height });
    } else {
      await waitForImage($('screenshot-img'), new Error(E.snapshotLoadFailed));
    }
    const img = $('screenshot-img');
    const vv = window.visualViewport;
    logPipeline('place_region_capture_start', {
      ann_id: record.id, raw_left: rawBox.left, raw_top: rawBox.top, raw_w: rawBox.width, raw_h: rawBox.height,
      innerW: innerWidth, innerH: innerHeight, dpr: devicePixelRatio, screenX, screenY,
      ...(vv ? { vvW: vv.width, vvH: vv.height, vvOffX: vv.offsetLeft, vvOffY: vv.offsetTop, vvScale: vv.scale } : {}),
    });
    const box = clampToView(rawBox);
    const displayed = imageRect() ?? { left: 0, top: 0, width: innerWidth, height: innerHeight };
    const naturalWidth = frame ? frame.width : img.naturalWidth;
    const naturalHeight = frame ? frame.height : img.naturalHeight;
    const mapped = mapBoxToImage(box, naturalWidth, naturalHeight, displayed);
    logPipeline('place_region_crop_box', { left: box.left, top: box.top, width: box.width, height: box.height, img_sx: mapped.sx, img_sy: mapped.sy, img_sw: mapped.sw, img_sh: mapped.sh });
    let dataUrl;
    if (frame) {
      const { cx, cy, cw, ch } = cropRect(mapped, naturalWidth, naturalHeight);
      dataUrl = await invoke('crop_current_screen_frame', { x: cx, y: cy, width: cw, height: ch });
      state.frameKept = true;
    } else {
      dataUrl = await cropImage(state.sourceFrame, mapped);
    }
    const summary = screenshotSummary(dataUrl);
    logPipeline('place_region_capture_ok', { data_kind: summary.kind, data_len: summary.len });
    state.workingScreenshot = dataUrl;
    state.screenshotFrame = { displayed, naturalWidth, naturalHeight, crop: cropRect(mapped, naturalWidth, naturalHeight) };
    state.screenshotCaptured = true;
    return true;
  } catch (error) {
    const text = errorText(error);
    logPipeline('place_region_capture_failed', { error: text.slice(0, 300) });
    setStatus(E.cropFailed(text));
    return false;
  } finally {
    state.captureInProgress = false;
  }
}

async function cropImage(source, mapped) {
  const img = new Image();
  img.src = source;
  try {
    await img.decode();
  } catch {
    if (!img.naturalWidth) throw new Error(E.imageLoadFailed);
  }
  const W = img.naturalWidth;
  const H = img.naturalHeight;
  const { cx, cy, cw, ch } = cropRect(mapped, W, H);
  const canvas = document.createElement('canvas');
  canvas.width = cw;
  canvas.height = ch;
  const context = canvas.getContext('2d');
  if (!context) throw new Error(E.noContext);
  context.drawImage(img, cx, cy, cw, ch, 0, 0, cw, ch);
  return canvas.toDataURL('image/png');
}

// ---- Editor: drawn annotations ----
function drawAnnotation(annotation) {
  const layer = $('annotations');
  const id = escapeHtml(annotation.id);
  const handles = HANDLE_DIRECTIONS.map((dir) => `<div id="h_${id}_${dir}" class="ann-handle ${dir}" data-dir="${dir}"></div>`).join('');
  layer.insertAdjacentHTML('beforeend', `
    <div id="hl_${id}" class="ann-highlight ann-region" data-ann-id="${id}">${handles}</div>
    <div id="pin_${id}" class="ann-pin" data-ann-id="${id}">${annotation.number}</div>
    <button type="button" class="ann-delete" data-ann-id="${id}" title="${escapeHtml(E.deleteTooltip)}">${escapeHtml(E.deleteSymbol)}</button>`);
  const del = layer.querySelector(`.ann-delete[data-ann-id="${CSS.escape(annotation.id)}"]`);
  del.addEventListener('pointerdown', (event) => event.stopPropagation());
  del.addEventListener('click', (event) => {
    event.stopPropagation();
    removeAnnotation(annotation.id);
  });
  applyGeometry(annotation);
}

function applyGeometry(annotation) {
  const box = clampToView(annotationBox(annotation));
  Object.assign(annotation, { x: box.left + box.width / 2, y: box.top + box.height / 2, width: box.width, height: box.height });
  const highlight = document.getElementById(`hl_${annotation.id}`);
  if (!highlight) return;
  Object.assign(highlight.style, { left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px` });
  const offsets = handleOffsets(box.width, box.height);
  for (const dir of HANDLE_DIRECTIONS) {
    const handle = document.getElementById(`h_${annotation.id}_${dir}`);
    handle.style.left = `${offsets[dir][0]}px`;
    handle.style.top = `${offsets[dir][1]}px`;
  }
  const pin = document.getElementById(`pin_${annotation.id}`);
  pin.style.left = `${annotation.x}px`;
  pin.style.top = `${annotation.y}px`;
  const del = $('annotations').querySelector(`.ann-delete[data-ann-id="${CSS.escape(annotation.id)}"]`);
  const centre = deleteButtonCentre(box);
  del.style.left = `${centre.x}px`;
  del.style.top = `${centre.y}px`;
  refreshActive();
  if (state.selectedId === annotation.id) {
    positionNotePanel(annotation);
    drawConnector(annotation);
  }
}

function refreshActive() {
  for (const element of document.querySelectorAll('.ann-pin, .ann-highlight')) {
    const id = element.id.replace(/^(pin_|hl_)/, '');
    element.classList.toggle('active', id === state.selectedId);
  }
}

function annotationLog(annotation) {
  return { ann_id: annotation.id, ann_number: annotation.number, kind: annotation.kind, text_len: annotation.text.length, tag_count: annotation.tags.length };
}

function selectAnnotation(id) {
  const annotation = state.annotations.find((a) => a.id === id);
  if (!annotation) return;
  logPipeline('annotation_selected', annotationLog(annotation));
  state.selectedId = id;
  refreshActive();
  openNotePanel(annotation);
}

function removeAnnotation(id) {
  if (state.selectedId === id) closeNotePanel();
  state.annotations = deleteAnnotation(state.annotations, id);
  $('annotations').innerHTML = '';
  for (const annotation of state.annotations) drawAnnotation(annotation);
  const selected = state.annotations.find((a) => a.id === state.selectedId);
  if (selected) openNotePanel(selected);
  else closeNotePanel();
  refreshStatus();
  setStatus(E.deleted);
}

function clearEditor() {
  editorGeneration += 1;
  state.annotations = [];
  state.selectedId = null;
  $('annotations').innerHTML = '';
  $('connectors').innerHTML = '';
  closeNotePanel();
}

// Drops the pass's regions and its picture, so that the next pass starts from the live screen.
function clearEditingPass() {
  clearEditor();
  state.screenshotCaptured = false;
  state.workingScreenshot = '';
  state.screenshotFrame = null;
  setSourceFrame('', { hidden: false });
}

// ---- Note panel ----
function renderNotePanel(annotation = null) {
  const panel = $('note-panel');
  const header = (title, subtitle) => `<div class="note-header"><div><div id="note-title">${escapeHtml(title)}</div><div id="note-subtitle">${escapeHtml(subtitle)}</div></div><button id="note-close" type="button" aria-label="Close">×</button></div>`;
  if (!annotation) {
    panel.innerHTML = `${header(E.noteDefaultTitle, E.noteDefaultSubtitle)}<div id="note-body">${escapeHtml(E.noteEmptyBody)}</div>`;
  } else {
    const chips = E.tags.map((tag) => `<button type="button" class="chip${annotation.tags.includes(tag) ? ' active' : ''}" data-tag="${escapeHtml(tag)}">${escapeHtml(tag)}</button>`).join('');
    panel.innerHTML = `${header(E.noteTitle(annotation.number), E.noteSubtitle)}
      <div id="note-body">
        <label for="note-ta">${escapeHtml(E.noteLabel)}</label>
        <textarea id="note-ta" placeholder="${escapeHtml(E.notePlaceholder)}">${escapeHtml(annotation.text)}</textarea>
        <label>${escapeHtml(E.tagsLabel)}</label>
        <div class="chips">${chips}</div>
        <button id="save-ann" type="button" class="btn primary">${escapeHtml(E.saveNote)}</button>
      </div>`;
    const textarea = $('note-ta');
    textarea.addEventListener('input', () => {
      annotation.text = textarea.value;
    });
    textarea.addEventListener('keydown', (event) => {
      event.stopPropagation();
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        saveNote(annotation);
      }
    });
    for (const chip of panel.querySelectorAll('.chip')) {
      chip.addEventListener('click', () => {
        annotation.tags = toggleTag(annotation.tags, chip.dataset.tag);
        chip.classList.toggle('active', annotation.tags.includes(chip.dataset.tag));
      });
    }
    $('save-ann').addEventListener('click', () => saveNote(annotation));
  }
  $('note-close').addEventListener('click', closeNotePanel);
}

function openNotePanel(annotation) {
  logPipeline('note_panel_open', annotationLog(annotation));
  renderNotePanel(annotation);
  const panel = $('note-panel');
  panel.classList.add('open');
  positionNotePanel(annotation);
  // Focused at once, so that keys typed before the next frame is drawn land in the note.
  $('note-ta')?.focus({ preventScroll: true });
  requestAnimationFrame(() => drawConnector(annotation));
}

function positionNotePanel(annotation) {
  const panel = $('note-panel');
  const box = annotationBox(annotation);
  const width = panel.offsetWidth || 300;
  const height = panel.offsetHeight || 260;
  let left = box.left + box.width + 28;
  if (left + width > innerWidth - 12) left = Math.max(12, box.left - width - 28);
  const top = Math.min(Math.max(box.top, 72), Math.max(72, innerHeight - height - 80));
  panel.style.left = `${left}px`;
  panel.style.top = `${top}px`;
}

function closeNotePanel() {
  state.selectedId = null;
  $('connectors').innerHTML = '';
  $('note-panel').classList.remove('open');
  renderNotePanel();
  refreshActive();
}

// One line, from the selected pin to the note panel.
function drawConnector(annotation) {
  $('connectors').innerHTML = '';
  const panel = $('note-panel');
  const pin = document.getElementById(`pin_${annotation.id}`);
  if (!panel.classList.contains('open') || !pin) return;
  const panelBox = panel.getBoundingClientRect();
  const line = document.createElementNS('http://www.w3.org/2000/svg', 'line');
  line.id = `ln_${annotation.id}`;
  line.setAttribute('x1', annotation.x);
  line.setAttribute('y1', annotation.y);
  line.setAttribute('x2', panelBox.left);
  line.setAttribute('y2', panelBox.top + 28);
  line.setAttribute('stroke', '#0f6dfd');
  line.setAttribute('stroke-width', '1.5');
  line.setAttribute('stroke-dasharray', '5,4');
  line.setAttribute('opacity', '0.6');
  $('connectors').appendChild(line);
}

function saveNote(annotation) {
  const trimmed = annotation.text.trim();
  if (!trimmed) {
    setStatus(E.noteMissing(annotation.number));
    return;
  }
  logPipeline('note_saved', { ann_id: annotation.id, ann_number: annotation.number, text_len: trimmed.length, tag_count: annotation.tags.length });
  const button = $('save-ann');
  button.textContent = E.saveNoteDone;
  button.classList.add('saved');
  setTimeout(() => {
    if (button.isConnected) {
      button.textContent = E.saveNote;
      button.classList.remove('saved');
    }
    if (state.selectedId === annotation.id) closeNotePanel();
    setStatus(E.noteSaved(annotation.number));
    refreshPillTooltip();
  }, 400);
}

// ---- Hand-back ----
// Says why the pass cannot be handed back yet and shows where to fix it; true when it cannot.
function refuseFinish() {
  const refusal = finishRefusal({
    annotations: state.annotations,
    screenshot: state.workingScreenshot,
    target: state.targetSessionId,
    name: state.name,
    about: state.about,
    existing: currentExisting(),
  }, E);
  if (!refusal) return false;
  if (refusal.kind === 'close') {
    closeOverlay();
    return true;
  }
  if (refusal.kind === 'note') selectAnnotation(refusal.id);
  if (refusal.kind === 'screenshot') {
    logPipeline('save_all_blocked_missing_screenshot', { annotation_count: state.annotations.length, screenshotCaptured: state.screenshotCaptured, screenshot_kind: screenshotSummary(state.workingScreenshot).kind });
  }
  setStatus(refusal.message);
  if (refusal.kind === 'setup') {
    setStep('setup');
    setTimeout(() => $('setup-name')?.focus(), 50);
  }
  return true;
}

// The pass's screenshot as a file in the screenshots folder, or inline when it cannot be stored.
async function persistPassScreenshot(traceId) {
  const current = screenshotSummary(state.workingScreenshot);
  logPipeline('finish_persist_branch', { trace_id: traceId, screenshotCaptured: state.screenshotCaptured, current_kind: current.kind, current_len: current.len, will_try_disk_persist: true });
  try {
    const screenshotUrl = await invoke('persist_annotation_screenshot', { dataUrl: state.workingScreenshot });
    const stored = screenshotSummary(screenshotUrl);
    logPipeline('finish_persist_ok', { trace_id: traceId, result_kind: stored.kind, result_len: stored.len });
    return screenshotUrl;
  } catch (error) {
    console.warn('[Pinlo] persist_annotation_screenshot failed; falling back to inline payload');
    const screenshotUrl = state.workingScreenshot;
    logPipeline('finish_persist_fallback_inline', { trace_id: traceId, err: errorText(error).slice(0, 200), inline_len: screenshotUrl.length });
    return screenshotUrl;
  }
}

// An annotation as handed back: with where its region lies in the stored screenshot, when it
// meets it (its text is read there).
function withScreenshotBox(annotation) {
  const handed = { ...annotation, tags: [...annotation.tags] };
  const box = boxInScreenshot(annotationBox(annotation), state.screenshotFrame);
  if (box) handed.screenshotBox = box;
  return handed;
}

// Hands the pass's annotations and screenshot to the workspace; resolves to how many were handed.
async function handBackAnnotations() {
  const traceId = makeId('save');
  logPipeline('save_all_start', {
    trace_id: traceId, annotation_count: state.annotations.length, target_session_id: targetLabel(),
    has_new_session_name: Boolean(state.name), has_new_session_about: Boolean(state.about),
    source_frame: hasSourceFrame(), screenshot_captured: state.screenshotCaptured,
  });
  const screenshotUrl = await persistPassScreenshot(traceId);
  const payload = {
    annotations: state.annotations.map(withScreenshotBox),
    targetSessionId: state.targetSessionId,
    newSessionName: state.name,
    newSessionAbout: state.about,
    localFolder: state.localFolder,
    githubRepo: state.githubRepo,
    screenshotUrl,
    saveTraceId: traceId,
  };
  const sent = screenshotSummary(screenshotUrl);
  console.log(`[pinlo-ui] ${JSON.stringify({ event: 'overlay_save_all', annotationCount: payload.annotations.length, hasScreenshot: Boolean(screenshotUrl), screenshot_kind: sent.kind, screenshot_len: sent.len, targetSessionId: payload.targetSessionId ?? null, traceId })}`);
  logPipeline('finish_invoke_finish_annotations', { trace_id: traceId, annotation_count: payload.annotations.length, screenshot_kind: sent.kind, screenshot_len: sent.len, first_ann_id: payload.annotations[0]?.id ?? 'none' });
  const filed = waitForFiled(traceId);
  try {
    await invoke('finish_annotations', { payload });
  } catch (error) {
    filed.cancel();
    throw error;
  }
  logPipeline('finish_annotations_ok', { trace_id: traceId, annotation_count: payload.annotations.length, screenshot_kind: sent.kind, screenshot_len: sent.len });
  return { count: payload.annotations.length, filed };
}

// The workspace's word on what it filed of the pass `traceId`: resolves to its outcome, or to
// null when it has not answered within FILED_WAIT_MS (a later answer still updates the card).
const filedWaiters = new Map();
function waitForFiled(traceId) {
  let timer = null;
  const promise = new Promise((resolve) => {
    filedWaiters.set(traceId, resolve);
    timer = setTimeout(() => {
      filedWaiters.delete(traceId);
      resolve(null);
    }, FILED_WAIT_MS);
  });
  return {
    promise,
    traceId,
    cancel: () => {
      clearTimeout(timer);
      filedWaiters.delete(traceId);
    },
  };
}

let savedTrace = null;
function onAnnotationsFiled(outcome) {
  const trace = outcome?.saveTraceId;
  logOverlay(`saved.filed trace_id=${trace} kept=${outcome?.kept?.length ?? 'na'} dropped=${outcome?.dropped?.length ?? 'na'} error=${outcome?.error ? 'yes' : 'no'}`);
  const waiter = filedWaiters.get(trace);
  if (waiter) {
    filedWaiters.delete(trace);
    waiter(outcome);
    return;
  }
  if (trace === savedTrace && state.step === 'saved') {
    state.savedOutcome = outcome;
    renderSavedCard();
    return;
  }
  // The card that would have said it is gone: when the overlay is closed, the session screen,
  // which shows what was not filed, comes up instead.
  if (outcome?.error || outcome?.dropped?.length > 0) {
    invoke('is_window_visible').then((visible) => {
      if (visible) return;
      logOverlay(`saved.filed_late trace_id=${trace} shown_in=session_window`);
      return invoke('show_session_window');
    }).catch((error) => logOverlay(`saved.filed_late_failed error=${errorText(error).slice(0, 200)}`));
  }
}

function showSaved(count, outcome, traceId) {
  state.savedLabel = state.name || T.savedCurrentSession;
  state.savedCount = count;
  state.savedOutcome = outcome;
  savedTrace = traceId;
  clearEditingPass();
  $('sel-rect').style.display = 'none';
  const button = $('tool-save');
  button.disabled = false;
  button.textContent = T.finishLabel;
  renderSavedCard();
  setStep('saved');
}

function showFinishFailed(error, previousLabel) {
  const text = errorText(error);
  logPipeline('save_all_failed', { error: text.slice(0, 400) });
  console.error('[Pinlo] Error in saveAll():', error);
  setStatus(E.finishError(text));
  refreshPillTooltip();
  const button = $('tool-save');
  button.disabled = false;
  button.textContent = previousLabel;
}

async function finish() {
  if (state.finishing) return;
  if (state.annotations.length > 0 && !state.targetSessionId) refreshSetup();
  if (refuseFinish()) return;
  state.finishing = true;
  const button = $('tool-save');
  const previousLabel = button.textContent;
  button.disabled = true;
  button.innerHTML = spinner(T.finishBusy);
  try {
    const { count, filed } = await handBackAnnotations();
    const outcome = await filed.promise;
    showSaved(count, outcome, filed.traceId);
  } catch (error) {
    showFinishFailed(error, previousLabel);
  } finally {
    state.finishing = false;
  }
}

// The saved card's summary: what the workspace filed, which annotations it could not file, or
// that it has not answered yet.
function savedSummary() {
  const outcome = state.savedOutcome;
  if (!outcome) return { sub: T.savedFiling, warning: '' };
  if (outcome.error) return { sub: T.savedAdded(0), warning: T.savedFileFailed(outcome.error) };
  const kept = Array.isArray(outcome.kept) ? outcome.kept : [];
  const dropped = Array.isArray(outcome.dropped) ? outcome.dropped : [];
  if (dropped.length === 0) return { sub: T.savedAdded(kept.length), warning: '' };
  return {
    sub: T.savedAddedSome(kept.length, kept.length + dropped.length),
    warning: T.savedNotFiled(kept, dropped, outcome.maxAnnotations ?? MAX_ANNOTATIONS_PER_SESSION),
  };
}

function renderSavedCard() {
  const summary = savedSummary();
  $('hud-saved').innerHTML = `
    <h2 class="hud-title">${escapeHtml(T.savedTitle)}</h2>
    <p id="saved-step-sub" class="hud-sub"><strong>${escapeHtml(state.savedLabel)}</strong>${escapeHtml(summary.sub)}</p>
    <p id="saved-step-warning" class="hud-sub hud-warning" role="alert" ${summary.warning ? '' : 'hidden'}>${escapeHtml(summary.warning)}</p>
    <p id="saved-step-hint" class="hud-sub">${escapeHtml(T.savedHintBefore)}<strong>${escapeHtml(T.savedHintBold)}</strong>${escapeHtml(T.savedHintAfter)}</p>
    <div class="hud-actions">
      <button id="saved-close" type="button" class="btn">${escapeHtml(T.savedClose)}</button>
      <button id="saved-more" type="button" class="btn">${escapeHtml(T.savedMore)}</button>
      <button id="saved-open-session" type="button" class="btn primary">${escapeHtml(T.savedOpenSession)}</button>
    </div>`;
  $('saved-close').addEventListener('click', () => closeOverlay());
  $('saved-more').addEventListener('click', () => {
    clearEditingPass();
    requestSessions();
    enterAnnotation('saved_more');
  });
  $('saved-open-session').addEventListener('click', openSessionBoard);
}

// ---- Keyboard, blur, start ----
function onKeyDown(event) {
  if (event.key === 'Escape') {
    if (!state.captureInProgress && !state.finishing) {
      event.preventDefault();
      closeOverlay();
    }
    return;
  }
  if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
    event.preventDefault();
    finish();
  }
}

function onBlur() {
  if (state.step === 'annotating' && !state.band && !state.captureInProgress && state.annotations.length === 0) {
    invoke('suspend_overlay').catch(() => {});
  }
}

function start() {
  buildPage();
  setDockOffset();
  setStep('annotating');
  pickerLoad();
  refreshSetup();
  addEventListener('resize', setDockOffset);
  const root = $('overlay-root');
  root.addEventListener('pointerdown', onPointerDown);
  root.addEventListener('pointermove', onPointerMove);
  root.addEventListener('pointerup', onPointerUp);
  root.addEventListener('pointercancel', onPointerUp);
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  document.addEventListener('keydown', onKeyDown);
  addEventListener('blur', onBlur);
  // The back end maps the overlay unseen at start until its first frames are drawn; frames are
  // only drawn while it is mapped. They hold the picker card, whose first drawing is most of a
  // first press's wait; the card goes again unless a launch has come meanwhile.
  const reportDrawn = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    if (state.step !== 'picking') $(CARDS.picking).hidden = true;
    invoke('overlay_frame_drawn').catch((error) => logOverlay(`overlay.frame_drawn.failed error=${errorText(error).slice(0, 200)}`));
  }));
  $(CARDS.picking).hidden = false;
  reportDrawn();
  document.addEventListener('visibilitychange', () => document.visibilityState === 'visible' && reportDrawn());
  logOverlay('Initializing event listeners');
  try {
    listen('sessions-list', ({ payload }) => {
      const rows = Array.isArray(payload) ? payload : [];
      logOverlay(`picker.sessions_list.received count=${rows.length} ids=${pickerIdList(rows)}`);
      writePageCache(rows);
      renderPicker(rows);
    });
    listen('overlay-still', ({ payload }) => {
      state.stillKey = typeof payload?.key === 'string' ? payload.key : '';
    });
    listen('overlay-will-show', ({ payload }) => onOverlayWillShow(payload));
    listen('annotations-filed', ({ payload }) => onAnnotationsFiled(payload));
    logOverlay('Event listeners ready');
  } catch (error) {
    logOverlay(`Error initializing listeners: ${errorText(error)}`);
  }
  invoke('get_screen_access_kind').then((kind) => {
    screenAccess = kind;
    C = screenAccessTexts(CAPTURE_TEXTS, { portal: CAPTURE_PORTAL_TEXTS }, kind);
  }, (error) => logOverlay(`screen_access.kind_failed error=${errorText(error).slice(0, 200)}`));
  document.documentElement.dataset.pinloReady = 'true';
}

start();
