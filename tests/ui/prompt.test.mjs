import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  buildPendingSessionsPrompt,
  buildPromptReceipt,
  buildSessionPrompt,
  collectScreenshotPaths,
  copyLockedPrompt,
  createPromptLock,
  discardPromptLock,
  isPromptLockValid,
  preparationKey,
  preparePromptLock,
  promptDiagnostics,
  promptFingerprint,
  renderPromptPreview,
  validPromptLock,
} from '../../ui/shared/prompt.js';

const CLOSING = [
  '---',
  'Please analyse the above session and provide:',
  '1. The likely root cause of the issue',
  '2. A suggested fix with code if applicable',
  '3. Concrete next steps',
];
const SAVED_LOCALLY =
  'The screenshots referenced above are saved locally — please read them to understand the visual context.';

function checkoutSession() {
  return {
    id: 'session_checkout',
    title: 'Checkout layout',
    about: 'Pay button hidden on small screens',
    sessionNote: '',
    projectFolder: '/Users/me/shop/',
    githubRepo: 'acme/shop/',
    submissionFlow: 'direct',
    contributions: [],
    captures: [
      {
        id: 'cap1',
        title: 'Pay button',
        preview: 'Pay button · Too small',
        screenshotUrl: 'data:image/png;base64,AAAA',
        annotations: [
          { id: 'ann_1', kind: 'region', text: 'Pay button', tags: [] },
          { id: 'ann_2', text: 'Too small', tags: ['ui', 'mobile'] },
        ],
      },
      {
        id: 'cap2',
        title: '   ',
        preview: 'No annotation notes yet',
        annotations: [{ id: 'ann_3', kind: 'pin', text: '', tags: [] }],
      },
    ],
  };
}

function bareSession(fields = {}) {
  return { id: 'session_bare', title: 'Bare', about: '', sessionNote: '', projectFolder: null, githubRepo: '', captures: [], contributions: [], ...fields };
}

test('a session becomes the prompt of the worked example, line for line', () => {
  const prompt = buildSessionPrompt(checkoutSession(), new Map([['cap1', '/Users/me/shots/cap1.png']]));
  assert.deepEqual(prompt.split('\n'), [
    '# Pinlo session: Checkout layout',
    '',
    'Session note: Pay button hidden on small screens',
    '',
    'Project folder: /Users/me/shop',
    '',
    'GitHub repo: acme/shop',
    '',
    '## Capture 1: Pay button',
    'Preview: Pay button · Too small',
    'Screenshot: /Users/me/shots/cap1.png',
    '',
    '  Annotation 1 (region):',
    '    Note: Pay button',
    '',
    '  Annotation 2 (pin):',
    '    Note: Too small',
    '    Tags: ui, mobile',
    '',
    '## Capture 2: Untitled',
    '',
    '  Annotation 1 (pin):',
    '',
    ...CLOSING,
    '',
    SAVED_LOCALLY,
  ]);
  assert.ok(!prompt.endsWith('\n'));
});

test('session lines follow the stored values and their edge cases', () => {
  const cases = [
    { name: 'nothing but a title gives seven lines', session: bareSession(), lines: ['# Pinlo session: Bare', '', ...CLOSING] },
    { name: 'a blank title is kept as stored', session: bareSession({ title: '  ' }), lines: ['# Pinlo session:   ', '', ...CLOSING] },
    { name: 'the older note is used when the note is blank; the root folder stays', session: bareSession({ about: '  ', sessionNote: ' older ', projectFolder: '/' }), lines: ['# Pinlo session: Bare', '', 'Session note: older', '', 'Project folder: /', '', ...CLOSING] },
    { name: 'trailing slashes of a folder go; a GitHub address gives owner/name', session: bareSession({ projectFolder: ' /srv/app/// ', githubRepo: 'git@github.com:acme/app.git' }), lines: ['# Pinlo session: Bare', '', 'Project folder: /srv/app', '', 'GitHub repo: acme/app', '', ...CLOSING] },
  ];
  for (const { name, session, lines } of cases) {
    assert.deepEqual(buildSessionPrompt(session, new Map()).split('\n'), lines, name);
  }
});

