// The page side of the command bridge: window.__shell.
// The web-process extension gives every frame a native `__shell_ipc(payload,
// reply)`; the native side learns the calling frame from the engine itself, so
// nothing this script says about its origin is trusted.
(() => {
  'use strict';
  if (window.__shell) return;
  const ipc = window.__shell_ipc;
  if (typeof ipc !== 'function') return;

  const callbacks = new Map();
  let nextCallback = 1;

  function callback(fn, once = false) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once });
    return id;
  }

  function dropCallback(id) {
    callbacks.delete(id);
  }

  // Native code fires callbacks with {"cb": id, "payload": value}.
  Object.defineProperty(window, '__shell_receive', {
    value: (text) => {
      let message;
      try {
        message = JSON.parse(text);
      } catch (e) {
        return;
      }
      const entry = callbacks.get(message.cb);
      if (!entry) return;
      if (entry.once) callbacks.delete(message.cb);
      entry.fn(message.payload);
    },
  });

  // A stream of messages from native code, delivered in the order sent.
  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.id = callback((m) => this.onmessage(m));
    }
    toJSON() {
      return { __shellChannel: this.id };
    }
    close() {
      dropCallback(this.id);
    }
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      let payload;
      try {
        payload = JSON.stringify({ cmd, args });
      } catch (e) {
        reject(String(e));
        return;
      }
      ipc(payload, (text) => {
        let answer;
        try {
          answer = JSON.parse(text);
        } catch (e) {
          reject('malformed answer');
          return;
        }
        if (answer.ok) resolve(answer.value);
        else reject(answer.error);
      });
    });
  }

  const label = typeof window.__shell_label === 'string' ? window.__shell_label : null;

  function targetOf(target) {
    if (target === undefined || target === null) return { kind: 'Any' };
    if (typeof target === 'string') return { kind: 'AnyLabel', label: target };
    return target;
  }

  const event = {
    // Resolves with a function that removes the listener.
    async listen(name, handler, options = {}) {
      const handlerId = callback((message) => handler(message));
      const eventId = await invoke('plugin:event|listen', {
        event: name,
        target: targetOf(options.target),
        handler: handlerId,
      }).catch((e) => {
        dropCallback(handlerId);
        throw e;
      });
      return () => {
        dropCallback(handlerId);
        return invoke('plugin:event|unlisten', { event: name, eventId });
      };
    },
    async once(name, handler, options = {}) {
      const unlisten = await event.listen(
        name,
        (message) => {
          unlisten();
          handler(message);
        },
        options,
      );
      return unlisten;
    },
    emit(name, payload) {
      return invoke('plugin:event|emit', { event: name, payload });
    },
    emitTo(target, name, payload) {
      return invoke('plugin:event|emit_to', { target: targetOf(target), event: name, payload });
    },
  };

  const win = {
    label,
    close: () => invoke('plugin:window|close', { label }),
    minimize: () => invoke('plugin:window|minimize', { label }),
    toggleMaximize: () => invoke('plugin:window|toggle_maximize', { label }),
    startDragging: () => invoke('plugin:window|start_dragging', { label }),
    isMaximized: () => invoke('plugin:window|is_maximized', { label }),
    isFullscreen: () => invoke('plugin:window|is_fullscreen', { label }),
  };

  const app = {
    version: () => invoke('plugin:app|version'),
    name: () => invoke('plugin:app|name'),
    identifier: () => invoke('plugin:app|identifier'),
  };

  // Nothing a page script does replaces a part of the interface; `services`
  // is filled by the services' own scripts and frozen after the last of them.
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);
  Object.defineProperty(window, '__shell', {
    value: Object.freeze({
      invoke,
      callback,
      dropCallback,
      Channel,
      event: Object.freeze(event),
      window: Object.freeze(win),
      app: Object.freeze(app),
      services: {},
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
