// Shaping the capture-source list for the overlay's card, and reading listing errors. Pure.
import { NO_SOURCES_FIXED_WORDS } from './texts.js';

// App names (exact, case-sensitive) whose windows count as browser windows: the names desktop
// browsers report elsewhere, and on X11 the class part of WM_CLASS the common browsers set.
export const BROWSER_APPS = [
  'Safari', 'Google Chrome', 'Arc', 'Brave Browser', 'Microsoft Edge', 'Firefox', 'Orion', 'Vivaldi',
  'firefox', 'chromium', 'google-chrome', 'brave-browser', 'microsoft-edge', 'vivaldi',
  'Chromium', 'Google-chrome', 'Brave-browser', 'Microsoft-edge', 'Vivaldi-stable',
];

// Helper windows of other programs and this program's own windows (lower-cased label contains).
export const EXCLUDED_WINDOW_MARKERS = [
  'cursoruiviewservice', 'relaynote-desktop', 'pinlo annotation', 'autofill (google chrome)',
  'localauthenticationremoteservice',
];

export const CAPTURE_MODES = ['screen', 'browser', 'app'];

export function isExcludedWindow(item) {
  const label = String(item?.label ?? '').toLowerCase();
  return EXCLUDED_WINDOW_MARKERS.some((marker) => label.includes(marker));
}

// Keeps the first item of each "{kind}|{trimmed label}", in order; displays by their id instead,
// as two monitors of one size share their label.
export function dedupeSources(items) {
  const seen = new Set();
  const kept = [];
  for (const item of items ?? []) {
    const key = item?.kind === 'display' ? `display|${item.id}` : `${item?.kind}|${String(item?.label ?? '').trim()}`;
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push(item);
  }
  return kept;
}

// "{app} — {title}": the app is the first part, the title the rest joined again.
export function splitWindowLabel(label) {
  const text = String(label ?? '');
  const parts = text.split(' — ');
  if (parts.length === 1) return { app: text.trim(), title: '' };
  const app = parts[0].trim() || text.trim();
  return { app, title: parts.slice(1).join(' — ').trim() };
}

export function isBrowserApp(app) {
  return BROWSER_APPS.includes(app);
}

// The three lists the modes show.
export function shapeSources(list) {
  const displays = dedupeSources(Array.isArray(list?.displays) ? list.displays : []);
  const windows = dedupeSources((Array.isArray(list?.windows) ? list.windows : []).filter((w) => !isExcludedWindow(w)))
    .map((item) => ({ ...item, ...splitWindowLabel(item.label) }));
  return {
    screen: displays,
    browser: windows.filter((w) => isBrowserApp(w.app)),
    app: windows.filter((w) => !isBrowserApp(w.app)),
  };
}

// The three text lines of a row: [kind line, label line, meta line].
export function rowLines(mode, item, texts) {
  if (mode === 'screen') return [texts.screenKind, texts.screenLabel, String(item.label ?? '')];
  const { app, title } = item.app === undefined ? splitWindowLabel(item.label) : item;
  const labelLine = title || String(item.label ?? '');
  if (mode === 'browser') return [texts.browserKind, labelLine, app || texts.browserMeta];
  return [app || texts.appKind, labelLine, app && title ? texts.appMeta(app) : texts.desktopWindow];
}

// A capture request for a row, or null when it cannot be captured.
export function captureRequest(kind, id) {
  const sourceId = typeof id === 'number' ? id : (String(id ?? '').trim() === '' ? NaN : Number(id));
  if (!kind || !Number.isFinite(sourceId)) return null;
  return { kind, sourceId };
}

export function isPermissionError(text) {
  const t = String(text ?? '').toLowerCase();
  const capture = t.includes('capture');
  return t.includes('tcc')
    || (t.includes('declined') && (capture || t.includes('window') || t.includes('display')))
    || t.includes('screen recording')
    || (t.includes('not authorized') && capture)
    || (t.includes('not permitted') && capture);
}

// Which panel explains a failed listing: "no-sources", "refused-waiting", "refused",
// "denied" or "generic".
export function choosePanel(errorText, granted, diagnostics) {
  const text = String(errorText ?? '');
  if (text.includes(NO_SOURCES_FIXED_WORDS)) return 'no-sources';
  const permission = isPermissionError(text);
  if (permission && granted) {
    return diagnostics && diagnostics.preflight === false && diagnostics.probe === true ? 'refused-waiting' : 'refused';
  }
  if (permission) return 'denied';
  return 'generic';
}
