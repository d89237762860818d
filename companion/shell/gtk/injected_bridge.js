// The native end of the page's bridge. The shell injects this script into an
// isolated script world of the app's own top-level page only; the page's
// scripts cannot see this world, and the message handler below exists only in
// it. Page and bridge share the DOM and talk through events on `window` whose
// detail is a JSON text (see the page's bridge module).
//
// Every message to the native side carries a number of this bridge's own; the
// native side answers it by calling `vavezevAnswer(number, text)` in this
// world. Nothing of the engine's is kept waiting on the native side between a
// message and its answer, however long the answer takes.
(() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vavezev;
  if (!channel) return;

  const deliver = (name, text) => window.dispatchEvent(new CustomEvent(name, { detail: text }));

  const waiting = new Map();
  let nextReply = 1;
  const send = (message, onAnswer) => {
    const reply = nextReply++;
    waiting.set(reply, onAnswer);
    channel.postMessage(JSON.stringify({ ...message, reply }));
  };
  // Properties of `window` in an isolated world are that world's own.
  Object.defineProperty(window, 'vavezevAnswer', {
    value: (reply, text) => {
      const onAnswer = waiting.get(reply);
      if (!onAnswer || typeof text !== 'string') return;
      waiting.delete(reply);
      onAnswer(text);
    },
  });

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
    send(message, (answer) => deliver('vavezev:reply', answer));
  });

  // Native events wait on the native side until the bridge asks for them; each
  // answer carries every event queued since the last one.
  const pull = () => {
    send({ kind: 'events' }, (answer) => {
      for (const event of JSON.parse(answer)) deliver('vavezev:event', JSON.stringify(event));
      pull();
    });
  };
  pull();
})();
