// The host API: the page's side of the bridge. The host injects window.__VELMORA_IPC__ with
// call(name, args) before the page runs and delivers events by calling its
// dispatch(event, payload); the handler lists live here.

const eventHandlers = new Map();

function bridge() {
  return window.__VELMORA_IPC__;
}

function dispatchHostEvent(event, payload) {
  for (const handler of eventHandlers.get(event) ?? []) {
    try {
      handler(payload);
    } catch (err) {
      // One faulty handler must not starve the others of later events.
      console.error(err);
    }
  }
}

if (bridge()) {
  bridge().dispatch = dispatchHostEvent;
}

export const host = {
  invoke(name, args = {}) {
    const ipc = bridge();
    if (!ipc || typeof ipc.call !== 'function') {
      return Promise.reject(new Error('The application host is not available.'));
    }
    try {
      return Promise.resolve(ipc.call(name, args));
    } catch (err) {
      return Promise.reject(err);
    }
  },

  // The host confirms the subscription first, so a refused one never registers a handler.
  async listen(event, handler) {
    await host.invoke('plugin:event|listen', { event });
    if (!eventHandlers.has(event)) eventHandlers.set(event, []);
    eventHandlers.get(event).push(handler);
  },

  openFile(options) {
    return host.invoke('plugin:dialog|open', options);
  },

  onDragDrop(handler) {
    return host.listen('velmora://drag-drop', handler);
  },

  // The native save dialog, then the text written to the chosen file: the chosen path, or null
  // when the user cancelled.
  saveText(text, suggestedName) {
    return host.invoke('plugin:desktop|save_text', { text, suggestedName });
  },

  copyText(text) {
    return host.invoke('plugin:desktop|copy_text', { text });
  },

  // Shown only while the window is not focused: true when it was sent.
  notify(title, body) {
    return host.invoke('plugin:desktop|notify', { title, body });
  },

  // The size in bytes, or null when the file cannot be read.
  fileSize(path) {
    return host.invoke('plugin:desktop|file_size', { path });
  },
};