test('capture and annotation lines: preview compared trimmed, notes tested untrimmed', () => {
  const session = bareSession({
    captures: [
      { id: 'a', title: 'Same', preview: '  Same  ', annotations: [{ id: 'x', kind: 'region', text: '   ', tags: [] }] },
      { id: 'b', title: 'Other', preview: '  spaced  ', annotations: [] },
    ],
  });
  const lines = buildSessionPrompt(session, {}).split('\n');
  assert.deepEqual(lines.slice(2, 9), [
    '## Capture 1: Same',
    '',
    '  Annotation 1 (region):',
    '    Note:    ',
    '',
    '## Capture 2: Other',
    'Preview:   spaced  ',
  ]);
});

test('only accepted contributions are listed, with their origin and type in words', () => {
  const session = bareSession({
    contributions: [
      { id: 'c1', accepted: true, source: 'community', type: 'bug_report', author: 'ana', body: 'Crashes on <submit>' },
      { id: 'c2', accepted: false, source: 'team', type: 'idea', author: 'bo', body: 'ignored' },
      { id: 'c3', accepted: true, source: 'team', type: 'ux_copy_fix', author: 'cy', body: 'Say "Pay now"' },
    ],
  });
  assert.deepEqual(buildSessionPrompt(session, new Map()).split('\n').slice(1, 9), [
    '',
    '## Accepted feedback',
    '',
    '  Feedback 1 (Public bug report from ana):',
    '    Crashes on <submit>',
    '',
    '  Feedback 2 (Team ux copy fix from cy):',
    '    Say "Pay now"',
  ]);
});

test('screenshot paths: absolute paths kept, inline images stored, the rest and failures left out', async () => {
  const stored = [];
  const save = async (captureId, dataUrl) => {
    stored.push([captureId, dataUrl]);
    if (captureId === 'broken') throw new Error('disk full');
    return `/data/screenshots/${captureId}.png`;
  };
  const pending = collectScreenshotPaths(
    [
      { id: 'abs', screenshotUrl: '  /home/ana/shot.png ' },
      { id: 'inline', screenshotUrl: 'data:image/png;base64,AAAA' },
      { id: 'broken', screenshotUrl: 'data:image/jpeg;base64,BBBB' },
      { id: 'relative', screenshotUrl: 'shots/a.png' },
      { id: 'web', screenshotUrl: 'https://example.com/a.png' },
      { id: 'empty', screenshotUrl: '   ' },
      { id: 'missing' },
    ],
    save,
  );
  // Every inline image is handed over at once, not one after the other.
  assert.deepEqual(stored.map(([id]) => id), ['inline', 'broken']);
  const table = await pending;
  assert.deepEqual([...table], [
    ['abs', '/home/ana/shot.png'],
    ['inline', '/data/screenshots/inline.png'],
  ]);
  assert.deepEqual(stored[0], ['inline', 'data:image/png;base64,AAAA']);
});

test('pending sessions share one table, so every block ends with the saved-locally line', () => {
  const first = bareSession({ id: 's1', title: 'First' });
  const second = bareSession({ id: 's2', title: 'Second', captures: [{ id: 'shot', title: 'Shot', preview: '', annotations: [] }] });
  const paths = new Map([['shot', '/tmp/shot.png']]);
  const ruler = '='.repeat(60);
  assert.deepEqual(buildPendingSessionsPrompt([first, second], paths).split('\n'), [
    '# Pinlo — 2 pending sessions',
    '',
    'You have 2 unsent annotation sessions. Please work through each one.',
    '',
    '',
    ruler,
    'SESSION 1 OF 2',
    ruler,
    '# Pinlo session: First',
    '',
    ...CLOSING,
    '',
    SAVED_LOCALLY,
    '',
    ruler,
    'SESSION 2 OF 2',
    ruler,
    '# Pinlo session: Second',
    '',
    '## Capture 1: Shot',
    'Screenshot: /tmp/shot.png',
    '',
    ...CLOSING,
    '',
    SAVED_LOCALLY,
    '',
    '---',
    'Please address all sessions above in order.',
  ]);
  assert.equal(buildPendingSessionsPrompt([second], paths), buildSessionPrompt(second, paths));
  assert.equal(buildPendingSessionsPrompt([], paths), '');
});

