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

async function post(message) {
  let answer;
  try {
    answer = await handler().postMessage(JSON.stringify(message));
  } catch (error) {
    throw errorText(error);
  }
  return answer === undefined || answer === null ? null : JSON.parse(answer);
}

export function invoke(command, args = {}) {
  return post({ kind: 'invoke', command, args: args ?? {} });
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
