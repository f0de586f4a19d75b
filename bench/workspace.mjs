// Driven by bench/workspace.sh; see there for what is measured. Page figures come from the page's
// own clock (navigation timing, animation frames, key events), back-end figures from the session
// log, mirror writes from the data folder being watched.
import { execFileSync } from 'node:child_process';
import { readFileSync, watch } from 'node:fs';
import { copyFile, mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { sleep, startPinlo, waitFor } from '../tests/e2e/harness.mjs';

const RUNS = Number(process.argv[2] ?? 5);
const SESSIONS = 200;
const ANNOTATIONS = 5;
const STATE_KEY = 'pinlo-desktop-v2-state';
const MAIN = 'Pinlo';
const SIGNED_IN = { authenticated: true, profileInitialized: true, name: 'Ada Tester', email: 'ada@example.com', avatarInitials: 'AT', company: '', role: '' };
const MIRRORS = ['sessions.json', 'picker-sessions-cache.json'];
// A 2 x 1 PNG; every capture gets a file of its own in the screenshots folder.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==', 'base64');

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => `${value.toFixed(1)} ms`;
const max = (values) => Math.max(...values);

// 200 sessions a day apart at most, newest first, each with one capture of five annotations whose
// notes are a sentence or two, and a session note.
async function fixture(dataDir) {
  const screenshots = path.join(dataDir, 'screenshots');
  await mkdir(screenshots, { recursive: true });
  const source = path.join(screenshots, 'fixture.png');
  await writeFile(source, PNG);
  const now = Date.now();
  const sessions = [];
  for (let s = 0; s < SESSIONS; s += 1) {
    const created = new Date(now - s * 3 * 3600e3).toISOString();
    const captureId = `capture_bench${s}_${now.toString(36)}`;
    const screenshotUrl = path.join(screenshots, `${captureId}.png`);
    await copyFile(source, screenshotUrl);
    const annotations = Array.from({ length: ANNOTATIONS }, (_, a) => ({
      id: `ann_bench${s}_${a}`, number: a + 1, x: 40 + a * 90, y: 60 + a * 40, width: 120, height: 80, kind: 'region',
      text: `Session ${s + 1}, note ${a + 1}: the total under the basket does not include the delivery fee & the <em>discount</em> line.`,
      tags: a % 2 ? ['bug'] : [], timestamp: created,
    }));
    sessions.push({
      id: `session_bench${s}_${now.toString(36)}`, title: `Checkout review ${s + 1}`, createdAt: created, status: 'draft',
      captures: [{ id: captureId, title: annotations[0].text.slice(0, 40), preview: annotations.map((n) => n.text).join(' · '), annotations, timestamp: created, screenshotUrl }],
      about: `Why session ${s + 1} matters: totals are wrong at checkout.`, sessionNote: '', projectFolder: '/srv/shop', githubRepo: 'acme/shop',
      submissionFlow: s % 3 === 0 ? 'team' : 'direct', contributions: [], collaborationReady: false, lastTarget: 'claude',
      lastExplicitSaveAt: null, webSessionId: null, webSyncedAt: null, webSyncError: null, webSyncStatus: 'idle',
    });
  }
  return { sessions, authState: SIGNED_IN, deletedSessionIds: [] };
}

// Replaces the stored workspace, reloads the main page onto it and returns the new page's start
// figures from its navigation timing.
async function reloadOnto(app, state) {
  const origin = await app.script('main', `const origin = performance.timeOrigin;
    localStorage.setItem(${JSON.stringify(STATE_KEY)}, arguments[0]); setTimeout(() => location.reload(), 0);
    return origin;`, [JSON.stringify(state)]);
  await waitFor(() => app.script('main', `return performance.timeOrigin !== arguments[0]
    && document.documentElement.dataset.pinloReady === 'true';`, [origin]).catch(() => false), { what: 'the reloaded main page', timeoutMs: 30000 });
  // The first frame painted after the page became ready.
  await app.asyncScript('main', 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
  return app.script('main', `
    const n = performance.getEntriesByType('navigation')[0];
    const paint = performance.getEntriesByName('first-contentful-paint')[0];
    return { ready: n.domContentLoadedEventStart, loaded: n.loadEventEnd, paint: paint ? paint.startTime : null };`);
}

async function screenPoint(app, selector) {
  const window = await app.windowGeometry(MAIN);
  const r = await app.script('main', `
    const e = document.querySelector(arguments[0]);
    e.scrollIntoView({ block: 'center' });
    const r = e.getBoundingClientRect();
    return { x: r.left + Math.min(r.width / 2, 40), y: r.top + r.height / 2 };`, [selector]);
  return { x: Math.round(window.x + r.x), y: Math.round(window.y + r.y) };
}

async function clickOn(app, selector) {
  const { x, y } = await screenPoint(app, selector);
  await app.xdotool('mousemove', String(x), String(y));
  await app.xdotool('click', '1');
}

// Per key: the page's work from the key press to the end of its input handlers, the rendering
// of the next frame (animation-frame callback to a task queued behind it) and the longest gap
// between frames while typing.
const KEY_PROBE = `
  window.benchKeys?.stop();
  const b = window.benchKeys = { keys: [], intervals: [], last: 0, on: true };
  const loop = (now) => { if (b.last) b.intervals.push(now - b.last); b.last = now; if (b.on) requestAnimationFrame(loop); };
  requestAnimationFrame(loop);
  const channel = new MessageChannel();
  let pending = null;
  channel.port1.onmessage = () => { if (pending) { pending.render = performance.now() - pending.frame; pending = null; } };
  const down = () => {
    const key = { down: performance.now(), handled: 0 };
    b.keys.push(key);
    // Asked for before the page's own handlers run, so that it comes first in that frame.
    requestAnimationFrame(() => { key.frame = performance.now(); pending = key; channel.port2.postMessage(0); });
  };
  const input = () => {
    const key = b.keys[b.keys.length - 1];
    if (key && !key.handled) key.handled = performance.now() - key.down;
  };
  addEventListener('keydown', down, true);
  addEventListener('input', input);
  b.stop = () => { b.on = false; removeEventListener('keydown', down, true); removeEventListener('input', input); };`;

// Processor time used so far, in ms, by the page's main thread (the web process's first thread)
// and by the process that keeps page storage: unlike the wall-clock figures, these barely move
// with the load other programs put on the machine.
function processorTimes() {
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,comm=']).toString().trim().split('\n')
    .map((line) => line.trim().split(/\s+/));
  const children = new Map();
  for (const [pid, ppid, name] of rows) children.set(ppid, [...(children.get(ppid) ?? []), [pid, name]]);
  const descendants = [];
  const walk = (pid) => {
    for (const [child, name] of children.get(pid) ?? []) {
      descendants.push([child, name]);
      walk(child);
    }
  };
  walk(String(process.pid));
  const ticks = (file) => {
    try {
      const fields = readFileSync(file, 'utf8').split(') ')[1].split(' ');
      return (Number(fields[11]) + Number(fields[12])) * 10;  // utime + stime, 100 ticks a second
    } catch {
      return 0;
    }
  };
  const sum = (prefix, file) => descendants.filter(([, name]) => name.startsWith(prefix))
    .reduce((total, [pid]) => total + ticks(file(pid)), 0);
  return {
    page: sum('WebKitWebProces', (pid) => `/proc/${pid}/task/${pid}/stat`),
    storage: sum('WebKitNetworkPr', (pid) => `/proc/${pid}/stat`),
  };
}

async function typeAndMeasure(app, text) {
  await app.script('main', KEY_PROBE);
  const before = processorTimes();
  await app.xdotool('type', '--delay', '80', text);
  await sleep(400);
  const after = processorTimes();
  const b = await app.script('main', 'window.benchKeys.stop(); const { keys, intervals } = window.benchKeys; return { keys, intervals };');
  const keys = b.keys.filter((k) => k.handled && k.render !== undefined);
  const work = keys.map((k) => k.handled + k.render);
  // Gaps between keys as the page got them: past the mirrors' delay, a burst is over.
  const downs = b.keys.map((k) => k.down);
  const gaps = downs.slice(1).map((t, i) => t - downs[i]);
  return {
    bursts: 1 + gaps.filter((g) => g > 250).length,
    longestGap: gaps.length ? max(gaps) : 0,
    keys: keys.length,
    handled: max(keys.map((k) => k.handled)),
    work: max(work),
    workMedian: median(work),
    frame: max(b.intervals),
    over20: b.intervals.filter((v) => v > 20).length,
    frames: b.intervals.length,
    pageCpu: (after.page - before.page) / text.length,
    storageCpu: (after.storage - before.storage) / text.length,
  };
}

function countMirrorWrites(dataDir) {
  const counts = Object.fromEntries(MIRRORS.map((name) => [name, 0]));
  const watcher = watch(dataDir, (_type, name) => {
    if (name in counts) counts[name] += 1;
  });
  return { counts, close: () => watcher.close() };
}

const savedLines = (text) => text.split('\n').filter((line) => line.includes('workspace.sessions.saved'))
  .map((line) => ({ sessions: Number(line.match(/ sessions=(\d+)/)?.[1]), bytes: Number(line.match(/ bytes=(\d+)/)?.[1]), ms: Number(line.match(/ duration_ms=([\d.]+)/)?.[1]) }));

// Opens the newest session from the welcome screen with a real click and types in its note:
// every key stores the workspace and schedules the mirrors.
async function typeInSessionNote(app, label) {
  await clickOn(app, '.recent-session-tile');
  await waitFor(() => app.script('main', 'return document.getElementById("session-about-input") !== null;'), { what: 'the session screen' });
  await sleep(800);
  await clickOn(app, '#session-about-input');
  await app.key('ctrl+End');
  await sleep(300);
  const start = (await app.logText()).length;
  const writes = countMirrorWrites(app.dataDir);
  const about = await typeAndMeasure(app, ' Seen on every order with a voucher.');
  await sleep(700);
  writes.close();
  const stored = await app.script('main', `return JSON.parse(localStorage.getItem(${JSON.stringify(STATE_KEY)})).sessions[0].about;`);
  if (!stored.endsWith('with a voucher.')) throw new Error(`the typed note was not stored: ${stored}`);
  console.log(`typing in the session note, ${label} (${about.keys} keys, each storing the workspace): longest key ${ms(about.work)} `
    + `(handlers ${ms(about.handled)} + rendering its frame; median ${ms(about.workMedian)}); longest frame ${ms(about.frame)}, `
    + `${about.over20} of ${about.frames} frames longer than 20 ms (goal < 16 ms per key)`);
  console.log(`  processor time per key: the page's main thread ${ms(about.pageCpu)}, page storage's process ${ms(about.storageCpu)}`);
  console.log(`  mirror writes for that burst of ${about.keys} edits: sessions.json ${writes.counts['sessions.json']}, `
    + `picker-sessions-cache.json ${writes.counts['picker-sessions-cache.json']} for ${about.bursts} burst(s) as the page got the keys `
    + `(longest gap between keys ${ms(about.longestGap)}; goal: one write of each per burst)`);
  return savedLines((await app.logText()).slice(start));
}

const app = await startPinlo({ screen: '1920x1080x24' });
try {
  const state = await fixture(app.dataDir);
  // The window starts hidden; a shown page paints, and real keys reach it.
  await app.call('show_home_window');
  await waitFor(async () => (await app.windowGeometry(MAIN).catch(() => ({}))).mapped, { what: 'the main window' });
  const empty = { sessions: [], authState: SIGNED_IN, deletedSessionIds: [] };
  console.log(`fixture: ${SESSIONS} sessions of ${ANNOTATIONS} annotations, ${(JSON.stringify(state).length / 1024).toFixed(0)} KiB in page storage`);

  // Page start, empty and full in turns; the first of each pair warms the caches.
  const starts = { empty: [], full: [] };
  for (let run = 0; run <= RUNS; run += 1) {
    for (const [name, workspace] of [['empty', empty], ['full', state]]) {
      const figures = await reloadOnto(app, workspace);
      if (run > 0) starts[name].push(figures);
      await sleep(500);  // the start-up mirror writes are done before the next start
    }
  }
  const readyOf = (name, key) => median(starts[name].map((f) => f[key]));
  const ratio = readyOf('full', 'ready') / readyOf('empty', 'ready');
  console.log(`main page ready (navigation start to the page's script done), median of ${RUNS}: empty ${ms(readyOf('empty', 'ready'))}, `
    + `${SESSIONS} sessions ${ms(readyOf('full', 'ready'))}: ${ratio.toFixed(2)}x (goal <= 1.5x)`);
  const paints = starts.full.every((f) => f.paint !== null) && starts.empty.every((f) => f.paint !== null);
  console.log(`  load event done: empty ${ms(readyOf('empty', 'loaded'))}, full ${ms(readyOf('full', 'loaded'))}`
    + (paints ? `; first contentful paint: empty ${ms(readyOf('empty', 'paint'))}, full ${ms(readyOf('full', 'paint'))}` : ''));

  // The same typing on a workspace of one session first: what the machine gives without the
  // fixture's size.
  await reloadOnto(app, { ...state, sessions: state.sessions.slice(0, 1) });
  await sleep(500);
  await typeInSessionNote(app, 'one session');
  await reloadOnto(app, state);
  await sleep(500);
  const burstSaves = await typeInSessionNote(app, `${SESSIONS} sessions`);

  // An annotation's note, edited in place.
  await clickOn(app, '#edit-annotation-note-btn');
  await waitFor(() => app.script('main', 'return document.activeElement?.id === "annotation-note-input";'), { what: 'the note editor' });
  await app.key('ctrl+End');
  const note = await typeAndMeasure(app, ' Reproduced twice.');
  console.log(`typing in an annotation note (${note.keys} keys): longest key ${ms(note.work)} (handlers ${ms(note.handled)}; `
    + `median ${ms(note.workMedian)}); longest frame ${ms(note.frame)}, ${note.over20} of ${note.frames} frames longer than 20 ms`
    + `; processor time per key: page ${ms(note.pageCpu)}, page storage ${ms(note.storageCpu)}`);

  // The session's title, shown in the sidebar row as typed.
  await clickOn(app, '#session-title-input');
  await app.key('End');
  const title = await typeAndMeasure(app, ' and vouchers');
  console.log(`typing in the session title (${title.keys} keys): longest key ${ms(title.work)} (handlers ${ms(title.handled)}; `
    + `median ${ms(title.workMedian)}); longest frame ${ms(title.frame)}, ${title.over20} of ${title.frames} frames longer than 20 ms`
    + `; processor time per key: page ${ms(title.pageCpu)}, page storage ${ms(title.storageCpu)}`);

  // sessions.json for the whole fixture, asked for by the page as its mirror does.
  const trips = [];
  for (let i = 0; i < RUNS * 2; i += 1) {
    trips.push(await app.asyncScript('main', `
      const done = arguments[0];
      const sessions = JSON.parse(localStorage.getItem(${JSON.stringify(STATE_KEY)})).sessions;
      import('pinlo-ui://app/shared/bridge.js').then(async (bridge) => {
        const t0 = performance.now();
        await bridge.invoke('save_sessions_to_disk', { payload: { sessions } });
        done(performance.now() - t0);
      });`));
  }
  const full = savedLines(await app.logText()).filter((line) => line.sessions === SESSIONS);
  const backend = full.map((line) => line.ms);
  console.log(`sessions.json for ${SESSIONS} sessions (${(full[0].bytes / 1024).toFixed(0)} KiB) in the back end: median ${ms(median(backend))}, `
    + `longest ${ms(max(backend))} over ${backend.length} writes (goal < 50 ms); the burst's write ${burstSaves.map((l) => ms(l.ms)).join(', ')}; `
    + `page to back end and back: median ${ms(median(trips))}, longest ${ms(max(trips))}`);
} finally {
  await app.stop({ keepLogsAs: 'bench-workspace' });
}
