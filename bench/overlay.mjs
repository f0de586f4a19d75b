// Driven by bench/overlay.sh; see there for what is measured. Figures come from the page's own
// clock (animation frames, pointer events) and from the session log's timestamps.
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { Service, buildTool, run, sleep, startPinlo, waitFor } from '../tests/e2e/harness.mjs';

const PRESSES = Number(process.argv[2] ?? 15);
const OVERLAY = 'Pinlo Annotation';
const SESSIONS = [
  { id: 'session_bench', title: 'Bench session', createdAt: new Date(Date.now() - 3600e3).toISOString(), annotationCount: 0 },
  { id: 'session_other', title: 'Other session', createdAt: new Date(Date.now() - 7200e3).toISOString(), annotationCount: 2 },
];

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => `${value.toFixed(1)} ms`;

async function mapped(app) {
  try {
    return (await app.windowGeometry(OVERLAY)).mapped;
  } catch {
    return false;
  }
}

async function centre(app, selector) {
  return app.script('overlay', `
    const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: Math.round((r.left + r.width / 2) * devicePixelRatio), y: Math.round((r.top + r.height / 2) * devicePixelRatio) };`, [selector]);
}

async function click(app, selector) {
  const { x, y } = await centre(app, selector);
  await app.xdotool('mousemove', String(x), String(y));
  await app.xdotool('click', '1');
}

async function drag(app, x0, y0, x1, y1, steps = 4) {
  await app.xdotool('mousemove', String(x0), String(y0));
  await app.xdotool('mousedown', '1');
  for (let i = 1; i <= steps; i += 1) {
    await app.xdotool('mousemove', String(Math.round(x0 + ((x1 - x0) * i) / steps)), String(Math.round(y0 + ((y1 - y0) * i) / steps)));
  }
  await app.xdotool('mouseup', '1');
}

// The workspace owns the sessions the picker lists: store them in its page and reload it.
async function seedWorkspace(app) {
  const sessions = SESSIONS.map(({ id, title, createdAt, annotationCount }) => ({
    id, title, createdAt,
    captures: annotationCount === 0 ? [] : [{
      id: `capture_${id}`, title: 'n1', preview: 'n1', timestamp: createdAt,
      annotations: Array.from({ length: annotationCount }, (_, i) => ({ id: `ann_${id}_${i}`, number: i + 1, kind: 'region', text: `n${i + 1}`, tags: [] })),
    }],
  }));
  const loadedAt = await app.script('main', `const origin = performance.timeOrigin;
    localStorage.setItem('pinlo-desktop-v2-state', arguments[0]); setTimeout(() => location.reload(), 0);
    return origin;`, [JSON.stringify({ sessions })]);
  await waitFor(() => app.script('main', `return performance.timeOrigin !== arguments[0]
    && document.documentElement.dataset.pinloReady === 'true';`, [loadedAt]).catch(() => false), { what: 'the reloaded main page' });
}

async function openOnRow(app) {
  await app.key('ctrl+super+z');
  await waitFor(() => app.script('overlay', 'return document.querySelectorAll(".picker-session-item").length === 2;'), { what: 'the picker rows' });
  await click(app, '.picker-session-item[data-session-id="session_bench"]');
  await waitFor(() => app.script('overlay', 'return document.getElementById("toast-text").textContent === "Draw a region over the current screen.";'), { what: 'live annotating' });
}

