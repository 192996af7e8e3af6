// window.__shell.services.updater: check() answers null or an update object
// that downloads, installs and closes the release it describes.
(() => {
  'use strict';
  const shell = window.__shell;
  if (!shell) return;

  function headerPairs(headers) {
    if (headers === undefined || headers === null) return undefined;
    return Array.from(new Headers(headers).entries());
  }

  function options(opts = {}) {
    const out = Object.assign({}, opts);
    if ('headers' in out) out.headers = headerPairs(out.headers);
    return out;
  }

  class Update {
    constructor(metadata) {
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
      this.rid = metadata.rid;
      this.downloadedBytes = null;
    }

    async download(onEvent, opts) {
      const channel = new shell.Channel(onEvent);
      try {
        const rid = await shell.invoke('plugin:updater|download', Object.assign(options(opts), {
          rid: this.rid,
          onEvent: channel,
        }));
        this.downloadedBytes = rid;
      } finally {
        channel.close();
      }
    }

    async install() {
      if (this.downloadedBytes === null) throw 'Update.install called before Update.download';
      await shell.invoke('plugin:updater|install', { updateRid: this.rid, bytesRid: this.downloadedBytes });
      this.downloadedBytes = null;
    }

    async downloadAndInstall(onEvent, opts) {
      const channel = new shell.Channel(onEvent);
      try {
        await shell.invoke('plugin:updater|download_and_install', Object.assign(options(opts), {
          rid: this.rid,
          onEvent: channel,
        }));
      } finally {
        channel.close();
      }
    }

    async close() {
      if (this.downloadedBytes !== null) {
        await shell.invoke('plugin:updater|close', { rid: this.downloadedBytes }).catch(() => {});
        this.downloadedBytes = null;
      }
      await shell.invoke('plugin:updater|close', { rid: this.rid });
    }
  }

  async function check(opts) {
    const metadata = await shell.invoke('plugin:updater|check', options(opts));
    return metadata ? new Update(metadata) : null;
  }

  Object.freeze(Update.prototype);
  shell.services.updater = Object.freeze({ check, Update: Object.freeze(Update) });
})();
