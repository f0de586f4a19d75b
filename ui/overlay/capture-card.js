// The capture-source card: the screen, window or area a pass is drawn on, and the permission
// panels shown when the sources cannot be listed or the screen cannot be read.
import { invoke } from '../shared/bridge.js';
import { logOverlay } from '../shared/page-log.js';
import { escapeHtml } from '../shared/model.js';
import { EDITOR_TEXTS as E } from '../shared/texts.js';
import { CAPTURE_MODES, captureRequest, choosePanel, isPermissionError, rowLines, shapeSources } from '../shared/capture-sources.js';
import {
  $, C, errorText, refreshStatus, requestSessions, screenAccess, selectRegionTool, setSourceFrame, setStatus, setStep, sleep,
  spinner, state, waitForImage,
} from './state.js';
import { pickerLoad } from './picker-card.js';

const SYSTEM_DIALOG_WAIT_MS = 180;

// The gate panel's retry enters annotation again; the module that does it opens this card, so
// the page's entry module hands it in.
const actions = { enterAnnotation: null };

export function connectCaptureCard(handlers) {
  Object.assign(actions, handlers);
}

// ---- Capture-source card ----
export function setCaptureMode(mode) {
  state.captureMode = CAPTURE_MODES.includes(mode) ? mode : 'screen';
  for (const button of document.querySelectorAll('#capture-mode-bar button')) {
    const active = button.dataset.captureMode === state.captureMode;
    button.classList.toggle('active', active);
    button.setAttribute('aria-selected', active ? 'true' : 'false');
  }
}

export function renderCaptureCard({ permissionHeader = false } = {}) {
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

export function openCaptureCard() {
  if (state.step !== 'capture-source') {
    state.returnStep = state.step === 'setup' || state.step === 'picking' ? state.step : 'annotating';
  }
  renderCaptureCard();
  setStep('capture-source');
  setStatus(C.statusPick);
  loadSources();
}

async function loadSources() {
  $('capture-list').innerHTML = spinner(C.loading);
  let list;
  try {
    list = await invoke('list_capture_sources');
  } catch (error) {
    await sourcesFailed(errorText(error));
    return;
  }
  state.sources = shapeSources(list);
  renderSources();
}

function renderSources() {
  const mode = state.captureMode;
  const items = state.sources?.[mode] ?? [];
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
  wire('capture-retry-after-perm', () => (kind === 'gate' ? actions.enterAnnotation(`retry_after_permission_gate:${gateReason}`) : loadSources()));
  wire('capture-request-access', askDesktop);
  wire('capture-open-screen-settings', () => openSettings(panel.settingsReason ?? 'open_screen_capture_settings'));
  wire('capture-reveal-binary', () => invoke('reveal_in_finder', { path: d.executable_path }).catch(() => setStatus(C.revealFailed)));
}

export function showGatePanel(reason) {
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
