// Geometry of the annotation editor: rubber band, clamping, the window-to-image mapping, handles,
// moving, resizing and the annotation list. Pure functions over plain numbers and records.

export const MAX_ANNOTATIONS_PER_SESSION = 5;
export const MIN_REGION_SIZE = 36;
export const DRAG_THRESHOLD = 12;
export const IMAGE_MARGIN = 2;
export const WINDOW_MARGIN = 4;
export const PIN_SIZE = 22;
export const HANDLE_SIZE = 8;
export const HANDLE_DIRECTIONS = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];

export function clamp(value, lo, hi) {
  return Math.min(Math.max(value, lo), hi);
}

// Only the left (0) and right (2) buttons draw.
export function startsBand(button) {
  return button === 0 || button === 2;
}

export function bandRect(x0, y0, x, y) {
  return { left: Math.min(x0, x), top: Math.min(y0, y), width: Math.abs(x - x0), height: Math.abs(y - y0) };
}

// A release places a region only when the drag went beyond the threshold on both axes.
export function isRegionDrag(dx, dy) {
  return Math.abs(dx) > DRAG_THRESHOLD && Math.abs(dy) > DRAG_THRESHOLD;
}

// Pushes a box inside the displayed image (2 px margin) or, without one, inside the window
// (4 px margin), growing it to the minimum size first. When a bound crosses, the upper one wins.
export function clampBox(box, { imageRect = null, windowWidth, windowHeight }) {
  if (imageRect) {
    const width = clamp(box.width, MIN_REGION_SIZE, imageRect.width - 2 * IMAGE_MARGIN);
    const height = clamp(box.height, MIN_REGION_SIZE, imageRect.height - 2 * IMAGE_MARGIN);
    const right = imageRect.left + imageRect.width;
    const bottom = imageRect.top + imageRect.height;
    return {
      left: clamp(box.left, imageRect.left + IMAGE_MARGIN, right - width - IMAGE_MARGIN),
      top: clamp(box.top, imageRect.top + IMAGE_MARGIN, bottom - height - IMAGE_MARGIN),
      width,
      height,
    };
  }
  const width = clamp(box.width, MIN_REGION_SIZE, windowWidth - 2 * WINDOW_MARGIN);
  const height = clamp(box.height, MIN_REGION_SIZE, windowHeight - 2 * WINDOW_MARGIN);
  return {
    left: clamp(box.left, WINDOW_MARGIN, windowWidth - width - WINDOW_MARGIN),
    top: clamp(box.top, WINDOW_MARGIN, windowHeight - height - WINDOW_MARGIN),
    width,
    height,
  };
}

// The rectangle an image of natural size (W, H) occupies when scaled to fit a container with its
// aspect ratio kept and centred in it.
export function containRect(container, naturalWidth, naturalHeight) {
  if (!(naturalWidth > 0) || !(naturalHeight > 0)) return null;
  const scale = Math.min(container.width / naturalWidth, container.height / naturalHeight);
  const width = naturalWidth * scale;
  const height = naturalHeight * scale;
  return {
    left: container.left + (container.width - width) / 2,
    top: container.top + (container.height - height) / 2,
    width,
    height,
  };
}

// Rounds to the nearest integer, halves upwards.
function roundHalfUp(value) {
  return Math.floor(value + 0.5);
}

// Window box -> source pixels of an image of natural size (W, H) displayed at rectangle R.
export function mapBoxToImage(box, naturalWidth, naturalHeight, displayed) {
  if (!naturalWidth) return { sx: 0, sy: 0, sw: 1, sh: 1 };
  const W = naturalWidth;
  const H = naturalHeight;
  const kx = W / displayed.width;
  const ky = H / displayed.height;
  const x0 = (Math.min(box.left, box.left + box.width) - displayed.left) * kx;
  const y0 = (Math.min(box.top, box.top + box.height) - displayed.top) * ky;
  const x1 = (Math.max(box.left, box.left + box.width) - displayed.left) * kx;
  const y1 = (Math.max(box.top, box.top + box.height) - displayed.top) * ky;
  const sx = clamp(roundHalfUp(x0), 0, W - 1);
  const sy = clamp(roundHalfUp(y0), 0, H - 1);
  const ex = clamp(roundHalfUp(x1), sx + 1, W);
  const ey = clamp(roundHalfUp(y1), sy + 1, H);
  return { sx, sy, sw: ex - sx, sh: ey - sy };
}

// The canvas rectangle actually copied for a mapped box: whole pixels, inside the image, at least 1.
export function cropRect({ sx, sy, sw, sh }, naturalWidth, naturalHeight) {
  const cx = clamp(Math.floor(sx), 0, Math.max(0, naturalWidth - 1));
  const cy = clamp(Math.floor(sy), 0, Math.max(0, naturalHeight - 1));
  return {
    cx,
    cy,
    cw: Math.max(1, Math.min(Math.ceil(sw), naturalWidth - cx)),
    ch: Math.max(1, Math.min(Math.ceil(sh), naturalHeight - cy)),
  };
}

