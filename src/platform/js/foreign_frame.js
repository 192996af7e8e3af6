// Run by the web-process extension in every frame whose document is of another
// origin than its window's page, before any script of the frame's: such a
// frame asks in vain for storage access beyond its own, registers no service
// worker in the application's profile, and hears no permission as granted
// (the engine answers permission queries for the page's origin).
(() => {
  'use strict';
  const refuse = () => Promise.reject(new DOMException(
      "Not allowed in a frame of another origin than its window's page", 'NotAllowedError'));
  const closed = [
    [globalThis.Document && Document.prototype, 'requestStorageAccess'],
    [globalThis.Document && Document.prototype, 'requestStorageAccessFor'],
    [globalThis.ServiceWorkerContainer && ServiceWorkerContainer.prototype, 'register'],
  ];
  const fix = (proto, name, value) => {
    if (proto && name in proto) Object.defineProperty(proto, name, {value, writable: false, configurable: false, enumerable: true});
  };
  for (const [proto, name] of closed) fix(proto, name, refuse);
  const permissions = globalThis.Permissions && Permissions.prototype;
  const query = permissions && permissions.query;
  if (typeof query === 'function') {
    fix(permissions, 'query', function (descriptor) {
      return query.call(this, descriptor).then((status) => {
        if (status.state === 'granted') Object.defineProperty(status, 'state', {value: 'denied', enumerable: true});
        return status;
      });
    });
  }
})();
