// The page's only way to the native side.
//
// The application injects its bridge into an isolated script world that only
// the app's own top-level page gets, so frames and foreign origins cannot reach
// the native commands. The page and that world share the DOM, and talk through
// events on `window` whose detail is a JSON text:
//   page -> native   "vavezev:invoke"  {"id":1,"command":"start_session","args":{}}
//   native -> page   "vavezev:reply"   {"id":1,"ok":true,"value":…} or {"id":1,"ok":false,"error":"text"}
//   native -> page   "vavezev:event"   {"event":"relay-status","payload":{…}}

let nextId = 1;
const pending = new Map();
const listeners = new Map();

function parseDetail(event) {
  try {
    return typeof event.detail === 'string' ? JSON.parse(event.detail) : null;
  } catch {
    return null;
  }
}

window.addEventListener('vavezev:reply', (event) => {
  const reply = parseDetail(event);
  const call = reply && pending.get(reply.id);
  if (!call) return;
  pending.delete(reply.id);
  if (reply.ok) call.resolve(reply.value);
  else call.reject(reply.error);
});

window.addEventListener('vavezev:event', (event) => {
  const message = parseDetail(event);
  if (!message) return;
  for (const handler of listeners.get(message.event) ?? []) handler(message.payload);
});

// Calls a native command; resolves with its result, rejects with its error value.
export function invoke(command, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.dispatchEvent(
      new CustomEvent('vavezev:invoke', { detail: JSON.stringify({ id, command, args }) }),
    );
  });
}

// Calls `handler(payload)` for every native event of that name, from any source.
export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(handler);
}

// Opens a URL with the system's default handler (web, e-mail and telephone URLs only).
export function openUrl(url) {
  return invoke('plugin:opener|open_url', { url });
}
