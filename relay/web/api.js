// The relay's phone-side requests. Every answer is turned into a plain
// outcome object, so the pages never look at raw responses.

// A signal that aborts after `timeoutMs` or when `signal` does, whichever comes first.
function deadline(timeoutMs, signal) {
  if (!signal) return timeoutMs ? AbortSignal.timeout(timeoutMs) : undefined;
  if (!timeoutMs) return signal;
  const controller = new AbortController();
  const stop = () => {
    clearTimeout(timer);
    signal.removeEventListener('abort', stop);
    controller.abort();
  };
  const timer = setTimeout(stop, timeoutMs);
  if (signal.aborted) stop();
  else signal.addEventListener('abort', stop, { once: true });
  return controller.signal;
}

async function request(method, path, { token, body, timeoutMs, signal } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let response;
  try {
    response = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      credentials: 'omit',
      // A phone that lost its network may never see an answer nor an error.
      signal: deadline(timeoutMs, signal),
    });
  } catch {
    return { ok: false, status: 0 };
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = null;
  }
  return { ok: response.ok, status: response.status, data };
}

export function pair(code) {
  return request('POST', '/api/relay/pair', { body: { code } });
}

// With `wait`, the relay answers once the computer has taken the command
// ("delivered": true), or after a moment without it ("delivered": false).
export function sendCommand(session, token, action, { wait, timeoutMs } = {}) {
  const query = wait ? '&wait=1' : '';
  return request('POST', `/api/relay/command?session=${encodeURIComponent(session)}${query}`, {
    token,
    body: { action },
    timeoutMs,
  });
}

// With `wait`, the relay answers once the computer has taken command number
// `wait` (or dropped it for waiting too long), or after a few seconds.
// `phone` is this page's own random id, so that the relay can count the
// phones open on the session.
export function fetchStatus(session, token, { wait, phone, timeoutMs } = {}) {
  const query = (phone ? `&phone=${encodeURIComponent(phone)}` : '') + (wait === undefined ? '' : `&wait=${wait}`);
  return request('GET', `/api/relay/status?session=${encodeURIComponent(session)}${query}`, { token, timeoutMs });
}

function slidePath(path, session, phone) {
  return `/api/relay/${path}?session=${encodeURIComponent(session)}&phone=${encodeURIComponent(phone)}`;
}

// The slide's messages for the computer, each base64url text without padding:
// the commitment to this page's key, the key itself once the computer's has
// come, and a sealed message. The relay answers 202 once it keeps it for the
// computer, 429 while too many wait.
export function shareCommit(session, token, phone, commit, { timeoutMs } = {}) {
  return request('POST', slidePath('share', session, phone), { token, body: { commit }, timeoutMs });
}

export function shareOffer(session, token, phone, offer, { timeoutMs } = {}) {
  return request('POST', slidePath('share', session, phone), { token, body: { offer }, timeoutMs });
}

export function shareSealed(session, token, phone, sealed, { timeoutMs } = {}) {
  return request('POST', slidePath('share', session, phone), { token, body: { sealed }, timeoutMs });
}

// This page's slot: the computer's latest message for it once its number is
// above `after`. The relay holds the request until then, or answers 204 after
// a while. Answers { ok, status, n, bytes } with the message, { ok, status }
// without (204 or a failure: status 0 when no answer came).
export async function fetchFrame(session, token, phone, after, { timeoutMs, signal } = {}) {
  const path = `${slidePath('frame', session, phone)}&after=${after}`;
  try {
    const response = await fetch(path, {
      headers: { Authorization: `Bearer ${token}` },
      cache: 'no-store',
      credentials: 'omit',
      signal: deadline(timeoutMs, signal),
    });
    if (response.status !== 200) {
      await response.body?.cancel();
      return { ok: response.status === 204, status: response.status };
    }
    const n = Number(response.headers.get('X-Frame'));
    const bytes = new Uint8Array(await response.arrayBuffer());
    // A message without its number cannot be asked past: as good as no answer.
    if (!Number.isSafeInteger(n) || n < 1) return { ok: false, status: 0 };
    return { ok: true, status: 200, n, bytes };
  } catch {
    return { ok: false, status: 0 };
  }
}
