// The one module that talks to the back end. Commands answer with JSON text or reject with the
// back end's error text; events arrive as a 'pinlo-event' DOM event dispatched by the shell.

const listeners = new Map();

function handler() {
  const bridge = globalThis.webkit?.messageHandlers?.pinlo;
  if (!bridge) throw 'The Pinlo back end is not available to this page';
  return bridge;
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

async function postText(text) {
  let answer;
  try {
    answer = await handler().postMessage(text);
  } catch (error) {
    throw errorText(error);
  }
  return answer === undefined || answer === null ? null : JSON.parse(answer);
}

const post = (message) => postText(JSON.stringify(message));

export function invoke(command, args = {}) {
  return post({ kind: 'invoke', command, args: args ?? {} });
}

// invoke with arguments the caller already holds as the JSON text of an object (a large workspace
// kept serialised), so that they are not serialised again.
export function invokeWithArgsText(command, argsText) {
  return postText(`{"kind":"invoke","command":${JSON.stringify(command)},"args":${argsText}}`);
}

export function emit(event, payload = null) {
  return post({ kind: 'emit', event, payload });
}

// Returns a function that removes the handler.
export function listen(event, callback) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(callback);
  return () => listeners.get(event)?.delete(callback);
}

globalThis.addEventListener?.('pinlo-event', (domEvent) => {
  const { event, payload } = domEvent.detail ?? {};
  for (const callback of [...(listeners.get(event) ?? [])]) {
    try {
      callback({ event, payload });
    } catch (error) {
      console.error('[Pinlo] listener failed', event, error);
    }
  }
});

// The calling page's own window; a page cannot reach the other page's window. Sizes and
// positions are logical points.
export const currentWindow = Object.freeze({
  show: () => invoke('show_window'),
  hide: () => invoke('hide_window'),
  focus: () => invoke('focus_window'),
  center: () => invoke('center_window'),
  setPosition: (x, y) => invoke('set_window_position', { x, y }),
  setSize: (width, height) => invoke('set_window_size', { width, height }),
  setResizable: (resizable) => invoke('set_window_resizable', { resizable }),
  // {width, height}
  size: () => invoke('get_window_size'),
  // {x, y}
  position: () => invoke('get_window_position'),
  isVisible: () => invoke('is_window_visible'),
  // {x, y, width, height, scaleFactor} of the monitor showing the window, or null.
  monitor: () => invoke('get_window_monitor'),
});