test('the fingerprint changes with what the prompt is built from, and only with that', () => {
  const base = checkoutSession();
  const fingerprint = promptFingerprint(base, 'claude');
  const changed = [
    ['target', (s) => s, 'codex'],
    ['title', (s) => { s.title = 'Checkout'; }],
    ['note', (s) => { s.about = 'Other'; }],
    ['older note', (s) => { s.sessionNote = 'Older'; }],
    ['folder', (s) => { s.projectFolder = '/srv/shop'; }],
    ['repo', (s) => { s.githubRepo = 'acme/other'; }],
    ['capture order', (s) => { s.captures.reverse(); }],
    ['capture preview', (s) => { s.captures[0].preview = 'x'; }],
    ['screenshot', (s) => { s.captures[1].screenshotUrl = '/tmp/b.png'; }],
    ['annotation text', (s) => { s.captures[0].annotations[0].text = 'Pay'; }],
    ['annotation tags', (s) => { s.captures[0].annotations[1].tags = ['ui']; }],
    ['annotation kind', (s) => { s.captures[0].annotations[1].kind = 'region'; }],
    ['accepted contribution', (s) => { s.contributions = [{ id: 'c1', accepted: true }]; }],
  ];
  for (const [name, edit, target = 'claude'] of changed) {
    const session = checkoutSession();
    edit(session);
    assert.notEqual(promptFingerprint(session, target), fingerprint, name);
  }
  const same = [
    ['folder written with a trailing slash', (s) => { s.projectFolder = '/Users/me/shop///'; }],
    ['repo as a web address', (s) => { s.githubRepo = 'https://github.com/acme/shop'; }],
    ['a missing kind reads as pin', (s) => { s.captures[0].annotations[1].kind = 'pin'; }],
    ['a contribution not accepted', (s) => { s.contributions = [{ id: 'c1', accepted: false }]; }],
    ['a field the prompt does not use', (s) => { s.status = 'sent'; s.captures[0].annotations[0].x = 99; }],
  ];
  for (const [name, edit] of same) {
    const session = checkoutSession();
    edit(session);
    assert.equal(promptFingerprint(session, 'claude'), fingerprint, name);
  }
  assert.ok(fingerprint.startsWith('{"provider":"claude","title":"Checkout layout","about":'));
});

test('the lock holds only for its session, its target and the unchanged content', () => {
  const session = checkoutSession();
  const lock = createPromptLock({ session, target: 'claude', prompt: 'P', screenshotPaths: {}, generatedAt: '2026-06-01T10:00:00.000Z' });
  const edited = checkoutSession();
  edited.captures[0].annotations[0].text = 'edited';
  const cases = [
    ['as built', session, 'claude', true],
    ['an equal copy of the session', checkoutSession(), 'claude', true],
    ['another target with the same text', session, 'codex', false],
    ['an edited note', edited, 'claude', false],
    ['another session', { ...checkoutSession(), id: 'session_other' }, 'claude', false],
    ['no session', null, 'claude', false],
  ];
  for (const [name, s, target, valid] of cases) {
    assert.equal(isPromptLockValid(lock, s, target), valid, name);
    assert.equal(validPromptLock(lock, s, target), valid ? lock : null, name);
  }
  assert.equal(isPromptLockValid(null, session, 'claude'), false);
  assert.equal(preparationKey(session, 'codex'), `session_checkout:codex:${promptFingerprint(session, 'codex')}`);

  assert.equal(discardPromptLock(lock, 'session_checkout'), null);
  assert.equal(discardPromptLock(lock, 'session_other'), lock);
  assert.equal(discardPromptLock(lock), null);
  assert.equal(discardPromptLock(null, 'session_checkout'), null);
});

