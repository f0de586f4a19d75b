import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  annotationBox, bandRect, boxInScreenshot, clampBox, containRect, cropRect, deleteAnnotation, hitTest, isRegionDrag,
  mapBoxToImage, moveBox, newRegion, notePanelPlace, resizeBox, startsBand, toggleTag,
} from '../../ui/shared/editor-geometry.js';

const WINDOW = { windowWidth: 1920, windowHeight: 1080 };

test('a band needs more than 12 px on both axes, from the left or right button', () => {
  for (const [dx, dy, placed] of [[12, 40, false], [40, 12, false], [-12, -12, false], [13, 13, true], [-13, 13, true]]) {
    assert.equal(isRegionDrag(dx, dy), placed, `${dx},${dy}`);
  }
  assert.deepEqual([0, 1, 2, 3].map(startsBand), [true, false, true, false]);
  assert.deepEqual(bandRect(100, 80, 60, 120), { left: 60, top: 80, width: 40, height: 40 });
  // 13 x 13 grows to the minimum
  assert.deepEqual(clampBox(bandRect(500, 500, 513, 513), WINDOW), { left: 500, top: 500, width: 36, height: 36 });
});

test('clamping keeps a 4 px window margin, or a 2 px margin inside the displayed image', () => {
  const cases = [
    [{ left: -50, top: -50, width: 100, height: 100 }, WINDOW, { left: 4, top: 4, width: 100, height: 100 }],
    [{ left: 1900, top: 1070, width: 100, height: 100 }, WINDOW, { left: 1816, top: 976, width: 100, height: 100 }],
    [{ left: 0, top: 0, width: 5000, height: 5000 }, WINDOW, { left: 4, top: 4, width: 1912, height: 1072 }],
    // image shown at (240, 0) 1440 x 1080 inside a 1920 x 1080 window
    [{ left: 100, top: 1000, width: 300, height: 200 },
      { ...WINDOW, imageRect: { left: 240, top: 0, width: 1440, height: 1080 } },
      { left: 242, top: 878, width: 300, height: 200 }],
    // a window smaller than the minimum: the upper bound wins
    [{ left: 0, top: 0, width: 10, height: 10 }, { windowWidth: 30, windowHeight: 30 }, { left: 4, top: 4, width: 22, height: 22 }],
  ];
  for (const [box, where, expected] of cases) assert.deepEqual(clampBox(box, where), expected);
});

test('each region is placed in the stored crop of the first one, or nowhere when outside it', () => {
  // A 2x frame shown over a 1440 x 900 window; the first region's crop is (200, 200) 400 x 100.
  const frame = {
    displayed: { left: 0, top: 0, width: 1440, height: 900 }, naturalWidth: 2880, naturalHeight: 1800,
    crop: { cx: 200, cy: 200, cw: 400, ch: 100 },
  };
  const cases = [
    ['the first region itself', { left: 100, top: 100, width: 200, height: 50 }, { x: 0, y: 0, width: 400, height: 100 }],
    ['a region inside it', { left: 150, top: 110, width: 50, height: 20 }, { x: 100, y: 20, width: 100, height: 40 }],
    ['one reaching past its right and bottom edges', { left: 250, top: 130, width: 200, height: 200 }, { x: 300, y: 60, width: 100, height: 40 }],
    ['one beside it', { left: 400, top: 100, width: 100, height: 50 }, null],
    ['one touching only its edge', { left: 300, top: 100, width: 20, height: 50 }, null],
  ];
  for (const [what, box, expected] of cases) assert.deepEqual(boxInScreenshot(box, frame), expected, what);
  assert.equal(boxInScreenshot({ left: 100, top: 100, width: 200, height: 50 }, null), null, 'no crop yet');
});

test('window boxes map to image pixels and crop whole pixels inside the image', () => {
  const retina = { left: 0, top: 0, width: 1440, height: 900 };
  assert.deepEqual(mapBoxToImage({ left: 100, top: 100, width: 200, height: 50 }, 2880, 1800, retina),
    { sx: 200, sy: 200, sw: 400, sh: 100 });
  // beyond the right edge: ex = W
  assert.deepEqual(mapBoxToImage({ left: 1400, top: 0, width: 100, height: 10 }, 2880, 1800, retina),
    { sx: 2800, sy: 0, sw: 80, sh: 20 });
  // degenerate and offset boxes stay at least 1 pixel
  assert.deepEqual(mapBoxToImage({ left: 2000, top: 2000, width: 0, height: 0 }, 2880, 1800, retina),
    { sx: 2879, sy: 1799, sw: 1, sh: 1 });
  assert.deepEqual(mapBoxToImage({ left: 1, top: 1, width: 1, height: 1 }, 0, 0, retina), { sx: 0, sy: 0, sw: 1, sh: 1 });
  // halves round upwards
  assert.deepEqual(mapBoxToImage({ left: 10.25, top: 0, width: 10, height: 10 }, 200, 200, { left: 0, top: 0, width: 100, height: 100 }),
    { sx: 21, sy: 0, sw: 20, sh: 20 });
  // a letterboxed image: a 3840 x 2160 capture shown in a 1920 x 1200 window
  const shown = containRect({ left: 0, top: 0, width: 1920, height: 1200 }, 3840, 2160);
  assert.deepEqual(shown, { left: 0, top: 60, width: 1920, height: 1080 });
  assert.deepEqual(mapBoxToImage({ left: 100, top: 160, width: 50, height: 50 }, 3840, 2160, shown),
    { sx: 200, sy: 200, sw: 100, sh: 100 });
  assert.deepEqual(cropRect({ sx: 2879, sy: 10, sw: 5, sh: 3000 }, 2880, 1800), { cx: 2879, cy: 10, cw: 1, ch: 1790 });
});

