// The send flow's decisions as pure functions: which sessions are pending, where an agent starts,
// what a hand-off is called, and the outcome records the insights panel shows.
import { countAnnotations, normalizeProjectFolder, providerLabel, sortSessionsNewestFirst } from './model.js';
import { SEND_TEXTS as S } from './texts.js';

export const TARGETS = Object.freeze(['claude', 'codex', 'cursor']);

export const cliNameFor = (target) => (target === 'codex' ? 'codex' : 'claude');

// The key handed to a CLI: the Codex key for Codex, else the Claude key (empty when Claude is
// signed in through its own login).
export function cliKeyFor(target, memory) {
  if (target === 'codex') return memory.codexKey ?? '';
  return memory.claudeConnected && memory.claudeMode === 'api_key' ? memory.claudeKey ?? '' : '';
}

// Drafts that hold at least one annotation, newest first.
export function pendingSessions(sessions) {
  return sortSessionsNewestFirst((sessions ?? []).filter((s) => s?.status === 'draft' && countAnnotations(s) > 0));
}

// The folder of the first pending session (newest first) that has one, or empty.
export function pendingFolder(pending) {
  for (const session of pending) {
    const folder = normalizeProjectFolder(session.projectFolder);
    if (folder !== null) return folder;
  }
  return '';
}

export const pendingTitlePart = (pending) => (pending.length === 1 ? pending[0].title : S.pushTitlePart(pending.length));

export const handoffTitle = (target, titlePart) => S.windowTitle(providerLabel(target), titlePart);

// The outcome of a hand-off. `ok` false carries the error `message`; `screenshotCount` is the size
// of the prompt's screenshot table.
export function insightsRecord({ target, ok, hasFolder = false, screenshotCount = 0, message = '', prompt = '' }) {
  const label = providerLabel(target);
  if (target === 'cursor') {
    if (!ok) return { title: S.cursorFailTitle, summary: S.cursorFailSummary(message), nextSteps: [...S.cursorFailSteps] };
    return {
      title: S.cursorTitle,
      summary: hasFolder ? S.cursorSummaryFolder : S.cursorSummaryNoFolder,
      nextSteps: [S.cursorStepPaste, hasFolder ? S.cursorStepFolder : S.cursorStepNoFolder, S.cursorStepNoCli],
      promptText: prompt,
    };
  }
  if (!ok) {
    return {
      title: S.cliFailTitle,
      summary: S.cliFailSummary(label, message),
      nextSteps: [...(target === 'codex' ? S.codexFailSteps : S.claudeFailSteps)],
    };
  }
  const shots = screenshotCount > 0 ? S.cliSummaryShots(screenshotCount) : '';
  return {
    title: S.cliTitle(label),
    summary: `${S.cliSummaryOpened} ${shots} ${S.cliSummaryAnalysing(label)}`,
    nextSteps: [S.cliStepCheck, screenshotCount > 0 ? S.cliStepShots(label) : S.cliStepRespond(label), S.cliStepCopy],
  };
}

// What "Copy summary" and "Open in Cursor" put on the clipboard.
export function insightsCopyText(record, lockedPrompt = '') {
  const own = String(record?.promptText ?? '').trim();
  if (own !== '') return own;
  const locked = String(lockedPrompt ?? '').trim();
  if (locked !== '') return locked;
  const parts = [record?.title ?? '', record?.summary ?? ''];
  const steps = record?.nextSteps ?? [];
  if (steps.length) parts.push([S.nextStepsLabel, ...steps.map((step, i) => `${i + 1}. ${step}`)].join('\n'));
  return parts.join('\n\n');
}

// The Send button: its label and whether it can be pressed.
export function sendButtonState({ target, sending, hasLock }) {
  if (sending) return { label: S.opening, disabled: true };
  if (hasLock) return { label: S.sendButton(providerLabel(target)), disabled: false };
  return { label: S.reviewFirst, disabled: true };
}