// Control-Super-Z to the first frame painted with the rows, page cache present.
async function pickerBench() {
  const app = await startPinlo({ compositor: true });
  try {
    await seedWorkspace(app);
    await app.call('hide_main_window');
    // Each press records when the page got "overlay-will-show", when it became visible, when the
    // sessions arrived and when the rows were painted (the second frame after becoming visible).
    await app.script('overlay', `
      const now = () => performance.timeOrigin + performance.now();
      window.benchPresses = [];
      addEventListener('pinlo-event', (event) => {
        const press = window.benchPresses.at(-1);
        if (event.detail?.event === 'sessions-list' && press) press.sessions ??= now();
        if (event.detail?.event !== 'overlay-will-show') return;
        const record = { event: now() };
        window.benchPresses.push(record);
        const painted = () => {
          record.visible = now();
          requestAnimationFrame(() => requestAnimationFrame(() => {
            if (document.querySelector('#picker-list .picker-session-item')) record.painted = now();
          }));
        };
        if (document.visibilityState === 'visible') painted();
        else document.addEventListener('visibilitychange', painted, { once: true });
      });`);
    const steps = { handled: [], event: [], visible: [], painted: [], sessions: [] };
    for (let i = 0; i <= PRESSES; i += 1) {
      const count = await app.script('overlay', 'return window.benchPresses.length;');
      const logStart = (await app.logText()).length;
      const pressed = Date.now();
      await app.key('ctrl+super+z');
      // The first press fills the page cache: its rows may come after the first frames.
      const press = i === 0
        ? await waitFor(() => app.script('overlay', 'return document.querySelector("#picker-list .picker-session-item") !== null;'), { what: 'the rows' })
        : await waitFor(() => app.script('overlay', 'const p = window.benchPresses[arguments[0]]; return p?.painted ? p : null;', [count]), { what: 'the rows painted' });
      await app.key('Escape');
      await waitFor(async () => !(await mapped(app)), { what: 'the overlay to close' });
      if (i > 0) {
        const handled = (await app.logText()).slice(logStart).match(/^\[(\d+)\] \[core\] overlay\.trigger\.start /m);
        steps.handled.push(handled ? Number(handled[1]) - pressed : NaN);
        for (const key of ['event', 'visible', 'painted', 'sessions']) steps[key].push((press[key] ?? NaN) - pressed);
      }
      await sleep(450);
    }
    const latencies = steps.painted;
    console.log(`shortcut to picker painted with rows: median ${ms(median(latencies))} over ${latencies.length} presses `
      + `(min ${ms(Math.min(...latencies))}, max ${ms(Math.max(...latencies))}; goal <= 80 ms; xdotool's start-up included)`);
    console.log(`  medians from the key press: shortcut handled by the back end ${ms(median(steps.handled))}; "overlay-will-show" in the page `
      + `${ms(median(steps.event))}; page visible ${ms(median(steps.visible))}; rows painted ${ms(median(latencies))}; `
      + `sessions from the workspace ${ms(median(steps.sessions))}`);
  } finally {
    await app.stop();
  }
}

function logTimes(text) {
  const times = {};
  for (const line of text.split('\n')) {
    const match = line.match(/^\[(\d+)\] .*?((?:annotation\.pipeline )?[a-z_.]+)(?: |$)/);
    const key = line.match(/annotation\.pipeline (\S+)/)?.[1]
      ?? line.match(/^\[\d+\] \[core\] (\S+)/)?.[1];
    if (match && key && !(key in times)) times[key] = Number(match[1]);
  }
  return times;
}

async function screenImage(dir, kind) {
  const file = path.join(dir, `${kind}.png`);
  if (kind === 'ui-like') {
    const draw = ['-fill', '#1f6feb', '-draw', 'rectangle 0,0 3840,120', '-fill', '#ffffff', '-draw', 'rectangle 240,220 3600,2040',
      '-fill', '#e9eef5', '-draw', 'rectangle 240,220 900,2040', '-font', 'DejaVu-Sans', '-pointsize', '30', '-fill', '#222222'];
    for (let row = 0; row < 40; row += 1) draw.push('-annotate', `+980+${300 + row * 42}`, `Row ${row + 1}: settings, labels and buttons as an application window shows them.`);
    await run('convert', ['-size', '3840x2160', 'xc:#f4f5f7', ...draw, file], { timeoutMs: 60000 });
  } else {
    await run('convert', ['-size', '960x540', 'plasma:fractal', '-resize', '3840x2160!', '-attenuate', '0.6', '+noise', 'Gaussian', file], { timeoutMs: 120000 });
  }
  return file;
}

