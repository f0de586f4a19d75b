// The overlay page's entry module: builds the page, wires its events and owns a launch, its
// reset and closing. The cards, the editor and the hand-back live in the modules beside it;
// state.js owns the page's state.
import { invoke, listen } from '../shared/bridge.js';
import { logOverlay } from '../shared/page-log.js';
import { escapeHtml } from '../shared/model.js';
import { OVERLAY_TEXTS as T } from '../shared/texts.js';
import { pickerIdList } from '../shared/picker.js';
import {
  $, C, CARDS, clearSessionChoice, errorText, refreshStatus, requestSessions, selectRegionTool, setScreenAccess, setSourceFrame, setStatus,
  setStep, sleep, state, writePageCache,
} from './state.js';
import { cancelPickerTimer, connectPickerCard, pickerLoad, renderPicker, renderPickerCard } from './picker-card.js';
import { onPickerNew, refreshSetup, renderSetupCard } from './setup-card.js';
import { connectCaptureCard, openCaptureCard, renderCaptureCard, setCaptureMode } from './capture-card.js';
import { enterAnnotation } from './enter-annotation.js';
import { clearEditingPass, onPointerDown, onPointerMove, onPointerUp } from './editor.js';
import { renderNotePanel } from './note-panel.js';
import { connectHandBack, finish, onAnnotationsFiled, renderSavedCard } from './hand-back.js';

const CLOSE_RESET_MS = 300;
// How long the overlay waits for its still picture to decode before it shows anyway.
const STILL_WAIT_MS = 1000;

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

// ---- Reset and launch ----
function reset() {
  state.pickerToken += 1;
  cancelPickerTimer();
  clearEditingPass();
  state.captureInProgress = false;
  clearSessionChoice();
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
  connectPickerCard({ close: closeOverlay, newSession: onPickerNew, enterAnnotation });
  connectCaptureCard({ enterAnnotation });
  connectHandBack({ close: closeOverlay, openSessionBoard });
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
  invoke('get_screen_access_kind').then(setScreenAccess, (error) => logOverlay(`screen_access.kind_failed error=${errorText(error).slice(0, 200)}`));
  document.documentElement.dataset.pinloReady = 'true';
}

start();
