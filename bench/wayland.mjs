// Driven by bench/wayland.sh; see there for what is measured. The key press is dated just before
// wtype starts (its start-up, the compositor's binding and gapplication's start-up are inside the
// figure); the page dates its own steps, the back end its log lines, all on the same clock.
import { allowScreenshots, run, sleep, startPinlo, waitFor } from '../tests/e2e/harness.mjs';

const PRESSES = Number(process.argv[2] ?? 15);
// sway, or GNOME Shell with the custom shortcut Pinlo's welcome screen adds, run by GNOME's
// settings daemon and pressed through the compositor's remote desktop service.
const DESKTOP = process.argv[3] ?? 'sway';
const BINDING = 'bindsym Ctrl+Mod4+z exec gapplication action com.relaynote.desktop new-annotation';
const KEYSYMS = { Control_L: 0xffe3, Super_L: 0xffeb, z: 0x7a };

const sorted = (values) => [...values].filter(Number.isFinite).sort((a, b) => a - b);
const quantile = (values, q) => {
  const s = sorted(values);
  if (s.length === 0) return NaN;
  const at = (s.length - 1) * q;
  return s[Math.floor(at)] + (s[Math.ceil(at)] - s[Math.floor(at)]) * (at - Math.floor(at));
};
const ms = (value) => `${value.toFixed(1)} ms`;
const spread = (values) => `median ${ms(quantile(values, 0.5))} (min ${ms(quantile(values, 0))}, `
  + `p25 ${ms(quantile(values, 0.25))}, p75 ${ms(quantile(values, 0.75))}, max ${ms(quantile(values, 1))})`;

async function press(app) {
  if (DESKTOP === 'sway') return app.wtype('-M', 'ctrl', '-M', 'logo', 'z', '-m', 'logo', '-m', 'ctrl');
  if (DESKTOP === 'kwin') return app.kwinKeys(['z'], { held: ['Control_L', 'Super_L'] });
  if (DESKTOP === 'x11') return app.key('ctrl+super+z');
  const keyboard = await app.remoteKeyboard();
  const chord = [KEYSYMS.Control_L, KEYSYMS.Super_L, KEYSYMS.z];
  for (const key of chord) await keyboard.send(`down ${key}`);
  for (const key of chord.reverse()) await keyboard.send(`up ${key}`);
}
const ESCAPES = {
  sway: (app) => app.wtype('-s', '100', '-k', 'Escape'),
  kwin: (app) => app.kwinKeys(['Escape']),
  x11: (app) => app.key('Escape'),
};
const escape = (app) => (ESCAPES[DESKTOP] ?? ((a) => a.remoteKeys(['Escape'])))(app);
const visible = (app) => app.callFrom('overlay', 'is_window_visible');

function logTime(text, pattern) {
  const match = text.match(pattern);
  return match ? Number(match[1]) : NaN;
}

