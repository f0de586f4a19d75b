// The note panel beside the selected annotation: its note and tags, and the line from the
// annotation's pin to it.
import { logPipeline } from '../shared/page-log.js';
import { escapeHtml } from '../shared/model.js';
import { EDITOR_TEXTS as E } from '../shared/texts.js';
import { annotationBox, notePanelPlace, toggleTag } from '../shared/editor-geometry.js';
import { $, refreshPillTooltip, setStatus, state } from './state.js';

// Marks the selected annotation's pin and highlight.
export function refreshActive() {
  for (const element of document.querySelectorAll('.ann-pin, .ann-highlight')) {
    const id = element.id.replace(/^(pin_|hl_)/, '');
    element.classList.toggle('active', id === state.selectedId);
  }
}

export function annotationLog(annotation) {
  return { ann_id: annotation.id, ann_number: annotation.number, kind: annotation.kind, text_len: annotation.text.length, tag_count: annotation.tags.length };
}

// ---- Note panel ----
export function renderNotePanel(annotation = null) {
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

export function openNotePanel(annotation) {
  logPipeline('note_panel_open', annotationLog(annotation));
  renderNotePanel(annotation);
  const panel = $('note-panel');
  panel.classList.add('open');
  positionNotePanel(annotation);
  // Focused at once, so that keys typed before the next frame is drawn land in the note.
  $('note-ta')?.focus({ preventScroll: true });
  requestAnimationFrame(() => drawConnector(annotation));
}

export function positionNotePanel(annotation) {
  const panel = $('note-panel');
  const box = annotationBox(annotation);
  const { left, top } = notePanelPlace(box, panel.offsetWidth || 300, panel.offsetHeight || 260, innerWidth, innerHeight);
  panel.style.left = `${left}px`;
  panel.style.top = `${top}px`;
}

export function closeNotePanel() {
  state.selectedId = null;
  $('connectors').innerHTML = '';
  $('note-panel').classList.remove('open');
  renderNotePanel();
  refreshActive();
}

// One line, from the selected pin to the note panel.
export function drawConnector(annotation) {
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
