// Exercises the bridge, the events and the page's policy, and reports each
// observation as one line through the probe executable's "probe_report".
import { invoke, listen, openUrl } from './bridge.js';

const report = (line) => invoke('probe_report', { line });
const outcome = (promise) =>
  promise.then(
    (value) => `ok ${JSON.stringify(value)}`,
    (error) => `error ${typeof error === 'string' ? JSON.stringify(error) : String(error)}`,
  );

listen('relay-status', (payload) => report(`event relay-status ${JSON.stringify(payload)}`));
document.addEventListener('securitypolicyviolation', (event) =>
  report(`csp-violation ${event.effectiveDirective}`),
);
window.addEventListener('message', (event) => report(String(event.data)));

async function probe() {
  await report(`loaded ${document.title}`);
  await report(`keyboard_permission ${await outcome(invoke('keyboard_permission'))}`);
  await report(`Keyboard_permission ${await outcome(invoke('Keyboard_permission'))}`);
  await report(`test_command-empty ${await outcome(invoke('test_command', {}))}`);
  await report(`open_url-file ${await outcome(openUrl('file:///etc/passwd'))}`);

  const { foreign } = await invoke('probe_config');
  if (foreign) {
    await report(`fetch-foreign ${await outcome(fetch(`${foreign}/fetch`).then((r) => r.status))}`);
  }

  // The packaged files through the app's own scheme.
  const served = async (path) => {
    const response = await fetch(path);
    const body = await response.text();
    return `${response.status} ${response.headers.get('content-type')} ${body.length}`;
  };
  await report(`fetch-encoded ${await outcome(served('/probe%2Ejs'))}`);
  await report(`fetch-missing ${await outcome(served('/assets/missing.js'))}`);
  const documentResponse = await fetch('/');
  await report(`document-policy ${documentResponse.headers.get('content-security-policy')}`);

  // Images: data URLs are allowed, the relay's origin is not.
  const image = (src) =>
    new Promise((resolve) => {
      const element = new Image();
      element.onload = () => resolve('loaded');
      element.onerror = () => resolve('refused');
      element.src = src;
    });
  await report(`image-data ${await image('data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==')}`);
  const relay = await invoke('probe_config');
  if (relay.relay) await report(`image-relay ${await image(`${relay.relay}/favicon.ico`)}`);

  const frame = document.createElement('iframe');
  frame.src = '/frame.html';
  document.body.append(frame);

  await report(`start_session ${await outcome(invoke('start_session'))}`);

  if (foreign) {
    // Navigation away from the app is refused: the page stays and carries on.
    window.location.href = `${foreign}/navigate`;
    setTimeout(() => report(`still-here ${location.origin}`), 1000);
  }
}

probe();
