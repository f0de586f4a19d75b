import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  captureRequest, choosePanel, isPermissionError, rowLines, shapeSources, splitWindowLabel,
} from '../../ui/shared/capture-sources.js';
import {
  existingCount, finishRefusal, folderLine, parseSessionCache, pickerIdList, placementRefusal, relativeTime,
  rowSubline, savedSummary, statusText, withRowFirst,
} from '../../ui/shared/picker.js';
import { escapeHtml, makeId, screenshotSummary } from '../../ui/shared/model.js';
import { CAPTURE_TEXTS, EDITOR_TEXTS } from '../../ui/shared/texts.js';

const win = (id, label) => ({ kind: 'window', id, label });

test('sources: helpers excluded, duplicates dropped, browsers told apart by app name', () => {
  const shaped = shapeSources({
    // Two monitors of one size are two displays; one display listed twice is one.
    displays: [{ kind: 'display', id: 1, label: 'Screen — 1920×1080 pt' }, { kind: 'display', id: 2, label: ' Screen — 1920×1080 pt ' },
      { kind: 'display', id: 1, label: 'Screen — 1920×1080 pt' }],
    windows: [
      win(10, 'Safari — Docs'), win(11, ' Safari — Docs '), win(12, 'Autofill (Google Chrome)'),
      win(13, 'Pinlo Annotation'), win(14, 'Google Chrome'), win(15, 'A — B — C'),
      win(16, 'firefox — Mozilla Firefox'), win(17, 'Google-chrome — New Tab'), win(18, 'xterm — <img src=x onerror=alert(1)>'),
    ],
  });
  assert.deepEqual(shaped.screen.map((d) => d.id), [1, 2]);
  assert.deepEqual(shaped.browser.map((w) => w.id), [10, 14, 16, 17]);
  assert.deepEqual(shaped.app.map((w) => w.id), [15, 18]);
  assert.deepEqual(rowLines('browser', shaped.browser[1], CAPTURE_TEXTS), ['Browser', 'Google Chrome', 'Google Chrome']);
  assert.deepEqual(rowLines('app', shaped.app[0], CAPTURE_TEXTS), ['A', 'B — C', 'A window']);
  assert.deepEqual(rowLines('app', { label: '' }, CAPTURE_TEXTS), ['App', '', 'Desktop window']);
  assert.deepEqual(rowLines('screen', shaped.screen[0], CAPTURE_TEXTS),
    ['Current screen', 'Capture the full screen you are looking at', 'Screen — 1920×1080 pt']);
  assert.deepEqual(splitWindowLabel(' — Title'), { app: '— Title', title: 'Title' });
});

test('only kinds with a finite numeric id can be captured', () => {
  assert.deepEqual(captureRequest('window', '42'), { kind: 'window', sourceId: 42 });
  assert.deepEqual(captureRequest('display', 7), { kind: 'display', sourceId: 7 });
  for (const [kind, id] of [['window', 'abc'], ['window', ''], ['', 3], ['display', Infinity], ['window', undefined]]) {
    assert.equal(captureRequest(kind, id), null, `${kind} ${id}`);
  }
});

test('listing errors choose their panel', () => {
  const cases = [
    ['Screen capture returned no displays or windows', false, null, 'no-sources'],
    ['The user declined TCC for capture', false, null, 'denied'],
    ['network error', true, null, 'generic'],
    ['Screen Recording not granted', true, { preflight: false, probe: true }, 'refused-waiting'],
    ['Screen Recording not granted', true, { preflight: false, probe: false }, 'refused'],
    ['capture not permitted', true, null, 'refused'],
  ];
  for (const [text, granted, diagnostics, panel] of cases) assert.equal(choosePanel(text, granted, diagnostics), panel, text);
  assert.equal(isPermissionError('window declined'), true);
  assert.equal(isPermissionError('declined'), false);
  assert.equal(isPermissionError('not authorized'), false);
});

test('picker rows: cache parsing, id list, sub-line, relative time, folder line', () => {
  assert.deepEqual(parseSessionCache('{"a":1}'), []);
  assert.deepEqual(parseSessionCache('not json'), []);
  assert.deepEqual(parseSessionCache(null), []);
  const rows = [{ id: 's1', annotationCount: 5 }, { id: 's2' }];
  assert.equal(pickerIdList(rows), 's1:5,s2:na');
  assert.equal(pickerIdList(Array.from({ length: 100 }, (_, i) => ({ id: `session_${i}` }))).length, 500);
  assert.equal(rowSubline(rows[0]), '5/5 annotations saved');
  assert.equal(rowSubline(rows[1]), 'Click to append annotations');
  assert.equal(existingCount(rows, 's2'), 0);
  assert.deepEqual(withRowFirst(rows, { id: 's2', annotationCount: 0 }).map((r) => r.id), ['s2', 's1']);
  const now = Date.parse('2026-05-10T12:00:00Z');
  const ago = (ms) => new Date(now - ms).toISOString();
  assert.deepEqual([ago(59e3), ago(61 * 60e3), ago(49 * 3600e3), ago(59 * 60e3)].map((t) => relativeTime(t, now)),
    ['just now', '1h ago', '2d ago', '59m ago']);
  assert.equal(folderLine('/Users/me/src/app/'), '📁 src/app');
});

