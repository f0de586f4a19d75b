// The hand-back: finishing a pass (what stops it, the screenshot stored, the annotations handed
// to the workspace, its word on what it filed) and the saved card that follows.
import { invoke } from '../shared/bridge.js';
import { logOverlay, logPipeline } from '../shared/page-log.js';
import { escapeHtml, makeId, screenshotSummary } from '../shared/model.js';
import { EDITOR_TEXTS as E, OVERLAY_TEXTS as T } from '../shared/texts.js';
import { annotationBox, boxInScreenshot } from '../shared/editor-geometry.js';
import { finishRefusal, savedSummary } from '../shared/picker.js';
import {
  $, currentExisting, errorText, hasSourceFrame, refreshPillTooltip, requestSessions, setStatus, setStep, spinner, state,
  targetLabel,
} from './state.js';
import { clearEditingPass, selectAnnotation } from './editor.js';
import { refreshSetup } from './setup-card.js';
import { enterAnnotation } from './enter-annotation.js';

// How long a finish waits for the workspace to say what it filed before the saved card shows.
const FILED_WAIT_MS = 4000;

// Closing the overlay and opening the session board belong to the page's entry module.
const actions = { close: null, openSessionBoard: null };

export function connectHandBack(handlers) {
  Object.assign(actions, handlers);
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
    actions.close();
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

export function onAnnotationsFiled(outcome) {
  const trace = outcome?.saveTraceId;
  logOverlay(`saved.filed trace_id=${trace} kept=${outcome?.kept?.length ?? 'na'} dropped=${outcome?.dropped?.length ?? 'na'} error=${outcome?.error ? 'yes' : 'no'}`);
  const waiter = filedWaiters.get(trace);
  if (waiter) {
    filedWaiters.delete(trace);
    waiter(outcome);
    return;
  }
  if (trace === state.savedTrace && state.step === 'saved') {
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
  state.savedTrace = traceId;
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

export async function finish() {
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

export function renderSavedCard() {
  const summary = savedSummary(state.savedOutcome);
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
  $('saved-close').addEventListener('click', () => actions.close());
  $('saved-more').addEventListener('click', () => {
    clearEditingPass();
    requestSessions();
    enterAnnotation('saved_more');
  });
  $('saved-open-session').addEventListener('click', () => actions.openSessionBoard());
}
