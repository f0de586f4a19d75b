// The session picker: the card listing the sessions a pass can be added to, drawn from the page's
// cache first and again when the sessions arrive.
import { invoke } from '../shared/bridge.js';
import { logOverlay } from '../shared/page-log.js';
import { escapeHtml } from '../shared/model.js';
import { OVERLAY_TEXTS as T } from '../shared/texts.js';
import { MAX_ANNOTATIONS_PER_SESSION, remainingRoom } from '../shared/editor-geometry.js';
import { existingCount, pickerIdList, relativeTime, rowSubline } from '../shared/picker.js';
import { $, readPageCache, setStatus, spinner, state, writePageCache } from './state.js';

const PICKER_FALLBACK_MS = 1200;

// Where the card's buttons and a chosen session lead: closing the overlay, the new-session card
// and entering annotation belong to the modules above this one.
const actions = { close: null, newSession: null, enterAnnotation: null };

export function connectPickerCard(handlers) {
  Object.assign(actions, handlers);
}

// ---- Session picker ----
export function cancelPickerTimer() {
  if (state.pickerTimer) clearTimeout(state.pickerTimer);
  state.pickerTimer = null;
}

export function pickerLoad() {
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

export function renderPicker(rows) {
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

export function renderPickerCard() {
  $('hud-picker').innerHTML = `
    <h2 class="hud-title">${escapeHtml(T.pickerTitle)}</h2>
    <p class="hud-sub">${escapeHtml(T.pickerHint)}</p>
    <div id="picker-list"></div>
    <div class="hud-actions">
      <button id="picker-cancel" type="button" class="btn">${escapeHtml(T.pickerClose)}</button>
      <button id="picker-new" type="button" class="btn primary">${escapeHtml(T.pickerNew)}</button>
    </div>`;
  $('picker-cancel').addEventListener('click', () => actions.close());
  $('picker-new').addEventListener('click', () => actions.newSession());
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
  actions.enterAnnotation('picker_session');
}