// The first region on a 3840 x 2160 screen and, after it, frames while dragging.
async function regionBench(kind, { frames }) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'pinlo-bench-overlay-'));
  const app = await startPinlo({ screen: '3840x2160x24', compositor: true });
  let viewer;
  try {
    const image = await screenImage(dir, kind);
    viewer = run('display', ['-title', 'Bench Screen', '-geometry', '+0+0', '-borderwidth', '0', image], { env: app.env, timeoutMs: 600000 }).catch(() => {});
    await waitFor(async () => {
      try {
        return (await app.windowGeometry('Bench Screen')).mapped;
      } catch {
        return false;
      }
    }, { what: 'the screen picture', timeoutMs: 30000 });
    await seedWorkspace(app);
    await app.call('hide_main_window');
    await openOnRow(app);
    await app.script('overlay', `
      const now = () => performance.timeOrigin + performance.now();
      addEventListener('pointerup', () => { window.benchUp = now(); }, true);
      // The note panel drawn: the first frame after it opened has been painted.
      new MutationObserver(() => {
        if (window.benchDrawn || !document.getElementById('note-panel').classList.contains('open')) return;
        requestAnimationFrame(() => setTimeout(() => { window.benchDrawn ??= now(); }, 0));
      }).observe(document.getElementById('note-panel'), { attributes: true });`);
    const start = (await app.logText()).length;
    await drag(app, 1000, 800, 1600, 1200);
    await waitFor(async () => (await app.logText()).slice(start).includes('note_panel_open'), { what: 'the note panel', timeoutMs: 30000 });
    const released = await app.script('overlay', 'return window.benchUp;');
    const panelDrawn = await waitFor(() => app.script('overlay', 'return window.benchDrawn ?? null;'), { what: 'the note panel drawn' });
    const t = logTimes((await app.logText()).slice(start));
    const fixedWaits = 180 + 120;  // the capture's settle before grabbing and after showing
    const total = panelDrawn - released;
    const capture = t['overlay.capture.current_screen_frame.kept'] - t.place_region_source_frame_capture_start - 180;
    const show = t.place_region_source_frame_capture_ok - t['overlay.capture.current_screen_frame.kept'] - 120;
    const crop = t.place_region_capture_ok - t.place_region_crop_box;
    const drawn = panelDrawn - t.place_region_capture_ok;
    if (process.env.BENCH_TRACE) {
      for (const line of (await app.logText()).slice(start).split('\n')) {
        const m = line.match(/^\[(\d+)\] (.{0,140})/);
        if (m) console.log(`  +${Number(m[1]) - Math.round(released)} ${m[2]}`);
      }
      console.log(`  +${Math.round(panelDrawn - released)} panel drawn`);
    }
    const cropBytes = Number((await app.logText()).slice(start).match(/current_screen_frame\.cropped .* png_bytes=(\d+)/)?.[1] ?? 0);

    await app.xdotool('type', '--delay', '20', 'bench');
    const persistStart = (await app.logText()).length;
    await click(app, '#tool-save');
    await waitFor(async () => (await app.logText()).slice(persistStart).includes('finish_annotations_ok'), { what: 'the finish', timeoutMs: 30000 });
    const p = logTimes((await app.logText()).slice(persistStart));
    const persist = p.finish_persist_ok - p.finish_persist_branch;

    console.log(`first region at 3840x2160, ${kind} screen: `
      + `${ms(total - fixedWaits)} without the ${fixedWaits} ms fixed waits (${ms(total)} in all; goal <= ${kind === 'ui-like' ? 300 : 1000} ms)`);
    console.log(`  capture (grab, frame kept in the back end): ${ms(capture)}; showing the overlay again: ${ms(show)}; `
      + `crop + PNG encode in the back end + transfer of the ${(cropBytes / 1e3).toFixed(0)} kB crop: ${ms(crop)}; `
      + `region drawn with its note panel: ${ms(drawn)} (resume's 48 ms wait included); persist at finish: ${ms(persist)}`);

    if (frames) {
      await click(app, '#saved-more');
      await waitFor(() => app.script('overlay', 'return document.getElementById("toast-text").textContent === "Draw a region over the current screen.";'), { what: 'annotating again' });
      const again = (await app.logText()).length;
      await drag(app, 400, 400, 1000, 800);
      await waitFor(async () => (await app.logText()).slice(again).includes('note_panel_open'), { what: 'the first region' });
      await sleep(500);
      await app.script('overlay', `
        const b = window.benchFrames = { intervals: [], handlers: [], last: 0, on: true, start: 0 };
        const loop = (now) => { if (b.last) b.intervals.push(now - b.last); b.last = now; if (b.on) requestAnimationFrame(loop); };
        requestAnimationFrame(loop);
        addEventListener('pointermove', () => { b.start = performance.now(); }, true);
        addEventListener('pointermove', () => { b.handlers.push(performance.now() - b.start); });`);
      await drag(app, 2000, 1000, 2600, 1500, 30);  // a later region
      await sleep(300);
      const id = await app.script('overlay', 'return [...document.querySelectorAll(".ann-highlight")][0].id.slice(3);');
      const pin = await centre(app, `#pin_${id}`);
      await drag(app, pin.x, pin.y, pin.x + 400, pin.y + 300, 30);  // a move
      const handle = await centre(app, `#h_${id}_se`);
      await drag(app, handle.x, handle.y, handle.x + 300, handle.y + 200, 30);  // a resize
      await sleep(300);
      const b = await app.script('overlay', 'window.benchFrames.on = false; return window.benchFrames;');
      const long = b.intervals.filter((v) => v > 20).length;
      console.log(`dragging, moving and resizing later regions at 3840x2160: ${b.handlers.length} pointer moves, longest handling `
        + `${ms(Math.max(...b.handlers))} (median ${ms(median(b.handlers))}); ${b.intervals.length} frames, longest ${ms(Math.max(...b.intervals))}, `
        + `${long} longer than 20 ms (frames are paced at about 16.7 ms; goal: none longer than 16 ms of work)`);
    }
  } finally {
    await app.stop();
    await viewer;
    await rm(dir, { recursive: true, force: true });
  }
}

