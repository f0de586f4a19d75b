// The annotation editor: drawing a region with the pointer, moving and resizing it, placing it
// (the pass's screenshot is cropped on the first one, the element under it looked up), and the
// drawn annotations themselves.
import { invoke } from '../shared/bridge.js';
import { logPipeline } from '../shared/page-log.js';
import { escapeHtml, screenshotSummary } from '../shared/model.js';
import { EDITOR_TEXTS as E } from '../shared/texts.js';
import {
  HANDLE_DIRECTIONS, annotationBox, bandRect, cropRect, deleteAnnotation, deleteButtonCentre, handleOffsets, hitTest,
  isRegionDrag, mapBoxToImage, moveBox, newRegion, resizeBox, startsBand,
} from '../shared/editor-geometry.js';
import { placementRefusal } from '../shared/picker.js';
import {
  $, clampToView, currentExisting, errorText, imageRect, refreshStatus, resumeOverlay, setSourceFrame, setStatus, state,
  waitForImage,
} from './state.js';
import { annotationLog, closeNotePanel, drawConnector, openNotePanel, positionNotePanel, refreshActive } from './note-panel.js';

// ---- Editor: drawing ----
function isUiTarget(target) {
  return Boolean(target?.closest?.('#toolbar, #note-panel, #session-banner, .hud-card, .ann-delete'));
}

export function onPointerDown(event) {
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

export function onPointerMove(event) {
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

export function onPointerUp(event) {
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

function lookUpElement(record, box, attempt = 1) {
  const generation = state.editorGeneration;
  const x = Math.round((screenX + box.left + box.width / 2) * devicePixelRatio);
  const y = Math.round((screenY + box.top + box.height / 2) * devicePixelRatio);
  invoke('element_at_point', { x, y }).then((found) => {
    const line = found?.element;
    if (typeof line === 'string' && line !== '') {
      record.element = line;
    } else if (found?.outOfTime === true && attempt < ELEMENT_LOOKUP_TRIES) {
      setTimeout(() => {
        if (generation === state.editorGeneration) lookUpElement(record, box, attempt + 1);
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

export function selectAnnotation(id) {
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
  state.editorGeneration += 1;
  state.annotations = [];
  state.selectedId = null;
  $('annotations').innerHTML = '';
  $('connectors').innerHTML = '';
  closeNotePanel();
}

// Drops the pass's regions and its picture, so that the next pass starts from the live screen.
export function clearEditingPass() {
  clearEditor();
  state.screenshotCaptured = false;
  state.workingScreenshot = '';
  state.screenshotFrame = null;
  setSourceFrame('', { hidden: false });
}