test('handles, pins and highlights are hit topmost first', () => {
  const a = { id: 'a', x: 150, y: 150, width: 100, height: 100 };
  const b = { id: 'b', x: 250, y: 250, width: 100, height: 100 };
  assert.deepEqual(hitTest([a, b], 100, 150), { id: 'a', mode: 'resize', handle: 'w' });
  assert.deepEqual(hitTest([a, b], 200, 200), { id: 'b', mode: 'resize', handle: 'nw' });
  assert.deepEqual(hitTest([a, b], 155, 145), { id: 'a', mode: 'move', on: 'pin' });
  assert.deepEqual(hitTest([a, b], 190, 190), { id: 'a', mode: 'move', on: 'highlight' });
  assert.deepEqual(hitTest([a, b], 255, 245), { id: 'b', mode: 'move', on: 'pin' });
  assert.equal(hitTest([a, b], 50, 50), null);
});

test('moving shifts the box; resizing keeps the opposite edge once at the minimum', () => {
  const start = { left: 100, top: 100, width: 80, height: 60 };
  assert.deepEqual(moveBox(start, 15, -5), { left: 115, top: 95, width: 80, height: 60 });
  const cases = [
    ['e', 20, 0, { left: 100, top: 100, width: 100, height: 60 }],
    ['w', -20, 0, { left: 80, top: 100, width: 100, height: 60 }],
    ['w', 70, 0, { left: 144, top: 100, width: 36, height: 60 }],  // right edge stays at 180
    ['n', 0, 50, { left: 100, top: 124, width: 80, height: 36 }],  // bottom edge stays at 160
    ['s', 0, -50, { left: 100, top: 100, width: 80, height: 36 }],
    ['nw', 100, 100, { left: 144, top: 124, width: 36, height: 36 }],
    ['se', 10, 10, { left: 100, top: 100, width: 90, height: 70 }],
  ];
  for (const [handle, dx, dy, expected] of cases) assert.deepEqual(resizeBox(start, handle, dx, dy), expected, handle);
});

test('deleting renumbers and keeps ids; records are built from the box; tags toggle in order', () => {
  const list = [1, 2, 3].map((n) => ({ id: `ann_${n}`, number: n }));
  assert.deepEqual(deleteAnnotation(list, 'ann_1'), [{ id: 'ann_2', number: 1 }, { id: 'ann_3', number: 2 }]);
  const now = new Date('2026-05-01T10:00:00.000Z');
  const record = newRegion({ left: 10, top: 20, width: 36, height: 50 }, 2, now);
  assert.deepEqual(record, { id: `ann_${now.getTime()}`, number: 2, x: 28, y: 45, width: 36, height: 50,
    kind: 'region', text: '', tags: [], timestamp: '2026-05-01T10:00:00.000Z' });
  assert.deepEqual(annotationBox({ x: 50, y: 50, width: 10, height: 100 }), { left: 32, top: 0, width: 36, height: 100 });
  assert.deepEqual(toggleTag(toggleTag(toggleTag([], 'UX'), 'Bug'), 'UX'), ['Bug']);
});

test('the note panel sits beside its region and stays clear of the window edges, header and toolbar', () => {
  const box = (left, top, width = 200) => ({ left, top, width, height: 100 });
  const cases = [
    [box(100, 200), 1280, 800, { left: 328, top: 200 }],  // room on the right
    [box(1000, 200), 1280, 800, { left: 672, top: 200 }],  // flipped to the left of the region
    [box(20, 200, 1200), 1280, 800, { left: 12, top: 200 }],  // no room on either side: the left margin
    [box(100, 10), 1280, 800, { left: 328, top: 72 }],  // below the header
    [box(100, 700), 1280, 800, { left: 328, top: 460 }],  // above the toolbar
    [box(100, 700), 1280, 300, { left: 328, top: 72 }],  // a window too short for both: the header wins
  ];
  for (const [region, windowWidth, windowHeight, expected] of cases) {
    assert.deepEqual(notePanelPlace(region, 300, 260, windowWidth, windowHeight), expected, JSON.stringify(region));
  }
});