// First pixels on the X screen, read from the root window: the shortcut (pressed through XTest)
// to the picker card's pixels, and `flameshot gui` to its first change of the screen, in the
// same desktop. The first press after start and later presses, each desktop freshly started.
const CARD = { right: 14, width: 360, top: 102 };  // .hud-card in the overlay's stylesheet
async function firstPixels(app, mode, box, target, command = []) {
  const tool = await buildTool('first-pixels', 'first-pixels.c', 'x11 xtst');
  const { stdout } = await run(tool, [mode, ...box.map(String), target, '20000', ...command], { env: app.env, timeoutMs: 30000 }).catch((error) => ({ stdout: error.stdout ?? 'timeout' }));
  return Number.parseFloat(stdout) || NaN;
}

async function firstPixelsBench(screen, compositor, presses) {
  const app = await startPinlo({ screen: `${screen}x24`, compositor });
  const [width] = screen.split('x').map(Number);
  const card = [width - CARD.right - CARD.width + 24, CARD.top + 4, 8, 6];  // inside the card's top padding
  const figures = { first: NaN, later: [], flameshotFirst: NaN, flameshot: [] };
  try {
    await run('xsetroot', ['-solid', '#336699'], { env: app.env });
    await seedWorkspace(app);
    await app.call('hide_main_window');
    // The first press as a user makes it, once start-up is over: the overlay's first frame is
    // drawn unseen at start (seconds on a loaded machine).
    await app.waitForLog(/ overlay\.prepare_frame\.end /, { timeoutMs: 20000 }).catch(() => {});
    await sleep(1000);
    for (let i = 0; i <= presses; i += 1) {
      const took = await firstPixels(app, 'key', card, '#ffffff');
      if (i === 0) figures.first = took;
      else figures.later.push(took);
      await waitFor(() => mapped(app), { what: 'the overlay', timeoutMs: 10000 }).catch(() => {});
      await sleep(300);
      await app.key('Escape');
      await waitFor(async () => !(await mapped(app)), { what: 'the overlay to close' });
      await sleep(600);
    }
    // Its daemon first, as a desktop starts it; each "gui" dims the whole screen. Escape does
    // not reach its window on this desktop, so each press gets a daemon of its own, stopped after.
    for (let i = 0; i <= presses; i += 1) {
      const daemon = new Service('flameshot', 'flameshot', [], { env: app.env, stdio: ['ignore', 'pipe', 'pipe'] });
      await sleep(2500);
      const took = await firstPixels(app, 'exec', [200, 200, 8, 8], 'change', ['flameshot', 'gui']);
      if (i === 0) figures.flameshotFirst = took;
      else figures.flameshot.push(took);
      await sleep(400);
      await daemon.stop();
      await sleep(800);
    }
  } finally {
    await app.stop();
  }
  const fmt = (value) => (Number.isFinite(value) ? `${Math.round(value)} ms` : 'none');
  console.log(`${screen}, ${compositor ? 'xcompmgr' : 'no compositor'}: picker card first press ${fmt(figures.first)}, later presses median `
    + `${fmt(median(figures.later))} (${figures.later.map(Math.round).join(', ')}); flameshot gui ${fmt(figures.flameshotFirst)}, `
    + `again median ${fmt(median(figures.flameshot))} (${figures.flameshot.map(Math.round).join(', ')})`);
}

// "picker", "region" or "pixels" as the second argument runs that part alone.
const only = process.argv[3];
if (!only || only === 'pixels') {
  for (const screen of (process.env.SCREENS ?? '1920x1080,3840x2160').split(',')) {
    for (const compositor of (process.env.COMPOSITORS ?? 'false,true').split(',').map((v) => v === 'true')) await firstPixelsBench(screen, compositor, Math.min(PRESSES, 5));
  }
}
if (!only || only === 'picker') await pickerBench();
if (!only || only === 'region') {
  await regionBench('ui-like', { frames: false });
  await regionBench('photo-like', { frames: true });
}