const DESKTOPS = {
  sway: { wayland: { portal: true, config: BINDING } },
  'gnome-shell': { wayland: { compositor: 'gnome-shell', portal: true } },
  // KDE's portal binds the key in KWin's own shortcut service.
  kwin: { wayland: { compositor: 'kwin', portal: true } },
  // X11 with a compositor, where Pinlo grabs the key itself.
  x11: { compositor: true },
};
const app = await startPinlo(DESKTOPS[DESKTOP]);
try {
  if (DESKTOP === 'gnome-shell') {
    // The person allowed screenshots once and let the welcome screen add the shortcut; the
    // settings daemon takes a moment to have the shell grab its keys.
    await allowScreenshots(app);
    await app.call('add_desktop_shortcut');
    await sleep(2000);
  }
  // KDE's portal binds the key a moment after start.
  if (DESKTOP === 'kwin') await app.waitForLog(/ shortcut\.registered via=portal/, { timeoutMs: 30000 });
  await app.call('hide_main_window');
  // Each press: when the page got "overlay-will-show", became visible, and painted its second
  // frame after that.
  await app.script('overlay', `
    const now = () => performance.timeOrigin + performance.now();
    window.benchPresses = [];
    addEventListener('pinlo-event', (event) => {
      if (event.detail?.event !== 'overlay-will-show') return;
      const record = { event: now() };
      window.benchPresses.push(record);
      const shown = () => {
        record.visible = now();
        requestAnimationFrame(() => requestAnimationFrame(() => { record.painted = now(); }));
      };
      if (document.visibilityState === 'visible') shown();
      else document.addEventListener('visibilitychange', shown, { once: true });
    });`);
  const steps = { action: [], trigger: [], event: [], visible: [], painted: [] };
  let blocked = 0;
  for (let i = 0; i <= PRESSES; i += 1) {
    const count = await app.script('overlay', 'return window.benchPresses.length;');
    const logStart = (await app.logText()).length;
    const pressed = Date.now();
    await press(app);
    const outcome = await waitFor(async () => {
      const record = await app.script('overlay', 'const p = window.benchPresses[arguments[0]]; return p?.painted ? p : null;', [count]);
      if (record) return record;
      return / overlay\.trigger\.permission_blocked /.test((await app.logText()).slice(logStart)) ? 'blocked' : null;
    }, { what: 'the overlay painted, or the screen-access gate closed', timeoutMs: DESKTOP === 'kwin' ? 60000 : 10000 });
    const log = (await app.logText()).slice(logStart);
    if (outcome === 'blocked') {
      blocked += 1;
      await app.call('hide_main_window');
    } else {
      await escape(app);
      await waitFor(async () => !(await visible(app)), { what: 'the overlay to close' });
    }
    // The first press warms up what later ones find ready.
    if (i > 0) {
      steps.action.push(logTime(log, /^\[(\d+)\] \[core\] app\.action name=new-annotation/m) - pressed);
      steps.trigger.push(logTime(log, /^\[(\d+)\] \[core\] overlay\.trigger\.start /m) - pressed);
      for (const key of ['event', 'visible', 'painted']) steps[key].push((outcome?.[key] ?? NaN) - pressed);
    }
    await sleep(300);
  }
  // What of that is the desktop's: gapplication's own start-up and D-Bus round trip (the "open"
  // action, whose main window is hidden again after).
  const gapplication = [];
  for (let i = 0; i < 5; i += 1) {
    const started = performance.now();
    await run('gapplication', ['action', 'com.relaynote.desktop', 'open'], { env: app.env });
    gapplication.push(performance.now() - started);
  }
  await app.call('hide_main_window');
  // Where the gate stops the trigger, the overlay's own part is measured apart: its page asks for
  // its window to be shown and dates its painted frames.
  const showToPaint = [];
  if (blocked) {
    for (let i = 0; i < 6; i += 1) {
      const times = await app.asyncScript('overlay', `
        const done = arguments[0];
        const asked = performance.now();
        const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - asked)));
        document.addEventListener('visibilitychange', painted, { once: true });
        import('pinlo-ui://app/shared/bridge.js').then(({ invoke }) => invoke('show_window'));`);
      if (i > 0) showToPaint.push(times);
      await app.callFrom('overlay', 'hide_window');
      await waitFor(async () => !(await visible(app)), { what: 'the overlay to close' });
      await sleep(300);
    }
  }
  const shown = sorted(steps.painted).length;
  const keys = { sway: "wtype's", kwin: "KWin's fake input's", x11: "xdotool's" }[DESKTOP] ?? "the remote keyboard's";
  console.log(`${DESKTOP === 'x11' ? 'X11' : `Wayland (${DESKTOP})`} shortcut to overlay painted: ${shown ? spread(steps.painted) : 'not shown'} over ${shown} of ${PRESSES} presses (goal < 80 ms; ${keys} and gapplication's start-up included)`);
  console.log(`  from the key press: action received ${spread(steps.action)}; trigger started ${spread(steps.trigger)}`);
  if (shown) {
    console.log(`  "overlay-will-show" in the page ${spread(steps.event)}; page visible ${spread(steps.visible)}`);
  }
  console.log(`  gapplication alone (start-up and one D-Bus round trip, from node): ${spread(gapplication)}`);
  if (blocked) {
    console.log(`  ${blocked} presses stopped at the screen-access gate: this build cannot read the screen here`);
    console.log(`  overlay asked to show by its page to its second frame painted: ${spread(showToPaint)}`);
  }
} finally {
  await app.stop();
}
