// The relay's phone-side requests. Every answer is turned into a plain
// outcome object, so the pages never look at raw responses.

async function request(method, path, { token, body, timeoutMs } = {}) {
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
      signal: timeoutMs ? AbortSignal.timeout(timeoutMs) : undefined,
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