// Where a window box lies in the pass's stored screenshot, in its pixels: `frame` is how the
// first region was cropped ({ displayed, naturalWidth, naturalHeight, crop: { cx, cy, cw, ch } }).
// Null when the box does not meet the screenshot (or there is none).
export function boxInScreenshot(box, frame) {
  if (!frame || !(frame.displayed?.width > 0) || !(frame.displayed?.height > 0)) return null;
  const { displayed, naturalWidth, naturalHeight, crop } = frame;
  const kx = naturalWidth / displayed.width;
  const ky = naturalHeight / displayed.height;
  const x0 = Math.max(Math.round((box.left - displayed.left) * kx), crop.cx);
  const y0 = Math.max(Math.round((box.top - displayed.top) * ky), crop.cy);
  const x1 = Math.min(Math.round((box.left + box.width - displayed.left) * kx), crop.cx + crop.cw);
  const y1 = Math.min(Math.round((box.top + box.height - displayed.top) * ky), crop.cy + crop.ch);
  if (x1 <= x0 || y1 <= y0) return null;
  return { x: x0 - crop.cx, y: y0 - crop.cy, width: x1 - x0, height: y1 - y0 };
}

// The drawn box of an annotation (centre and size, never below the minimum).
export function annotationBox(annotation) {
  const width = Math.max(annotation.width, MIN_REGION_SIZE);
  const height = Math.max(annotation.height, MIN_REGION_SIZE);
  return { left: annotation.x - width / 2, top: annotation.y - height / 2, width, height };
}

export function boxCentre(box) {
  return { x: box.left + box.width / 2, y: box.top + box.height / 2, width: box.width, height: box.height };
}

// Handle points relative to the box's top left corner.
export function handleOffsets(width, height) {
  return {
    nw: [0, 0],
    n: [width / 2, 0],
    ne: [width, 0],
    e: [width, height / 2],
    se: [width, height],
    s: [width / 2, height],
    sw: [0, height],
    w: [0, height / 2],
  };
}

export function deleteButtonCentre(box) {
  return { x: box.left + box.width - 10, y: box.top - 10 };
}

// Where the note panel (width x height) goes beside an annotation's box: 28 px to its right, or
// to its left when the right side has no room, never above the 72 px header nor into the last
// 80 px of the window, where the toolbar is.
export function notePanelPlace(box, width, height, windowWidth, windowHeight) {
  let left = box.left + box.width + 28;
  if (left + width > windowWidth - 12) left = Math.max(12, box.left - width - 28);
  const top = Math.min(Math.max(box.top, 72), Math.max(72, windowHeight - height - 80));
  return { left, top };
}

// What a press at (x, y) lands on among the annotations, topmost (last drawn) first: a handle
// (resize), the pin or the highlight (move), or nothing.
export function hitTest(annotations, x, y, slop = 2) {
  const half = HANDLE_SIZE / 2 + slop;
  for (let i = annotations.length - 1; i >= 0; i -= 1) {
    const annotation = annotations[i];
    const box = annotationBox(annotation);
    const offsets = handleOffsets(box.width, box.height);
    for (const dir of HANDLE_DIRECTIONS) {
      const [ox, oy] = offsets[dir];
      if (Math.abs(x - (box.left + ox)) <= half && Math.abs(y - (box.top + oy)) <= half) {
        return { id: annotation.id, mode: 'resize', handle: dir };
      }
    }
    if (Math.hypot(x - annotation.x, y - annotation.y) <= PIN_SIZE / 2) return { id: annotation.id, mode: 'move', on: 'pin' };
    if (x >= box.left && x <= box.left + box.width && y >= box.top && y <= box.top + box.height) {
      return { id: annotation.id, mode: 'move', on: 'highlight' };
    }
  }
  return null;
}

export function moveBox(start, dx, dy) {
  return { left: start.left + dx, top: start.top + dy, width: start.width, height: start.height };
}

// Resizes from the start box by the pointer's travel; below the minimum the edge opposite the
// dragged one stays where it was.
export function resizeBox(start, handle, dx, dy) {
  let { left, top, width, height } = start;
  if (handle.includes('w')) {
    left += dx;
    width -= dx;
  }
  if (handle.includes('e')) width += dx;
  if (handle.includes('n')) {
    top += dy;
    height -= dy;
  }
  if (handle.includes('s')) height += dy;
  if (width < MIN_REGION_SIZE) {
    width = MIN_REGION_SIZE;
    if (handle.includes('w')) left = start.left + (start.width - MIN_REGION_SIZE);
  }
  if (height < MIN_REGION_SIZE) {
    height = MIN_REGION_SIZE;
    if (handle.includes('n')) top = start.top + (start.height - MIN_REGION_SIZE);
  }
  return { left, top, width, height };
}

export function renumber(annotations) {
  return annotations.map((annotation, index) => ({ ...annotation, number: index + 1 }));
}

// The list without the annotation `id`, renumbered; ids stay.
export function deleteAnnotation(annotations, id) {
  return renumber(annotations.filter((annotation) => annotation.id !== id));
}

export function newRegion(box, number, now = new Date()) {
  const centre = boxCentre(box);
  return {
    id: `ann_${now.getTime()}`,
    number,
    x: centre.x,
    y: centre.y,
    width: centre.width,
    height: centre.height,
    kind: 'region',
    text: '',
    tags: [],
    timestamp: now.toISOString(),
  };
}

// Switches a tag: appended when absent, removed when present.
export function toggleTag(tags, tag) {
  return tags.includes(tag) ? tags.filter((t) => t !== tag) : [...tags, tag];
}

// Room left in the session: existing annotations plus those drawn in this pass.
export function remainingRoom(existing, drawn, max = MAX_ANNOTATIONS_PER_SESSION) {
  return Math.max(0, max - existing - drawn);
}
