// The overlay's session picker, status line and saved-card summary as pure functions of state.
import { MAX_ANNOTATIONS_PER_SESSION, remainingRoom } from './editor-geometry.js';
import { OVERLAY_TEXTS as T } from './texts.js';

export const SESSION_CACHE_KEY = 'pinlo-session-cache';

// The page copy of the list: anything unreadable or not an array reads as empty.
export function parseSessionCache(text) {
  try {
    const value = JSON.parse(text ?? '');
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

// "{id}:{annotationCount or na},..." cut to 500 characters.
export function pickerIdList(rows) {
  return rows.map((row) => `${row?.id}:${typeof row?.annotationCount === 'number' ? row.annotationCount : 'na'}`)
    .join(',').slice(0, 500);
}

export function relativeTime(createdAt, now = Date.now()) {
  const minutes = Math.floor((now - Date.parse(createdAt)) / 60000);
  if (!(minutes >= 1)) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

export function rowSubline(row, max = MAX_ANNOTATIONS_PER_SESSION) {
  return typeof row?.annotationCount === 'number' ? T.pickerRowCount(row.annotationCount, max) : T.pickerRowNoCount;
}

export function existingCount(rows, id) {
  const row = rows.find((r) => r?.id === id);
  return typeof row?.annotationCount === 'number' ? row.annotationCount : 0;
}

// The list with `row` first and no other row of its id.
export function withRowFirst(rows, row) {
  return [row, ...rows.filter((r) => r?.id !== row.id)];
}

// "📁 " and the last two components of a folder path.
export function folderLine(path) {
  const trimmed = String(path ?? '').replace(/\/$/, '');
  return `📁 ${trimmed.split('/').filter(Boolean).slice(-2).join('/')}`;
}

// The status line for the current state, or null in step "saved" (nothing changes there).
export function statusText({ step, drawn, sourceFrame, target, name, existing }) {
  if (step === 'saved') return null;
  const remaining = remainingRoom(existing, drawn);
  if (step === 'annotating' && drawn === 0 && !sourceFrame) return T.statusDrawLive;
  if (target && remaining === 0) return T.statusFull(name, MAX_ANNOTATIONS_PER_SESSION);
  if (drawn > 0 && target) return T.statusTargetCount(drawn, name, remaining);
  if (drawn > 0) return T.statusCount(drawn);
  return T.statusIdle;
}

// Why a new region may not be placed, or null.
export function placementRefusal({ drawn, existing, target, name }, editorTexts) {
  if (drawn >= MAX_ANNOTATIONS_PER_SESSION) return editorTexts.maxPerSession(MAX_ANNOTATIONS_PER_SESSION);
  if (remainingRoom(existing, drawn) === 0) {
    return target ? editorTexts.targetFull(name, MAX_ANNOTATIONS_PER_SESSION) : editorTexts.maxPerSession(MAX_ANNOTATIONS_PER_SESSION);
  }
  return null;
}

// The finish checks that need no page: the first failure, or null when the finish may go on.
export function finishRefusal({ annotations, screenshot, target, name, about, existing }, editorTexts) {
  if (annotations.length === 0) return { kind: 'close' };
  const missing = annotations.find((a) => String(a.text ?? '').trim() === '');
  if (missing) return { kind: 'note', id: missing.id, message: editorTexts.finishNoteMissing(missing.number) };
  if (!String(screenshot ?? '').startsWith('data:image/')) return { kind: 'screenshot', message: editorTexts.finishNoScreenshot };
  if (target) {
    if (existing + annotations.length > MAX_ANNOTATIONS_PER_SESSION) {
      const room = Math.max(0, MAX_ANNOTATIONS_PER_SESSION - existing);
      return { kind: 'room', message: editorTexts.finishNoRoom(name, room) };
    }
  } else if (!name || !about) {
    return { kind: 'setup', message: editorTexts.finishNoTarget };
  }
  return null;
}

// The saved card's summary of a pass's outcome: what the workspace filed, which annotations it
// could not file, or that it has not answered yet (no outcome).
export function savedSummary(outcome) {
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
