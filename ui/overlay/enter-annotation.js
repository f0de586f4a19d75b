// Entering annotation: the permission gate, then the pass starts over the live screen, over a
// still picture of it when nothing shows through the overlay, or on the capture-source card.
import { invoke } from '../shared/bridge.js';
import { logOverlay } from '../shared/page-log.js';
import { EDITOR_TEXTS as E, OVERLAY_TEXTS as T } from '../shared/texts.js';
import {
  $, C, CARDS, errorText, hasSourceFrame, refreshStatus, resumeOverlay, selectRegionTool, setSourceFrame, setStatus, setStep,
  shownOnScreen, state, targetLabel, waitForImage,
} from './state.js';
import { openCaptureCard, showGatePanel } from './capture-card.js';

// ---- Permission gate and entering annotation ----
export function permissionGate(reason) {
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

export async function enterAnnotation(reason) {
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

