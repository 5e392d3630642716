// Injected by the host at document start into the main frame of the app's own page.
// Calls go to the host as messages; answers and events come back as calls of __answer and
// __events (which hands each event to dispatch), all through one ordered channel.
(() => {
  "use strict";
  // WebKit's script message handler, or WebView2's channel on Windows: both take a string.
  const channel = window.webkit?.messageHandlers?.velmora ?? window.chrome?.webview;
  if (window.__VELMORA_IPC__ || !channel) return;
  // Known only to this frame: the host refuses messages without it, so a frame that merely
  // reaches the message handler cannot call the host.
  const key = "__VELMORA_KEY__";
  const pending = new Map();
  let nextId = 1;

  const ipc = {
    call(name, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        let message;
        try {
          message = JSON.stringify({ key, id, name: String(name), args: args === undefined ? {} : args });
        } catch (error) {
          reject(String(error));
          return;
        }
        pending.set(id, { resolve, reject });
        channel.postMessage(message);
      });
    },
    // The page's host-API layer puts its own function here to receive events.
    dispatch(event, payload) {},
  };
  // Events come in batches, as [event, payload] pairs, in the order they were sent.
  Object.defineProperty(ipc, "__events", {
    value(list) {
      for (const [event, payload] of list) {
        try {
          ipc.dispatch(event, payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.defineProperty(ipc, "__answer", {
    value(id, ok, value) {
      const waiting = pending.get(id);
      if (!waiting) return;
      pending.delete(id);
      (ok ? waiting.resolve : waiting.reject)(value);
    },
  });
  Object.defineProperty(window, "__VELMORA_IPC__", { value: ipc, enumerable: false });
})();
