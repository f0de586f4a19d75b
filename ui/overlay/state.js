// The overlay page's state, and the small helpers its screens share: the steps and the cards
// they show, the status pill, the source frame and showing the overlay on the screen. The
// other modules of the page read and change the state through this one.
import { emit, invoke } from '../shared/bridge.js';
import { logOverlay } from '../shared/page-log.js';
import { escapeHtml } from '../shared/model.js';
import { CAPTURE_PORTAL_TEXTS, CAPTURE_TEXTS, OVERLAY_TEXTS as T, screenAccessTexts } from '../shared/texts.js';
import { clampBox, containRect } from '../shared/editor-geometry.js';
import { SESSION_CACHE_KEY, existingCount, parseSessionCache, statusText } from '../shared/picker.js';

// How this session reads the screen (the back end's get_screen_access_kind) decides a few texts
// and whether other windows are picked in the desktop's own chooser instead of a list.
export let screenAccess = 'x11';
export let C = CAPTURE_TEXTS;

export function setScreenAccess(kind) {
  screenAccess = kind;
  C = screenAccessTexts(CAPTURE_TEXTS, { portal: CAPTURE_PORTAL_TEXTS }, kind);
}

// ---- State ----
export const state = {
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
  sources: null,  // the capture sources last listed, by mode
  returnStep: 'annotating',
  gateInFlight: null,
  savedLabel: '',
  savedCount: 0,
  savedOutcome: null,  // what the workspace filed of the last pass, once it has said
  savedTrace: null,  // the trace of the pass the saved card is about
  annotations: [],
  selectedId: null,
  editorGeneration: 0,  // counts the passes cleared, so that a late retry knows its pass ended
  band: null,
  drag: null,
  finishing: false,
  setupSubmitting: false,  // the new-session card's session is being created
  closeTimer: null,
  toolActive: false,
};

// No session targeted and the new-session card's fields empty: after a pass, and for a new session.
export function clearSessionChoice() {
  state.targetSessionId = null;
  state.pendingNewSessionId = null;
  state.name = '';
  state.about = '';
  state.localFolder = null;
  state.githubRepo = '';
}

export const $ = (id) => document.getElementById(id);
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
export const errorText = (error) => (typeof error === 'string' ? error : error?.message ?? String(error));

export function readPageCache() {
  try {
    return parseSessionCache(localStorage.getItem(SESSION_CACHE_KEY));
  } catch {
    return [];
  }
}

export function writePageCache(rows) {
  try {
    localStorage.setItem(SESSION_CACHE_KEY, JSON.stringify(rows));
  } catch {
    // storage full or unavailable: the rows are still shown
  }
}

export function spinner(text) {
  return `<div class="sandclock-inline"><span class="sandclock-spinner" aria-hidden="true">⌛</span> ${escapeHtml(text)}</div>`;
}

// ---- Steps ----
export const CARDS = { picking: 'hud-picker', setup: 'hud-setup', 'capture-source': 'hud-capture', saved: 'hud-saved' };

export function setStep(step) {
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

export function selectRegionTool(markActive) {
  $('overlay-root').classList.add('tool-region');
  if (markActive) {
    state.toolActive = true;
    $('tool-region').classList.add('active');
  }
}

export function setStatus(text) {
  $('toast-text').textContent = text;
}

export function currentExisting() {
  return state.targetSessionId ? existingCount(state.pickerList, state.targetSessionId) : 0;
}

export function refreshStatus() {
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

export function refreshPillTooltip() {
  if (state.step === 'annotating') $('toast').title = T.pillTooltip;
  else $('toast').removeAttribute('title');
}

// ---- Source frame ----
export function setSourceFrame(dataUrl, { hidden }) {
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

export const hasSourceFrame = () => Boolean(state.sourceFrame) || state.frameKept;

// The displayed rectangle of the source frame, when it has loaded, is laid out and has a size.
export function imageRect() {
  const img = $('screenshot-img');
  if (!state.sourceFrame || !img.complete || !img.naturalWidth || !img.classList.contains('shown')) return null;
  const box = img.getBoundingClientRect();
  if (!(box.width > 0 && box.height > 0)) return null;
  return containRect({ left: box.left, top: box.top, width: box.width, height: box.height }, img.naturalWidth, img.naturalHeight);
}

export function clampToView(box) {
  return clampBox(box, { imageRect: imageRect(), windowWidth: innerWidth, windowHeight: innerHeight });
}

export async function waitForImage(img, loadError) {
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

// ---- Session and showing the overlay ----
export function targetLabel() {
  return state.targetSessionId ?? 'new_session';
}

export function requestSessions() {
  emit('request-sessions').catch(() => {});
}

export async function resumeOverlay() {
  try {
    await invoke('resume_overlay');
  } catch (error) {
    logOverlay(`overlay.resume.failed error=${errorText(error).slice(0, 200)}`);
  }
  await shownOnScreen();
}

// Resolves once the overlay is visible (300 ms at most) and has drawn two frames.
export async function shownOnScreen() {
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