test('preparing stores inline screenshots, builds the lock and logs; a failure gives the panel text', async () => {
  const lines = [];
  const log = (event, fields) => lines.push([event, fields]);
  const session = checkoutSession();
  const now = () => new Date('2026-06-01T10:00:00Z');
  const { lock, error } = await preparePromptLock(session, 'codex', { saveScreenshot: async (id) => `/d/${id}.png`, log, now });
  assert.equal(error, '');
  assert.equal(lock.sessionId, 'session_checkout');
  assert.equal(lock.target, 'codex');
  assert.equal(lock.generatedAt, '2026-06-01T10:00:00.000Z');
  assert.deepEqual([...lock.screenshotPaths], [['cap1', '/d/cap1.png']]);
  assert.equal(lock.prompt, buildSessionPrompt(session, lock.screenshotPaths));
  assert.ok(isPromptLockValid(lock, session, 'codex'));
  assert.deepEqual(lines.map(([event]) => event), ['workspace_prompt_preview_start', 'workspace_prompt_preview_ready']);
  assert.deepEqual(lines[0][1], { sessionId: 'session_checkout', target: 'codex', captureCount: 2, annotationCount: 3, acceptedContributionCount: 0 });
  assert.equal(lines[1][1].promptLength, lock.prompt.length);
  assert.equal(lines[1][1].diagnostics.screenshotReferenceCount, 1);

  // An inline image that cannot be stored only leaves its path out.
  const unsaved = await preparePromptLock(session, 'claude', { saveScreenshot: async () => { throw new Error('disk full'); }, now });
  assert.equal(unsaved.lock.screenshotPaths.size, 0);
  assert.ok(!unsaved.lock.prompt.includes('Screenshot:'));

  lines.length = 0;
  const broken = {
    ...checkoutSession(),
    get captures() {
      throw new Error('session record is unreadable');
    },
  };
  const failed = await preparePromptLock(broken, 'claude', { log, now });
  assert.equal(failed.lock, null);
  assert.equal(failed.error, 'Could not prepare prompt preview: session record is unreadable');
  assert.equal(lines.at(-1)[0], 'workspace_prompt_preview_failed');
  assert.equal(lines.at(-1)[1].sessionId, 'session_checkout');
});

test('copying the locked prompt reports its status; without a lock nothing happens', async () => {
  const lock = { sessionId: 's', target: 'cursor', prompt: 'P $HOME `x`' };
  const copied = [];
  const lines = [];
  const log = (event, fields) => lines.push([event, fields]);
  assert.equal(await copyLockedPrompt(lock, async (value) => copied.push(value), log), 'Copied');
  assert.deepEqual(copied, ['P $HOME `x`']);
  assert.equal(await copyLockedPrompt(lock, async () => { throw new Error('no clipboard'); }, log), 'Copy failed');
  assert.deepEqual(lines, [
    ['workspace_prompt_preview_copied', { sessionId: 's', target: 'cursor' }],
    ['workspace_prompt_preview_copy_failed', { sessionId: 's', target: 'cursor', error: 'no clipboard' }],
  ]);
  assert.equal(await copyLockedPrompt(null, async () => assert.fail('copied without a lock')), null);
});

test('diagnostics count what the prompt carries', () => {
  const session = checkoutSession();
  session.contributions = [{ id: 'c', accepted: true }, { id: 'd', accepted: 'yes' }];
  assert.deepEqual(promptDiagnostics(session, new Map([['cap1', '/a.png'], ['elsewhere', '/b.png']])), {
    sessionId: 'session_checkout',
    captureCount: 2,
    annotationCount: 3,
    acceptedContributionCount: 1,
    screenshotReferenceCount: 1,
    hasSessionNote: true,
    hasProjectFolder: true,
    hasGithubRepo: true,
  });
});

