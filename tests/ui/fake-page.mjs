// A stand-in for the page environment the shared modules run in: the message handler the shell
// installs, the window's event target, page storage and a quiet console.
export function installFakePage() {
  const target = new EventTarget();
  globalThis.addEventListener = target.addEventListener.bind(target);
  globalThis.dispatchEvent = target.dispatchEvent.bind(target);

  const storage = new Map();
  globalThis.localStorage = {
    getItem: (key) => (storage.has(key) ? storage.get(key) : null),
    setItem: (key, value) => storage.set(key, String(value)),
    removeItem: (key) => storage.delete(key),
    clear: () => storage.clear(),
  };

  const page = { sent: [], answer: async () => null };
  globalThis.webkit = {
    messageHandlers: {
      pinlo: {
        postMessage: (text) => {
          const message = JSON.parse(text);
          page.sent.push(message);
          return page.answer(message);
        },
      },
    },
  };
  // Deliver an event the way the shell's dispatch script does.
  page.deliver = (event, payload) =>
    globalThis.dispatchEvent(new CustomEvent('pinlo-event', { detail: { event, payload } }));
  return page;
}
