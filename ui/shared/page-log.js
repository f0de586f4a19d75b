// The pages' log writers: each line goes to the console and, through the back end, to the
// session log. Writing a line never throws and never waits for the back end.
import { invoke } from './bridge.js';
import {
  OVERLAY_DEBUG_STORAGE_KEY,
  appendRecentLine,
  mainLogLine,
  pipelineLogText,
} from './log-format.js';

// The overlay's recent lines live as long as the page; storage keeps a copy of the last 50.
let overlayLines = [];

function send(scope, message) {
  try {
    invoke('append_overlay_debug_log', { scope, message }).catch(() => {});
  } catch {
    // No back end (a page opened outside the app): the console line is all there is.
  }
}

export function logWorkspace(event, fields) {
  const iso = new Date().toISOString();
  try {
    console.log(`[pinlo-ui] ${iso} ${event}`, fields ?? {});
  } catch {
    console.log(`[pinlo-ui] ${iso} ${event}`);
  }
  send('workspace', mainLogLine(iso, event, fields));
}

export function logOverlay(text) {
  const line = `[${new Date().toISOString()}] ${text}`;
  overlayLines = appendRecentLine(overlayLines, line);
  console.log(line);
  try {
    globalThis.localStorage?.setItem(OVERLAY_DEBUG_STORAGE_KEY, JSON.stringify(overlayLines));
  } catch {
    // Storage full or unavailable: the line still reaches the session log.
  }
  send('overlay', line);
}

export function logPipeline(event, fields) {
  logOverlay(pipelineLogText(event, fields));
}
