// The contract of a back end behind a file browser.

const missing = (name) => () => {
  throw new Error(`FileBrowserAdapter.${name}() not implemented`);
};

export class FileBrowserAdapter {
  get supportsTabs() { return false; }
  get supportsSync() { return false; }
  get supportsOpenLocally() { return false; }
  get supportsUpload() { return true; }
  get supportsRename() { return true; }
  get supportsDelete() { return true; }

  fullFileUrl(path) {
    return window.location.origin + this.fileUrl(path);
  }
}

for (const name of ['browse', 'fileUrl', 'upload', 'delete', 'rename', 'openLocally']) {
  FileBrowserAdapter.prototype[name] = missing(name);
}