test('the receipt names the destination and marks each item by what the session holds', () => {
  const full = buildPromptReceipt({ ...checkoutSession(), submissionFlow: 'team' }, 'codex', { cap1: '/a.png' });
  assert.equal(full.headline, 'Ready for Codex CLI');
  assert.equal(full.summary, 'Team review receipt for the exact prompt Pinlo will hand off.');
  assert.equal(full.modeLabel, 'Team review');
  assert.equal(full.destinationLabel, 'Codex CLI');
  assert.deepEqual(full.items.map(({ icon, label, detail, state }) => [icon, label, detail, state]), [
    ['📸', 'Screens', '2 captures with 1 saved screenshot path', 'ready'],
    ['\u270D\uFE0F', 'Markup', '3 annotations included', 'ready'],
    ['🧠', 'Context', 'note + folder + repo attached', 'ready'],
    ['\u{1F5C2}\uFE0F', 'Repo signal', 'Agent can orient around the linked codebase', 'ready'],
    ['🚀', 'Handoff', 'Launches Codex CLI with this prompt', 'ready'],
  ]);
  assert.equal(full.items[4].confirmation, 'Pinlo will open Codex CLI and pass the reviewed prompt to the CLI.');

  const empty = buildPromptReceipt(bareSession(), 'cursor', new Map());
  assert.equal(empty.headline, 'Ready for Cursor');
  assert.equal(empty.modeLabel, 'Direct to AI');
  assert.deepEqual(empty.items.map(({ icon, detail, confirmation, state }) => [icon, detail, confirmation, state]), [
    ['📸', '0 captures ready to review', 'Captured screens are part of this session. Review payload to save local screenshot paths before sending.', 'attention'],
    ['\u270D\uFE0F', '0 annotations included', 'Add at least one annotation so the agent knows what changed.', 'attention'],
    ['🧠', 'Add a session note or repo context for stronger AI output', 'Optional context is missing. Add a note, folder, or repo when the agent needs more background.', 'attention'],
    ['\u{1F5C2}\uFE0F', 'No folder or GitHub repo attached yet', 'This prompt can still be sent, but the agent will not receive repo context.', 'neutral'],
    ['📋', 'Copies prompt for Cursor chat', 'Pinlo will copy the prompt and open Cursor. Paste it into Cursor chat to continue.', 'ready'],
  ]);

  const single = buildPromptReceipt(bareSession({ githubRepo: 'acme/a', captures: [{ id: 'a', annotations: [{ id: 'x' }] }] }), 'claude', {});
  assert.deepEqual(single.items.slice(0, 4).map(({ detail }) => detail), [
    '1 capture ready to review',
    '1 annotation included',
    'repo attached',
    'Agent can orient around the linked codebase',
  ]);
});

test('the preview gives each line its element kind and escapes every text', () => {
  const html = renderPromptPreview([
    '# Pinlo session: <b>Shop</b>',
    '',
    '## Capture 1: A & B',
    'Preview: one · two',
    '    Note: <img src=x onerror=alert(1)>',
    '    Note:',
    '    Tags: ui, "mobile"',
    '  Annotation 2 (pin):',
    'ANNOTATION 3 x',
    '1. The likely root cause',
    '---',
    'SESSION 1 OF 2',
    "  Feedback 1 (Team idea from o'neil):",
    'Notes: not a label',
  ].join('\n'));
  assert.equal(
    html,
    '<div class="prompt-payload-pretty">' +
      '<div class="prompt-payload-heading">Pinlo session: &lt;b&gt;Shop&lt;/b&gt;</div>' +
      '<div class="prompt-payload-gap"></div>' +
      '<div class="prompt-payload-subheading">Capture 1: A &amp; B</div>' +
      '<div class="prompt-payload-row"><span class="prompt-payload-label">Preview</span><strong class="prompt-payload-value">one · two</strong></div>' +
      '<div class="prompt-payload-row"><span class="prompt-payload-label">Note</span><strong class="prompt-payload-value">&lt;img src=x onerror=alert(1)&gt;</strong></div>' +
      '<div class="prompt-payload-row"><span class="prompt-payload-label">Note</span><strong class="prompt-payload-value">Included</strong></div>' +
      '<div class="prompt-payload-row"><span class="prompt-payload-label">Tags</span><strong class="prompt-payload-value">ui, &quot;mobile&quot;</strong></div>' +
      '<div class="prompt-payload-annotation">Annotation 2 (pin):</div>' +
      '<div class="prompt-payload-annotation">ANNOTATION 3 x</div>' +
      '<div class="prompt-payload-instruction">1. The likely root cause</div>' +
      '<hr class="prompt-payload-divider">' +
      '<div class="prompt-payload-text">SESSION 1 OF 2</div>' +
      '<div class="prompt-payload-text">Feedback 1 (Team idea from o&#39;neil):</div>' +
      '<div class="prompt-payload-text">Notes: not a label</div>' +
      '</div>',
  );
});
