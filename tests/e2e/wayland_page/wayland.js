// The companion's page as a presenter on a Wayland desktop uses it: it asks
// for keyboard access, starts a session, and when a tap is refused for want
// of access, presses "Enable" and asks again until the person has answered
// the desktop's dialog. Reports each step through "probe_report".
import { invoke, listen } from './bridge.js';

const report = (line) => invoke('probe_report', { line });
let enabling = false;

async function enable() {
  enabling = true;
  await report(`request_keyboard_permission ${await invoke('request_keyboard_permission')}`);
  // The page's own re-check, repeated while the desktop's dialog is open.
  const check = async () => {
    if (await invoke('keyboard_permission')) {
      await report('keyboard_permission true');
    } else {
      setTimeout(check, 100);
    }
  };
  check();
}

listen('relay-status', (payload) => {
  report(`event relay-status ${JSON.stringify(payload)}`);
  if (payload.status === 'permission' && !enabling) enable();
});

async function probe() {
  await report(`loaded ${document.title}`);
  await report(`keyboard_permission ${await invoke('keyboard_permission')}`);
  await report(`start_session ${JSON.stringify(await invoke('start_session'))}`);
}

probe().catch((error) => report(`failed ${String(error)}`));