test('status line, placement limits and finish checks', () => {
  const base = { step: 'annotating', drawn: 0, sourceFrame: false, target: null, name: '', existing: 0 };
  assert.equal(statusText(base), 'Draw a region over the current screen.');
  assert.equal(statusText({ ...base, step: 'saved' }), null);
  assert.equal(statusText({ ...base, drawn: 1, sourceFrame: true, target: 's', name: 'Login', existing: 3 }),
    '1 new annotation for "Login" — 1 slot left in this session.');
  assert.equal(statusText({ ...base, drawn: 2, sourceFrame: true, target: 's', name: 'Login', existing: 3 }),
    '"Login" is full at 5 annotations. Start a new session to keep going.');
  assert.equal(statusText({ ...base, drawn: 2, sourceFrame: true }), '2 annotations — save each note, then tap Finish below.');
  assert.equal(statusText({ ...base, step: 'picking' }), 'Click anywhere to add an annotation. Right-drag to draw a region.');

  assert.equal(placementRefusal({ drawn: 5, existing: 0 }, EDITOR_TEXTS), 'Maximum 5 annotations per session.');
  assert.equal(placementRefusal({ drawn: 2, existing: 3, target: 's', name: 'Login' }, EDITOR_TEXTS),
    '"Login" already has the maximum 5 annotations.');
  assert.equal(placementRefusal({ drawn: 1, existing: 3, target: 's', name: 'Login' }, EDITOR_TEXTS), null);

  const ann = (number, text) => ({ id: `ann_${number}`, number, text });
  const png = 'data:image/png;base64,AAAA';
  const finish = (over) => finishRefusal({ annotations: [ann(1, 'a')], screenshot: png, target: 's', name: 'L', about: '', existing: 0, ...over }, EDITOR_TEXTS);
  assert.deepEqual(finish({ annotations: [] }), { kind: 'close' });
  assert.deepEqual(finish({ annotations: [ann(1, 'a'), ann(2, '  ')] }),
    { kind: 'note', id: 'ann_2', message: 'Add a text note for annotation 2 before finishing.' });
  assert.equal(finish({ screenshot: '' }).kind, 'screenshot');
  assert.equal(finish({ annotations: [ann(1, 'a'), ann(2, 'b')], existing: 4 }).message, '"L" only has room for 1 more annotation.');
  assert.equal(finish({ existing: 5 }).message, '"L" only has room for 0 more annotations.');
  assert.equal(finish({ target: null, about: '' }).kind, 'setup');
  assert.equal(finish({}), null);
});

test('saved card summary: waiting, failed, all filed, some dropped past the session limit', () => {
  const cases = [
    [null, ' · handed to Pinlo; it has not confirmed yet.', ''],
    [{ error: 'disk full', kept: [1] }, ' · added 0 annotations.', 'The annotations could not be filed: disk full'],
    [{ kept: [1], dropped: [] }, ' · added 1 annotation.', ''],
    [{ kept: [1, 2, 3], dropped: [4, 5] }, ' · added 3 of 5 annotations.',
      'Kept: #1, #2 and #3. Not filed: #4 and #5 — a session holds at most 5 annotations. Start a new session and draw them again.'],
    // A malformed kept list counts as none; the workspace's own limit wins over the default.
    [{ kept: 'x', dropped: [2], maxAnnotations: 1 }, ' · added 0 of 1 annotations.',
      'Kept: none. Not filed: #2 — a session holds at most 1 annotations. Start a new session and draw them again.'],
  ];
  for (const [outcome, sub, warning] of cases) assert.deepEqual(savedSummary(outcome), { sub, warning }, JSON.stringify(outcome));
});

test('escaping, ids and screenshot summaries', () => {
  assert.equal(escapeHtml(`<img src=x onerror="a('1')">&`), '&lt;img src=x onerror=&quot;a(&#39;1&#39;)&quot;&gt;&amp;');
  assert.equal(escapeHtml(null), '');
  assert.match(makeId('save', 1e12, 0.123456789), /^save_[0-9a-z]{1,8}_[0-9a-z]+$/);
  assert.deepEqual(screenshotSummary('C:\\shots\\a.png'), { kind: 'abs_path', len: 14, head: 'C:\\shots\\a.png' });
  assert.equal(screenshotSummary('data:image/jpeg;base64,x').kind, 'data_jpeg');
  assert.equal(screenshotSummary('a  \n b').head, 'a b');
});
