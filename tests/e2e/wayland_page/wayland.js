// The companion's page as a presenter on a Wayland desktop uses it: it asks
// for keyboard access, starts a session, and when a tap is refused for want
// of access, presses "Enable" once. As the product page does, it checks
// access 600 ms after the request has returned, and again whenever the
// native side tells it that access changed ("keyboard-access"). Reports each
// step through "probe_report".
import { invoke, listen } from './bridge.js';

const report = (line) => invoke('probe_report', { line });
let enabling = false;

const check = async () => report(`keyboard_permission ${await invoke('keyboard_permission')}`);

async function enable() {
  enabling = true;
  await report(`request_keyboard_permission ${await invoke('request_keyboard_permission')}`);
  setTimeout(check, 600);
}

listen('relay-status', (payload) => {
  report(`event relay-status ${JSON.stringify(payload)}`);
  if (payload.status === 'permission' && !enabling) enable();
});

listen('keyboard-access', async (payload) => {
  await report(`event keyboard-access ${JSON.stringify(payload)}`);
  await check();
});

async function probe() {
  await report(`loaded ${document.title}`);
  await check();
  await report(`start_session ${JSON.stringify(await invoke('start_session'))}`);
}

probe().catch((error) => report(`failed ${String(error)}`));
