// The relay's phone-side requests. Every answer is turned into a plain
// outcome object, so the pages never look at raw responses.

async function request(method, path, { token, body } = {}) {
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

export function sendCommand(session, token, action) {
  return request('POST', `/api/relay/command?session=${encodeURIComponent(session)}`, {
    token,
    body: { action },
  });
}

export function fetchStatus(session, token) {
  return request('GET', `/api/relay/status?session=${encodeURIComponent(session)}`, { token });
}
