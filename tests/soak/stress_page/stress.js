// Keeps the bridge busy the way the product page does, only more so: a session
// whose events wait in the bridge through the quiet stretches the soak driver
// leaves, and at every event a burst of calls and their replies. Each
// observation goes out as one line through the probe executable's
// "probe_report".
import { invoke, listen } from './bridge.js';

const report = (line) => invoke('probe_report', { line });

let events = 0;
listen('relay-status', async (payload) => {
  events += 1;
  const seen = events;
  const calls = [report(`event ${seen} ${JSON.stringify(payload)}`)];
  for (let i = 0; i < 4; i += 1) calls.push(invoke('keyboard_permission'));
  const answers = await Promise.allSettled(calls);
  const failed = answers.filter((answer) => answer.status === 'rejected').length;
  await report(`burst ${seen} answered ${answers.length - failed} failed ${failed}`);
});

async function start() {
  await report('loaded');
  try {
    await report(`session ${JSON.stringify(await invoke('start_session'))}`);
  } catch (error) {
    await report(`session-error ${JSON.stringify(String(error))}`);
  }
}

start();
