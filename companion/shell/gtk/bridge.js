// The native end of the page's bridge. The shell injects this script into an
// isolated script world of the app's own top-level page only; the page's
// scripts cannot see this world, and the message handler below exists only in
// it. Page and bridge share the DOM and talk through events on `window` whose
// detail is a JSON text (see the page's bridge module).
(() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vavezev;
  if (!channel) return;

  const deliver = (name, text) => window.dispatchEvent(new CustomEvent(name, { detail: text }));

  window.addEventListener('vavezev:invoke', (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (!call || typeof call !== 'object') return;
    const message = { kind: 'invoke', id: call.id, command: call.command, args: call.args ?? {} };
    channel.postMessage(JSON.stringify(message)).then(
      (reply) => deliver('vavezev:reply', reply),
      (error) => deliver('vavezev:reply', JSON.stringify({ id: call.id, ok: false, error: String(error) })),
    );
  });

  // Native events wait on the native side until the bridge asks for them; each
  // answer carries every event queued since the last one.
  const pull = () => {
    channel.postMessage(JSON.stringify({ kind: 'events' })).then((reply) => {
      for (const event of JSON.parse(reply)) deliver('vavezev:event', JSON.stringify(event));
      pull();
    });
  };
  pull();
})();
